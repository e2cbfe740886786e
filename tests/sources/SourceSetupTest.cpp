// What each source is set up with (the names here are seen from outside: queue names, cache
// directories, bundle artwork) and the order in which a lookup starts the sources.
#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "SourceTestSupport.h"
#include "company/MRVFaviconLoader.h"
#include "host/MRVSourceTable.h"
#include "sources/MRVAddressbookLoader.h"
#include "sources/MRVAvatarsIoLoader.h"
#include "sources/MRVFacebookLoader.h"
#include "sources/MRVFlickrLoader.h"
#include "sources/MRVGooglePlusLoader.h"
#include "sources/MRVOpenDirectoryLoader.h"
#include "util/MRVPluginBundle.h"

using namespace sourcetest;

namespace {

// One expected row. queueSuffix goes through MRVQueueName before comparison, and overlayResource
// is a PNG file name without extension in the bundle's Resources. priority is what the shared
// loader reports.
struct SourceSetup {
  std::string name;
  std::int32_t priority;
  std::string queueSuffix;
  std::string cacheIdentifier;
  std::string overlayResource;
  const char* settingKey;  // what switches it; nullptr: always on
  bool started;            // whether a lookup starts it
};

// What users and other programs see of each source (queue names, cache directories, bundle
// artwork, setting names), in the order a lookup starts them.
const std::vector<SourceSetup>& expectedSources() {
  // The order matters: the test compares this list index by index with MRVSourceTable. Directory
  // and Open Directory share priority 6, and only Directory is started by a lookup. Some rows
  // share an overlay file.
  static const std::vector<SourceSetup> sources = {
      {"Address Book", 7, "MRVAddressbookLoaderQueue", "MRVAddressbookCache", "addressbook_overlay", nullptr, true},
      {"Directory", 6, "MRVDirectoryLoaderQueue", "MRVDirectoryCache", "addressbook_overlay", "MRVUseDirectory", true},
      {"Gravatar", 4, "MRVGravatarLoaderQueue", "MRVGravatarCache", "gravatar_overlay", "MRVUseGravatar", true},
      {"AvatarsIo", 5, "MRVAvatarsIoLoaderQueue", "MRVAvatarsIoCache", "velorim_overlay", "MRVUseAvatarsIo", true},
      {"Flickr", 1, "MRVFlickrLoaderQueue", "MRVFlickrCache", "flickr_overlay", "MRVUseFlickr", true},
      {"Google+", 2, "MRVGooglePlusLoaderQueue", "MRVGooglePlusCache", "googleplus_overlay", "MRVUseGooglePlus", true},
      {"Facebook", 3, "MRVFacebookLoaderQueue", "MRVFacebookCache", "facebook_overlay", "MRVUseFacebook", true},
      {"Company icon", 0, "MRVFaviconLoaderQueue", "MRVFaviconCache", "velorim_overlay", "MRVUseCompany", true},
      {"Open Directory", 6, "MRVOpenDirectoryLoaderQueue", "MRVOpenDirectoryCache", "addressbook_overlay", nullptr,
       false},
  };
  return sources;
}

// Adds nothing to SourceFixture: a private HOME, the recording server and a clean registry.
class SourceSetupTest : public SourceFixture {};

TEST_F(SourceSetupTest, EachSourceHasItsPriorityQueueCacheAndOverlayInStartOrder) {
  const std::vector<MRVSourceRow>& table = MRVSourceTable();
  // Sizes are checked first so the index loop cannot read past either list.
  ASSERT_EQ(table.size(), expectedSources().size());
  for (std::size_t i = 0; i < table.size(); ++i) {
    const SourceSetup& s = expectedSources()[i];
    SCOPED_TRACE(s.name);
    EXPECT_EQ(table[i].name, s.name);
    EXPECT_EQ(table[i].startedByLookup, s.started);
    // A switch key is compared by its characters, not its pointer. A row without one must have a
    // null switchKey.
    if (s.settingKey) {
      ASSERT_NE(table[i].switchKey, nullptr);
      EXPECT_STREQ(table[i].switchKey, s.settingKey);
    } else {
      EXPECT_EQ(table[i].switchKey, nullptr);
    }
    MRVAvatarLoader& loader = MRVSharedLoader(table[i]);
    // Asking twice for the same row must give the same loader object.
    EXPECT_EQ(&MRVSharedLoader(table[i]), &loader);
    EXPECT_EQ(loader.priority(), s.priority);
    ASSERT_TRUE(loader.loaderQueue());
    EXPECT_EQ(loader.loaderQueue()->name(), MRVQueueName(s.queueSuffix));
    // Every source's queue runs at most five operations at once.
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
    // Only the pixels of the first representation are compared. Rows that share a file, such as
    // AvatarsIo and Company icon, pass with the same artwork.
    EXPECT_EQ(overlay->representations().at(0)->pixels, artwork->representations().at(0)->pixels);
  }
  // The classes the host reaches by name answer the table's loaders.
  EXPECT_EQ(&MRVAddressbookLoader::sharedLoader(), &MRVSharedLoader(MRVSourceRowNamed("Address Book")));
  EXPECT_EQ(&MRVAvatarsIoLoader::sharedLoader(), &MRVSharedLoader(MRVSourceRowNamed("AvatarsIo")));
  EXPECT_EQ(&MRVFaviconLoader::sharedLoader(), &MRVSharedLoader(MRVSourceRowNamed("Company icon")));
  EXPECT_EQ(&MRVOpenDirectoryLoader::sharedLoader(), &MRVSharedLoader(MRVSourceRowNamed("Open Directory")));
  // An unknown name throws std::out_of_range rather than returning a default row.
  EXPECT_THROW(MRVSourceRowNamed("Nobody"), std::out_of_range);
}

// The registry tells a source's pictures by priority; a source that never reports may share one.
TEST_F(SourceSetupTest, SourcesThatReportPicturesHaveDistinctPrioritiesAndCaches) {
  // Every row needs its own cache identifier. Priorities must be distinct only among rows a lookup
  // starts, which is why Directory and Open Directory can both use 6.
  std::set<std::int32_t> priorities;
  std::set<std::string> caches;
  for (const MRVSourceRow& row : MRVSourceTable()) {
    EXPECT_TRUE(caches.insert(row.cacheIdentifier).second) << row.name;
    if (row.startedByLookup) {
      EXPECT_TRUE(priorities.insert(row.priority).second) << row.name;
    }
  }
}

TEST_F(SourceSetupTest, TheBundleRegistersEachSwitchWithTheTablesDefault) {
  std::optional<PlistValue> registered =
      PlistFromFile(std::string(MRV_BUNDLE_PATH) + "/Contents/Resources/MiroviaDefaults.plist");
  ASSERT_TRUE(registered);
  const PlistDict* values = registered->get<PlistDict>();
  ASSERT_TRUE(values);
  for (const MRVSourceRow& row : MRVSourceTable()) {
    // The switch key and any alsoForgottenBy keys must each be registered. Only the switch key's
    // value is checked against switchDefault.
    std::vector<const char*> keys = row.alsoForgottenBy;
    if (row.switchKey) keys.push_back(row.switchKey);
    for (const char* key : keys) ASSERT_TRUE(values->count(key)) << row.name << ": " << key;
    if (row.switchKey) {
      EXPECT_EQ(values->at(row.switchKey), PlistValue(row.switchDefault)) << row.name;
    }
  }
}

TEST_F(SourceSetupTest, TheBundleRegistersNoDirectory) {
  std::optional<PlistValue> registered =
      PlistFromFile(std::string(MRV_BUNDLE_PATH) + "/Contents/Resources/MiroviaDefaults.plist");
  ASSERT_TRUE(registered);
  const PlistDict* values = registered->get<PlistDict>();
  ASSERT_TRUE(values);
  // The directory settings ship switched off and empty, so out of the box there is no server to
  // ask.
  for (const char* key : {"MRVDirectoryStartTLS", "MRVDirectoryAllowPlainBind"}) {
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

// A web source asks nothing while its switch is off, and asks at once when it is switched on.
TEST_F(SourceSetupTest, AWebSourceIsAskedOnlyWhileItsSwitchIsOn) {
  struct Case {
    const char* name;
    std::vector<const char*> urlKeys;
  };
  // Every URL setting a source reads is listed, so each one can be pointed at the recording
  // server.
  const std::vector<Case> cases = {
      {"Gravatar", {kMRVGravatarURLKey}},
      {"AvatarsIo", {kMRVAvatarsIoURLKey}},
      {"Flickr", {kMRVFlickrAPIURLKey, kMRVFlickrWebURLKey}},
      {"Google+", {kMRVGoogleProfilesURLKey, kMRVGooglePlusURLKey}},
      {"Facebook", {kMRVFacebookURLKey, kMRVFacebookGraphURLKey}},
  };
  for (const Case& c : cases)
    for (const char* key : c.urlKeys) defaults().setObject(PlistValue(server_.baseURL()), key);
  // AvatarsIo gets only client A's id here.
  defaults().setObject(PlistValue("clientA"), kMRVAvatarsIoClientIdAKey);
  // With all switches off, each iteration turns on exactly one web source.
  switchEverySourceOff();
  const std::string address = "switch@gmail.com";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const MRVSourceRow& row = MRVSourceRowNamed(c.name);
    MRVAvatarLoader& loader = MRVSharedLoader(row);
    // Tried marks from an earlier case or test would suppress the lookup, so they are forgotten.
    // Clearing the requests next makes the counts belong to this case alone.
    loader.clearCheckedAvatars();
    server_.clearRequests();

    MRVStartSourcesForEmail(address);
    ASSERT_TRUE(settle(loader));
    EXPECT_EQ(server_.requestCount(), 0u);
    // With its switch off the source asks nothing and does not mark the address as tried. That is
    // why the second start below still reaches the server.
    EXPECT_FALSE(loader.hasTriedEmail(address));

    defaults().setBool(true, row.switchKey);
    MRVStartSourcesForEmail(address);
    ASSERT_TRUE(settle(loader));
    // At least one request is expected, since several sources ask more than one URL.
    EXPECT_GE(server_.requestCount(), 1u);
    // The switch goes back off so the next case again starts with every source off.
    defaults().setBool(false, row.switchKey);
  }
}

}  // namespace
