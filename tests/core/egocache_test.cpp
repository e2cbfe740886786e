// The disk cache against a real temporary HOME and a manual clock.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "TestEnvironment.h"
#include "core/EGOCache.h"
#include "foundation/NSFileManager.h"
#include "foundation/NSUserDefaults.h"
#include "foundation/RunLoop.h"
#include "util/MRVPluginBundle.h"

namespace fs = std::filesystem;

namespace {

NSData bytes(const std::string& s) { return dataFromString(s); }

std::set<std::string> filesBelow(const std::string& root) {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file() && !e.is_symlink()) out.insert(fs::relative(e.path(), root).string());
  return out;
}

class EGOCacheTest : public ::testing::Test {
 protected:
  ScopedTempHome home;
  ScopedManualClock clock;
  NSUserDefaults& defaults = NSUserDefaults::standardUserDefaults();

  void SetUp() override { NSRunLoop::setMainThreadToCurrent(); }
  // The index as the settings hold it once the coalesced write after the stores has run.
  std::optional<PlistDict> storedIndex(const std::string& identifier) {
    EXPECT_TRUE(pumpMainUntil([] { return !NSRunLoop::hasPendingBlocks(); }));
    return defaults.dictionaryForKey(identifier);
  }

  std::string cachesRoot() const {
    return home.path() + "/Library/Caches/" + MRVBundleIdentifier();
  }
};

TEST_F(EGOCacheTest, ValueLivesUntilExactlyItsExpiryDate) {
  EGOCache cache("TestCache");
  cache.setData(bytes("week"), "a@example.com", 604800);
  EXPECT_EQ(cache.pathForKey("a@example.com"), cachesRoot() + "/TestCache/a@example.com");
  EXPECT_TRUE(fs::exists(cachesRoot() + "/TestCache/a@example.com"));

  clock.advance(604799);
  EXPECT_TRUE(cache.hasCacheForKey("a@example.com"));
  EXPECT_EQ(cache.dataForKey("a@example.com"), bytes("week"));
  clock.advance(1);  // the very moment of expiry already reads as absent
  EXPECT_FALSE(cache.hasCacheForKey("a@example.com"));
  EXPECT_EQ(cache.dataForKey("a@example.com"), std::nullopt);
  // Reading never deletes: the file stays until the next creation or clear.
  EXPECT_TRUE(fs::exists(cache.pathForKey("a@example.com")));
}

TEST_F(EGOCacheTest, ZeroOrNegativeIntervalIsAbsentAtOnce) {
  EGOCache cache("TestCache");
  cache.setData(bytes("x"), "zero", 0);
  cache.setData(bytes("x"), "negative", -10);
  cache.setString("day", "day", 86400);
  EXPECT_FALSE(cache.hasCacheForKey("zero"));
  EXPECT_FALSE(cache.hasCacheForKey("negative"));
  EXPECT_EQ(cache.stringForKey("day"), "day");
}

TEST_F(EGOCacheTest, IndexIsWrittenToSettingsUnderTheIdentifier) {
  EGOCache cache("TestCache");
  cache.setData(bytes("1"), "one", 100);
  cache.setData(bytes("2"), "two", 200);
  auto index = storedIndex("TestCache");
  ASSERT_TRUE(index);
  ASSERT_EQ(index->size(), 2u);
  EXPECT_EQ(index->at("one").get<NSDate>()->timeIntervalSince1970, clock.now() + 100);
  EXPECT_EQ(index->at("two").get<NSDate>()->timeIntervalSince1970, clock.now() + 200);
  // A new instance reads the index back.
  EGOCache again("TestCache");
  EXPECT_EQ(again.dataForKey("two"), bytes("2"));
}

TEST_F(EGOCacheTest, ClearForgetsEverythingUntilTheNextStoreWritesOldEntriesBack) {
  EGOCache cache("TestCache");
  cache.setData(bytes("1"), "one", 1000);
  cache.setData(bytes("2"), "two", 1000);
  cache.clear();
  EXPECT_FALSE(cache.hasCacheForKey("one"));
  EXPECT_FALSE(cache.hasCacheForKey("two"));
  EXPECT_FALSE(defaults.objectForKey("TestCache"));
  EXPECT_TRUE(fs::is_directory(cache.cacheDirectory()));
  EXPECT_TRUE(fs::is_empty(cache.cacheDirectory()));

  cache.setData(bytes("3"), "three", 1000);
  auto index = storedIndex("TestCache");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->size(), 3u);  // the cleared keys come back into the index
  EXPECT_FALSE(cache.hasCacheForKey("one"));  // ...but their values do not
  EXPECT_EQ(cache.dataForKey("three"), bytes("3"));
}

TEST_F(EGOCacheTest, FileDeletedOutsideReadsAsAbsent) {
  EGOCache cache("TestCache");
  cache.setData(bytes("v"), "k", 1000);
  fs::remove(cache.pathForKey("k"));
  EXPECT_FALSE(cache.hasCacheForKey("k"));
  EXPECT_EQ(cache.dataForKey("k"), std::nullopt);
  EXPECT_TRUE(cache.expiryDateForKey("k"));
}

TEST_F(EGOCacheTest, SettingsValueThatIsNotADictionaryIsIgnoredAndReplaced) {
  defaults.setObject(PlistValue("not an index"), "TestCache");
  EGOCache cache("TestCache");
  EXPECT_FALSE(cache.hasCacheForKey("k"));
  cache.setData(bytes("v"), "k", 1000);
  auto index = storedIndex("TestCache");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->size(), 1u);
}

// Expired entries leave the index with their files (kept forever, the settings would only grow),
// entries whose file is gone are dropped, and files no entry names are deleted.
TEST_F(EGOCacheTest, CreationPrunesExpiredEntriesEntriesWithoutFilesAndFilesWithoutEntries) {
  {
    EGOCache cache("TestCache");
    cache.setData(bytes("short"), "short", 10);
    cache.setData(bytes("long"), "long", 1000);
    cache.setData(bytes("gone"), "gone", 1000);
    cache.setData(bytes("long key"), std::string(5000, 'q'), 1000);
  }  // a cache that goes away writes its index at once
  const std::string dir = cachesRoot() + "/TestCache/";
  fs::remove(dir + "gone");
  // Left behind by an index that was lost (a settings file set aside) and by a cut write.
  std::ofstream(dir + "orphan@example.com") << "x";
  std::ofstream(dir + ".orphan@example.com.tmp") << "x";
  clock.advance(10);
  EXPECT_TRUE(fs::exists(dir + "short"));

  EGOCache cache("TestCache");
  EXPECT_EQ(filesBelow(dir), (std::set<std::string>{"long", EGOCache::fileNameForKey(std::string(5000, 'q'))}));
  EXPECT_FALSE(cache.expiryDateForKey("short"));
  EXPECT_FALSE(cache.expiryDateForKey("gone"));
  EXPECT_EQ(cache.dataForKey("long"), bytes("long"));
  EXPECT_EQ(cache.dataForKey(std::string(5000, 'q')), bytes("long key"));
  auto index = storedIndex("TestCache");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->size(), 2u);
}

TEST_F(EGOCacheTest, DifferentIdentifiersNeverSeeEachOthersValues) {
  EGOCache a("CacheA"), b("CacheB");
  a.setData(bytes("from a"), "k", 1000);
  EXPECT_FALSE(b.hasCacheForKey("k"));
  b.setData(bytes("from b"), "k", 1000);
  EXPECT_EQ(a.dataForKey("k"), bytes("from a"));
  EXPECT_EQ(b.dataForKey("k"), bytes("from b"));
  b.clear();
  EXPECT_EQ(a.dataForKey("k"), bytes("from a"));
  EXPECT_TRUE(storedIndex("CacheA"));
}

TEST_F(EGOCacheTest, StringsMustBeUtf8AndImagesRoundTripAsTiff) {
  EGOCache cache("TestCache");
  cache.setString("caf\xC3\xA9", "text", 1000);
  EXPECT_EQ(cache.stringForKey("text"), "caf\xC3\xA9");
  cache.setData(NSData{0xC3, 0x28}, "broken", 1000);
  EXPECT_EQ(cache.stringForKey("broken"), std::nullopt);

  const std::uint32_t red = NSPremultipliedPixel(255, 0, 0, 255);
  NSImageRef image = imageWithPixels(4, 3, std::vector<std::uint32_t>(12, red));
  ASSERT_TRUE(image);
  cache.setImage(image, "picture", 1000);
  EXPECT_EQ(cache.dataForKey("picture"), image->TIFFRepresentation());
  NSImageRef back = cache.imageForKey("picture");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->size(), NSMakeSize(4, 3));
  EXPECT_EQ(back->representations()[0]->pixelAt(1, 1), red);
  EXPECT_EQ(cache.imageForKey("text"), nullptr);  // bytes that are no picture
}

// Every regular file below `root`, relative to it.
TEST_F(EGOCacheTest, HostileKeysStayInsideTheDirectoryAndNeverCollide) {
  EGOCache cache("TestCache");
  // Where "../x" would land if keys were used as paths unchanged.
  const std::string sentinel = cachesRoot() + "/x";
  std::ofstream(sentinel) << "keep";
  const std::string longKey(300, 'k');
  const std::vector<std::string> keys = {
      "someone@example.com",
      std::string(200, 'p'),  // the longest plain name
      std::string(201, 'p'),
      "../x", "../../../../etc/passwd", "a/b", "/", "/abs", ".", "..", "", std::string("a\0b", 3),
      std::string(1, '\0'), longKey, longKey + "k", std::string(600, '/'), std::string(401, '.'),
      // Keys that look like the escaped forms of other keys.
      EGOCache::fileNameForKey("a/b"), EGOCache::fileNameForKey("/"),
      EGOCache::fileNameForKey(longKey), "%", "%%", "%%long", "%2F", "%%-", "%%-" + std::string(64, '0'),
      // Any address can be cached, also one of 5 KB.
      std::string(5000, 'a') + "@example.com", std::string(5000, 'a') + "@example.org",
  };
  for (std::size_t i = 0; i < keys.size(); ++i) cache.setData(bytes(std::to_string(i)), keys[i], 1000);

  const std::string dir = cache.cacheDirectory();
  std::set<std::string> names;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    SCOPED_TRACE("key #" + std::to_string(i));
    EXPECT_EQ(cache.dataForKey(keys[i]), bytes(std::to_string(i)));
    const std::string name = EGOCache::fileNameForKey(keys[i]);
    EXPECT_TRUE(names.insert(name).second) << "two keys share " << name;
    // Each level is a real file name: no "." or "..", nothing over 255 bytes.
    for (const auto& part : fs::path(name)) {
      EXPECT_NE(part, ".");
      EXPECT_NE(part, "..");
      EXPECT_LE(part.string().size(), 210u);
    }
  }
  // Ordinary names stay as they are.
  EXPECT_EQ(EGOCache::fileNameForKey("someone@example.com"), "someone@example.com");
  EXPECT_EQ(EGOCache::fileNameForKey(keys[1]), keys[1]);
  EXPECT_NE(EGOCache::fileNameForKey(keys[2]), keys[2]);
  // Nothing was written anywhere but the cache directory: one file per key there, and apart
  // from the settings file nothing else in the whole home.
  EXPECT_EQ(filesBelow(dir).size(), keys.size());
  for (const auto& f : filesBelow(home.path())) {
    bool inCache = f.rfind("Library/Caches/" + MRVBundleIdentifier() + "/TestCache/", 0) == 0;
    bool isSettings = f.rfind("Library/Preferences/", 0) == 0;
    bool isSentinel = f == "Library/Caches/" + MRVBundleIdentifier() + "/x";
    EXPECT_TRUE(inCache || isSettings || isSentinel) << f;
  }
  // The index keeps the original keys.
  auto index = storedIndex("TestCache");
  ASSERT_TRUE(index);
  EXPECT_TRUE(index->count("../x"));
  EXPECT_TRUE(index->count(longKey));
  // Creation with expired entries deletes only inside the directory too.
  clock.advance(2000);
  EGOCache again("TestCache");
  EXPECT_TRUE(filesBelow(dir).empty());
  std::ifstream in(sentinel);
  std::string content;
  in >> content;
  EXPECT_EQ(content, "keep");
}

// The user's files behind a cache folder that is a link, and a file where the folder should be:
// nothing of them is listed, deleted or written, and the cache answers absent.
TEST_F(EGOCacheTest, AFolderThatIsALinkOrNoFolderIsLeftAloneAndTheCacheRunsWithoutDisk) {
  const std::string user = home.path() + "/Documents";
  fs::create_directories(user + "/photos");
  std::ofstream(user + "/notes.txt") << "mine";
  std::ofstream(user + "/photos/img1.jpg") << "jpeg";
  std::ofstream(user + "/expired@example.com") << "mine too";
  fs::create_directories(cachesRoot());
  fs::create_directory_symlink(user, cachesRoot() + "/Linked");
  std::ofstream(cachesRoot() + "/Blocked") << "in the way";
  // An index naming one of the user's files, expired: its file would go with the entry.
  defaults.setObject(PlistValue(PlistDict{{"expired@example.com", PlistValue(NSDate{clock.now() - 10})}}), "Linked");

  for (const char* identifier : {"Linked", "Blocked"}) {
    SCOPED_TRACE(identifier);
    LogCapture log;
    EGOCache cache(identifier);
    EXPECT_FALSE(cache.hasDiskCache());
    cache.setData(bytes("v"), "k", 1000);
    EXPECT_FALSE(cache.hasCacheForKey("k"));
    EXPECT_EQ(cache.dataForKey("k"), std::nullopt);
    cache.clear();
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_NE(log.lines()[0].find("runs without a disk cache"), std::string::npos) << log.lines()[0];
  }
  EXPECT_EQ(filesBelow(user), (std::set<std::string>{"notes.txt", "photos/img1.jpg", "expired@example.com"}));
  EXPECT_TRUE(fs::is_symlink(cachesRoot() + "/Linked"));
  std::ifstream in(cachesRoot() + "/Blocked");
  std::string content;
  std::getline(in, content);
  EXPECT_EQ(content, "in the way");
}

// Inside its own folder the cache deletes only regular files of its own naming: a folder, a
// link (and what it points at) and a name no key produces stay, at creation and on clear.
TEST_F(EGOCacheTest, CleanupDeletesOnlyRegularFilesItsNamingProduces) {
  const std::string dir = cachesRoot() + "/TestCache";
  fs::create_directories(dir + "/photos");
  std::ofstream(dir + "/photos/img1.jpg") << "jpeg";
  std::ofstream(home.path() + "/notes.txt") << "mine";
  fs::create_symlink(home.path() + "/notes.txt", dir + "/notes-link");
  std::ofstream(dir + "/%zz") << "no key escapes to this";
  std::ofstream(dir + "/orphan@example.com") << "ours";
  std::ofstream(dir + "/" + EGOCache::fileNameForKey("a/b")) << "ours";
  std::ofstream(dir + "/." + EGOCache::fileNameForKey("a/b") + ".Ab12Cd") << "a cut write";
  {
    EGOCache cache("TestCache");
    EXPECT_TRUE(cache.hasDiskCache());
    EXPECT_EQ(filesBelow(dir), (std::set<std::string>{"photos/img1.jpg", "%zz"}));
    EXPECT_TRUE(fs::is_symlink(dir + "/notes-link"));
    cache.setData(bytes("v"), "k", 1000);
    cache.clear();
  }
  EXPECT_EQ(filesBelow(dir), (std::set<std::string>{"photos/img1.jpg", "%zz"}));
  EXPECT_TRUE(fs::is_symlink(dir + "/notes-link"));
  EXPECT_TRUE(fs::exists(home.path() + "/notes.txt"));

  struct Case {
    std::string name;
    bool own;
  };
  const Case cases[] = {
      {"someone@example.com", true}, {EGOCache::fileNameForKey("a/b"), true},
      {EGOCache::fileNameForKey(std::string(300, 'x')), true}, {".someone@example.com.x1Y2z3", true},
      {"%", true}, {"%zz", false}, {"%2F", false}, {"%%-abc", false}, {"%a%2", false},
  };
  for (const auto& c : cases) EXPECT_EQ(EGOCache::isOwnFileName(c.name), c.own) << c.name;
}

TEST_F(EGOCacheTest, UnwritableCacheDirectoryFailsQuietly) {
  // A file where the bundle's cache directory should be: nothing below it can be created,
  // even for root.
  fs::create_directories(home.path() + "/Library/Caches");
  std::ofstream(cachesRoot()) << "in the way";
  EGOCache cache("TestCache");
  cache.setData(bytes("v"), "k", 1000);
  cache.setImage(imageWithPixels(1, 1, {NSPremultipliedPixel(0, 0, 0, 255)}), "img", 1000);
  EXPECT_FALSE(cache.hasCacheForKey("k"));
  EXPECT_EQ(cache.dataForKey("k"), std::nullopt);
  EXPECT_EQ(cache.imageForKey("img"), nullptr);
  cache.clear();
  EXPECT_FALSE(cache.hasCacheForKey("k"));
  EXPECT_TRUE(fs::is_regular_file(cachesRoot()));
}

}  // namespace
