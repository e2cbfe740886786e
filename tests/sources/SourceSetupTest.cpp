// What each source is set up with (the names here are seen from outside: queue names, cache
// directories, bundle artwork) and the order in which a lookup starts the sources.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SourceTestSupport.h"
#include "company/MRVFaviconLoader.h"
#include "host/MRVSourceTable.h"
#include "sources/MRVAddressbookLoader.h"
#include "sources/MRVAvatarsIoLoader.h"
#include "sources/MRVGravatarLoader.h"
#include "util/MRVPluginBundle.h"

using namespace sourcetest;

namespace {

struct SourceSetup {
  std::string name;
  MRVAvatarLoader& (*sharedLoader)();
  std::int32_t priority;
  std::string queueSuffix;
  std::string cacheIdentifier;
  std::string overlayResource;
  const char* settingKey;  // nullptr: started without a switch
};

// In the order a lookup starts them.
const std::vector<SourceSetup>& expectedSources() {
  static const std::vector<SourceSetup> sources = {
      {"MRVAddressbookLoader", []() -> MRVAvatarLoader& { return MRVAddressbookLoader::sharedLoader(); }, 7,
       "MRVAddressbookLoaderQueue", "MRVAddressbookCache", "addressbook_overlay", nullptr},
      {"MRVGravatarLoader", []() -> MRVAvatarLoader& { return MRVGravatarLoader::sharedLoader(); }, 4,
       "MRVGravatarLoaderQueue", "MRVGravatarCache", "gravatar_overlay", nullptr},
      {"MRVAvatarsIoLoader", []() -> MRVAvatarLoader& { return MRVAvatarsIoLoader::sharedLoader(); }, 5,
       "MRVAvatarsIoLoaderQueue", "MRVAvatarsIoCache", "velorim_overlay", nullptr},
      {"MRVFaviconLoader", []() -> MRVAvatarLoader& { return MRVFaviconLoader::sharedLoader(); }, 0,
       "MRVFaviconLoaderQueue", "MRVFaviconCache", "velorim_overlay", "MRVUseCompany"},
  };
  return sources;
}

class SourceSetupTest : public SourceFixture {};

TEST_F(SourceSetupTest, EachSourceHasItsPriorityQueueCacheAndOverlay) {
  for (const SourceSetup& s : expectedSources()) {
    SCOPED_TRACE(s.name);
    MRVAvatarLoader& loader = s.sharedLoader();
    EXPECT_EQ(loader.priority(), s.priority);
    ASSERT_TRUE(loader.loaderQueue());
    EXPECT_EQ(loader.loaderQueue()->name(), MRVQueueName(s.queueSuffix));
    EXPECT_EQ(loader.loaderQueue()->maxConcurrentOperationCount(), 5);
    ASSERT_TRUE(loader.cache());
    EXPECT_EQ(loader.cache()->identifier(), s.cacheIdentifier);
    EXPECT_EQ(loader.delegate(), nullptr);

    // The overlay is the artwork of that name, not another source's.
    NSImageRef artwork = NSImage::imageWithContentsOfFile(std::string(MRV_BUNDLE_PATH) + "/Contents/Resources/" +
                                                          s.overlayResource + ".png");
    ASSERT_TRUE(artwork) << "the bundle has no " << s.overlayResource;
    NSImageRef overlay = loader.overlayImage();
    ASSERT_TRUE(overlay);
    EXPECT_EQ(overlay->representations().at(0)->pixels, artwork->representations().at(0)->pixels);
  }
}

TEST_F(SourceSetupTest, ALookupStartsTheSourcesInOrderEachUnderItsSwitch) {
  const std::vector<MRVSourceEntry>& table = MRVSourceStartTable();
  ASSERT_EQ(table.size(), expectedSources().size());
  for (std::size_t i = 0; i < table.size(); ++i) {
    SCOPED_TRACE(expectedSources()[i].name);
    EXPECT_EQ(&table[i].sharedLoader(), &expectedSources()[i].sharedLoader());
    EXPECT_STREQ(table[i].settingKey, expectedSources()[i].settingKey);
  }
}

}  // namespace
