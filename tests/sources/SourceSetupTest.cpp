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
#include "sources/MRVBIMILoader.h"
#include "sources/MRVDirectoryLoader.h"
#include "sources/MRVFacebookLoader.h"
#include "sources/MRVFlickrLoader.h"
#include "sources/MRVGooglePlusLoader.h"
#include "sources/MRVGravatarLoader.h"
#include "sources/MRVLibravatarLoader.h"
#include "sources/MRVOpenDirectoryLoader.h"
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
  const char* settingKey;  // what switches it in the start table; nullptr: always started
};

// In the order a lookup starts them.
const std::vector<SourceSetup>& expectedSources() {
  static const std::vector<SourceSetup> sources = {
      {"MRVAddressbookLoader", []() -> MRVAvatarLoader& { return MRVAddressbookLoader::sharedLoader(); }, 7,
       "MRVAddressbookLoaderQueue", "MRVAddressbookCache", "addressbook_overlay", nullptr},
      {"MRVDirectoryLoader", []() -> MRVAvatarLoader& { return MRVDirectoryLoader::sharedLoader(); }, 6,
       "MRVDirectoryLoaderQueue", "MRVOpenDirectoryCache", "addressbook_overlay", "MRVUseDirectory"},
      {"MRVGravatarLoader", []() -> MRVAvatarLoader& { return MRVGravatarLoader::sharedLoader(); }, 4,
       "MRVGravatarLoaderQueue", "MRVGravatarCache", "gravatar_overlay", nullptr},
      {"MRVLibravatarLoader", []() -> MRVAvatarLoader& { return MRVLibravatarLoader::sharedLoader(); }, 4,
       "MRVLibravatarLoaderQueue", "MRVLibravatarCache", "libravatar_overlay", "MRVUseLibravatar"},
      {"MRVAvatarsIoLoader", []() -> MRVAvatarLoader& { return MRVAvatarsIoLoader::sharedLoader(); }, 5,
       "MRVAvatarsIoLoaderQueue", "MRVAvatarsIoCache", "velorim_overlay", nullptr},
      {"MRVFlickrLoader", []() -> MRVAvatarLoader& { return MRVFlickrLoader::sharedLoader(); }, 1,
       "MRVFlickrLoaderQueue", "MRVFlickrCache", "flickr_overlay", "MRVUseFlickr"},
      {"MRVGooglePlusLoader", []() -> MRVAvatarLoader& { return MRVGooglePlusLoader::sharedLoader(); }, 2,
       "MRVGooglePlusLoaderQueue", "MRVGooglePlusCache", "googleplus_overlay", "MRVUseGooglePlus"},
      {"MRVFacebookLoader", []() -> MRVAvatarLoader& { return MRVFacebookLoader::sharedLoader(); }, 3,
       "MRVFacebookLoaderQueue", "MRVFacebookCache", "facebook_overlay", "MRVUseFacebook"},
      {"MRVBIMILoader", []() -> MRVAvatarLoader& { return MRVBIMILoader::sharedLoader(); }, 0,
       "MRVBIMILoaderQueue", "MRVBIMICache", "bimi_overlay", "MRVUseBIMI"},
      {"MRVFaviconLoader", []() -> MRVAvatarLoader& { return MRVFaviconLoader::sharedLoader(); }, 0,
       "MRVFaviconLoaderQueue", "MRVFaviconCache", "velorim_overlay", "MRVUseCompany"},
  };
  return sources;
}

// Sources that exist but no lookup starts.
const std::vector<SourceSetup>& unstartedSources() {
  static const std::vector<SourceSetup> sources = {
      {"MRVOpenDirectoryLoader", []() -> MRVAvatarLoader& { return MRVOpenDirectoryLoader::sharedLoader(); }, 6,
       "MRVOpenDirectoryLoaderQueue", "MRVOpenDirectoryCache", "addressbook_overlay", nullptr},
  };
  return sources;
}

class SourceSetupTest : public SourceFixture {};

TEST_F(SourceSetupTest, EachSourceHasItsPriorityQueueCacheAndOverlay) {
  std::vector<SourceSetup> all = expectedSources();
  all.insert(all.end(), unstartedSources().begin(), unstartedSources().end());
  for (const SourceSetup& s : all) {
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
    if (expectedSources()[i].settingKey) {
      ASSERT_NE(table[i].settingKey, nullptr);
      EXPECT_STREQ(table[i].settingKey, expectedSources()[i].settingKey);
    } else {
      EXPECT_EQ(table[i].settingKey, nullptr);
    }
  }
  for (const SourceSetup& s : unstartedSources())
    for (const MRVSourceEntry& entry : table) EXPECT_NE(&entry.sharedLoader(), &s.sharedLoader()) << s.name;
}

TEST_F(SourceSetupTest, TheBundleRegistersTheOptionalSourcesOffAndNoDirectory) {
  std::optional<PlistValue> registered =
      PlistFromFile(std::string(MRV_BUNDLE_PATH) + "/Contents/Resources/MiroviaDefaults.plist");
  ASSERT_TRUE(registered);
  const PlistDict* values = registered->get<PlistDict>();
  ASSERT_TRUE(values);
  for (const char* key : {"MRVUseDirectory", "MRVUseFlickr", "MRVUseGooglePlus", "MRVUseFacebook", "MRVUseLibravatar",
                          "MRVDirectoryStartTLS"}) {
    ASSERT_TRUE(values->count(key)) << key;
    EXPECT_EQ(values->at(key), PlistValue(false)) << key;
  }
  for (const char* key : {"MRVDirectoryURL", "MRVDirectoryBaseDN", "MRVDirectoryBindDN", "MRVDirectoryBindPassword"}) {
    ASSERT_TRUE(values->count(key)) << key;
    EXPECT_EQ(values->at(key), PlistValue(std::string())) << key;
  }
}

}  // namespace

namespace {

// The optional web sources ask nothing while their switch is off, and ask once it is on.
TEST_F(SourceSetupTest, AnOptionalWebSourceIsAskedOnlyWhileItsSwitchIsOn) {
  struct Case {
    const char* name;
    const char* settingKey;
    std::vector<const char*> urlKeys;
    MRVAvatarLoader& (*sharedLoader)();
  };
  const std::vector<Case> cases = {
      {"Flickr", kMRVUseFlickrKey, {kMRVFlickrAPIURLKey, kMRVFlickrWebURLKey},
       []() -> MRVAvatarLoader& { return MRVFlickrLoader::sharedLoader(); }},
      {"Google+", kMRVUseGooglePlusKey, {kMRVGoogleProfilesURLKey, kMRVGooglePlusURLKey},
       []() -> MRVAvatarLoader& { return MRVGooglePlusLoader::sharedLoader(); }},
      {"Facebook", kMRVUseFacebookKey, {kMRVFacebookURLKey, kMRVFacebookGraphURLKey},
       []() -> MRVAvatarLoader& { return MRVFacebookLoader::sharedLoader(); }},
  };
  const std::string address = "switch@gmail.com";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<MRVSourceEntry> table = {{c.name, c.settingKey, c.sharedLoader}};
    MRVSetSourceStartTableForTesting(&table);
    for (const char* key : c.urlKeys) defaults().setObject(PlistValue(server_.baseURL()), key);
    c.sharedLoader().clearCheckedAvatars();
    server_.clearRequests();

    defaults().setBool(false, c.settingKey);
    MRVStartSourcesForEmail(address);
    ASSERT_TRUE(settle(c.sharedLoader()));
    EXPECT_EQ(server_.requestCount(), 0u);

    defaults().setBool(true, c.settingKey);
    MRVStartSourcesForEmail(address);
    ASSERT_TRUE(settle(c.sharedLoader()));
    EXPECT_GE(server_.requestCount(), 1u);
    defaults().setBool(false, c.settingKey);
  }
  MRVSetSourceStartTableForTesting(nullptr);
}

}  // namespace
