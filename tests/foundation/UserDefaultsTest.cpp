/*
 * Tests a settings store that layers a persistent domain over registered defaults and keeps that
 * domain in a property-list file under the home's Library/Preferences. Every test installs a
 * ScopedTempHome, and the store's path follows that home. The helpers here read the file back and
 * look for set-aside copies. Plain setters write the file at once. The lazy setters only change
 * memory and leave the writing to a background writer, synchronize, destruction or process exit.
 * Further tests cover damaged or unreadable files, leftovers from interrupted writes, observers,
 * reloads, two stores on one file, and a cross-check that libplist reads the written file.
 */
#include "foundation/NSUserDefaults.h"

#include <gtest/gtest.h>
#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>

#include "TestEnvironment.h"
#include "foundation/NSFileManager.h"

namespace fs = std::filesystem;

namespace {

// Builds the path the store is expected to use, so tests can check the store's path and open its
// file directly.
std::string prefsPath(const ScopedTempHome& home, const std::string& domain) {
  return home.path() + "/Library/Preferences/" + domain + ".plist";
}

// A missing file or a non-dictionary root fails the current test through EXPECT. It then returns
// an empty dictionary so the caller's comparisons still run.
PlistDict fileContents(const std::string& path) {
  auto v = PlistFromFile(path);
  EXPECT_TRUE(v && v->is<PlistDict>()) << path;
  return v && v->is<PlistDict>() ? *v->get<PlistDict>() : PlistDict{};
}

// Set-aside copies of a damaged file carry ".damaged-" in their names. This returns every name in
// the folder that contains it.
std::vector<std::string> damagedCopies(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& name : NSFileManager::defaultManager().contentsOfDirectoryAtPath(dir)) {
    if (name.find(".damaged-") != std::string::npos) out.push_back(name);
  }
  return out;
}

// The standard store's path moves with HOME, and a fresh home holds no value for the badge key.
TEST(UserDefaults, StandardStoreFollowsHome) {
  ScopedTempHome home;
  auto& defaults = NSUserDefaults::standardUserDefaults();
  EXPECT_EQ(defaults.path(), prefsPath(home, "com.apple.mail"));
  EXPECT_FALSE(defaults.objectForKey("MRVShowBadge").has_value());
}

TEST(UserDefaults, PersistentDomainWinsOverRegistrationDomain) {
  ScopedTempHome home;
  NSUserDefaults defaults("com.mirovia.test.domains");
  defaults.registerDefaults({{"A", true}, {"B", "registered"}, {"N", 5}});
  EXPECT_TRUE(defaults.boolForKey("A"));
  EXPECT_EQ(defaults.stringForKey("B"), "registered");
  EXPECT_EQ(defaults.integerForKey("N"), 5);

  defaults.setBool(false, "A");
  defaults.setObject(PlistValue("mine"), "B");
  EXPECT_FALSE(defaults.boolForKey("A"));
  EXPECT_EQ(defaults.stringForKey("B"), "mine");

  // Removing the user's value shows the registered one again.
  defaults.removeObjectForKey("A");
  EXPECT_TRUE(defaults.boolForKey("A"));

  // Unknown keys and values of other types read as nothing.
  EXPECT_FALSE(defaults.boolForKey("missing"));
  EXPECT_EQ(defaults.integerForKey("missing"), 0);
  EXPECT_FALSE(defaults.stringForKey("missing").has_value());
  // Type mismatches read differently by reader: a string under "B" gives no dictionary, while the
  // integer 5 read as a string gives "5".
  EXPECT_FALSE(defaults.dictionaryForKey("B").has_value());
  EXPECT_EQ(defaults.stringForKey("N"), "5");

  // Only the persistent domain reaches the file.
  ASSERT_TRUE(defaults.synchronize());
  PlistDict onDisk = fileContents(defaults.path());
  // Registered defaults never reach the file. "A" was removed from the persistent domain, so only
  // the user's "B" is written.
  EXPECT_EQ(onDisk, (PlistDict{{"B", "mine"}}));
}

TEST(UserDefaults, ValuesSurviveReloadAndNewStore) {
  ScopedTempHome home;
  PlistDict stored{
      {"flag", true},
      {"count", std::int64_t{-3}},
      {"ratio", 0.25},
      {"when", NSDate{1.7e9}},
      {"bytes", NSData{0, 1, 2, 255}},
      {"list", PlistArray{"a", 1}},
      {"dict", PlistDict{{"nested", PlistArray{PlistDict{{"x", false}}}}}},
  };
  {
    NSUserDefaults defaults("com.mirovia.test.persist");
    // Lazy setters only change memory. The inner block ends the store, and its destruction must
    // write what is still pending.
    for (const auto& [k, v] : stored) defaults.setObjectLazily(v, k);
    // No synchronize: the store writes what is pending when it goes.
  }
  NSUserDefaults again("com.mirovia.test.persist");
  for (const auto& [k, v] : stored) EXPECT_EQ(again.objectForKey(k), v) << k;
  // Builds the expected optional from the stored nested dictionary, so dictionaryForKey must
  // return the whole nested structure unchanged.
  EXPECT_EQ(again.dictionaryForKey("dict"), stored["dict"].get<PlistDict>() ? std::optional<PlistDict>(*stored["dict"].get<PlistDict>()) : std::nullopt);

  again.setObject(PlistValue("after"), "later");
  ASSERT_TRUE(again.synchronize());
  // Reload after synchronize rereads the file. The negative count surviving shows the stored
  // integer keeps its sign.
  again.reload();
  EXPECT_EQ(again.stringForKey("later"), "after");
  EXPECT_EQ(again.objectForKey("count"), PlistValue(std::int64_t{-3}));
}

TEST(UserDefaults, StandardStorePendingChangesAreWrittenBeforeHomeChanges) {
  std::string file;
  {
    ScopedTempHome home;
    // The standard store is one shared object that outlives each temporary home.
    NSUserDefaults::standardUserDefaults().setObject(PlistValue("v"), "MRVTestKey");
    file = NSUserDefaults::standardUserDefaults().path();
    // Reloading rereads the file; the pending change went there first.
    NSUserDefaults::standardUserDefaults().reload();
    EXPECT_EQ(NSUserDefaults::standardUserDefaults().stringForKey("MRVTestKey"), "v");
    EXPECT_EQ(fileContents(file), (PlistDict{{"MRVTestKey", "v"}}));
  }
  // In the new home the shared store reads an empty file, so the key from the old home is gone.
  ScopedTempHome other;
  EXPECT_FALSE(NSUserDefaults::standardUserDefaults().objectForKey("MRVTestKey").has_value());
}

TEST(UserDefaults, UserSettingsReachTheFileAtOnce) {
  ScopedTempHome home;
  NSUserDefaults defaults("com.mirovia.test.atonce");
  defaults.setBool(true, "MRVShowBadge");
  EXPECT_EQ(fileContents(defaults.path()), (PlistDict{{"MRVShowBadge", true}}));
  defaults.setObject(PlistValue("x"), "other");
  defaults.removeObjectForKey("MRVShowBadge");
  EXPECT_EQ(fileContents(defaults.path()), (PlistDict{{"other", "x"}}));
  // Each of the three immediate changes (set, set, remove) wrote the file once.
  EXPECT_EQ(defaults.fileWriteCount(), 3u);
}

TEST(UserDefaults, BurstOfLazyWritesIsCoalescedIntoOneFileWrite) {
  ScopedTempHome home;
  NSUserDefaults defaults("com.mirovia.test.burst");
  // Even i go to 500 top-level keys and odd i to 500 entries of "Index". That gives 501 top-level
  // keys on disk.
  for (int i = 0; i < 1000; ++i) {
    if (i % 2 == 0) defaults.setObjectLazily(PlistValue(i), "key" + std::to_string(i));
    else defaults.setDictionaryEntryLazily(PlistValue(i), "key" + std::to_string(i), "Index");
  }
  EXPECT_EQ(defaults.integerForKey("key998"), 998);  // memory is current at once
  // No write has happened yet: lazy changes only mark the store dirty and leave the writing to the
  // background writer.
  EXPECT_EQ(defaults.fileWriteCount(), 0u);

  // The background writer writes on its own, without synchronize.
  ASSERT_TRUE(pumpMainUntil([&] { return defaults.fileWriteCount() >= 1; }));
  ASSERT_TRUE(defaults.synchronize());
  // One write normally; a very slow machine may split the burst once.
  EXPECT_LE(defaults.fileWriteCount(), 2u);
  PlistDict onDisk = fileContents(defaults.path());
  EXPECT_EQ(onDisk.size(), 501u);
  EXPECT_EQ(onDisk["Index"].get<PlistDict>()->at("key999"), PlistValue(999));
  EXPECT_EQ(onDisk["key500"], PlistValue(500));
  EXPECT_EQ(onDisk["Index"].get<PlistDict>()->size(), 500u);

  // Nothing changed: nothing is written.
  auto writes = defaults.fileWriteCount();
  ASSERT_TRUE(defaults.synchronize());
  EXPECT_EQ(defaults.fileWriteCount(), writes);

  // The file is replaced whole: no temporary files stay behind.
  auto names = NSFileManager::defaultManager().contentsOfDirectoryAtPath(home.path() + "/Library/Preferences");
  // The folder must hold exactly one name, the settings file itself.
  EXPECT_EQ(names, std::vector<std::string>{"com.mirovia.test.burst.plist"});
}

TEST(UserDefaults, DamagedFileIsSetAsideWithOneLogLine) {
  struct Case {
    const char* what;
    std::string content;
  } cases[] = {
      {"truncated", PlistToXML(PlistValue(PlistDict{{"a", 1}, {"b", "text"}})).substr(0, 60)},
      {"not a property list", "this is not a property list\n"},
      {"an array", PlistToXML(PlistValue(PlistArray{1, 2, 3}))},
      {"empty", ""},
      {"binary garbage", std::string("bplist00\xff\xfe\x00\x01", 12)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedTempHome home;
    std::string dir = home.path() + "/Library/Preferences";
    ASSERT_TRUE(NSFileManager::defaultManager().createDirectoryAtPath(dir, true));
    std::string file = dir + "/com.mirovia.test.damaged.plist";
    ASSERT_TRUE(NSDataWriteToFile(dataFromString(c.content), file, false));

    LogCapture log;
    NSUserDefaults defaults("com.mirovia.test.damaged");
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_NE(log.lines()[0].find(file), std::string::npos) << log.lines()[0];
    EXPECT_FALSE(defaults.objectForKey("a").has_value());

    auto aside = damagedCopies(dir);
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(NSStringFromData(*NSDataWithContentsOfFile(dir + "/" + aside[0])), c.content);
    EXPECT_FALSE(NSFileManager::defaultManager().fileExistsAtPath(file));

    // The store works on: a new file is written next to the set-aside one.
    defaults.setObject(PlistValue("fresh"), "a");
    ASSERT_TRUE(defaults.synchronize());
    EXPECT_EQ(fileContents(file), (PlistDict{{"a", "fresh"}}));
    // The fresh write after setting the file aside adds no further log line.
    EXPECT_EQ(log.lines().size(), 1u);
  }
}

TEST(UserDefaults, DamagedFileSetAsideTwiceKeepsBothCopies) {
  ScopedTempHome home;
  std::string dir = home.path() + "/Library/Preferences";
  NSFileManager::defaultManager().createDirectoryAtPath(dir, true);
  std::string file = dir + "/com.mirovia.test.twice.plist";
  LogCapture log;
  for (const char* content : {"first damage", "second damage"}) {
    ASSERT_TRUE(NSDataWriteToFile(dataFromString(content), file, false));
    // Each store opens, finds the damage and sets it aside when constructed. The second copy must
    // not overwrite the first, so their names differ.
    NSUserDefaults defaults("com.mirovia.test.twice");
  }
  EXPECT_EQ(damagedCopies(dir).size(), 2u);
  EXPECT_EQ(log.lines().size(), 2u);
}

TEST(UserDefaults, UnwritableFileMakesSynchronizeAnswerFalse) {
  ScopedTempHome home;
  // A plain file where the Library folder should be: no settings file can be written.
  ASSERT_TRUE(NSDataWriteToFile(dataFromString("x"), home.path() + "/Library", false));
  LogCapture log;
  NSUserDefaults defaults("com.mirovia.test.blocked");
  // A missing settings file is not an error, so opening logs nothing.
  EXPECT_TRUE(log.lines().empty());
  defaults.setObject(PlistValue(1), "k");
  EXPECT_FALSE(defaults.synchronize());
  EXPECT_FALSE(defaults.synchronize());
  EXPECT_EQ(defaults.integerForKey("k"), 1);  // the value is still there in memory
  // The repeated synchronize still answers false, but only the first failure is logged.
  EXPECT_EQ(log.lines().size(), 1u);          // one line for the failure, not one per attempt
}

TEST(UserDefaults, ObserversHearChangesOfTheirKey) {
  ScopedTempHome home;
  NSUserDefaults defaults("com.mirovia.test.observers");
  std::vector<std::string> heard, heardAll;
  auto token = defaults.addObserverForKey("MRVShowBadge", [&](const std::string& key) {
    // The new value is readable from inside the observer.
    heard.push_back(key + "=" + (defaults.boolForKey(key) ? "1" : "0"));
  });
  // An empty key subscribes to changes of every key.
  auto all = defaults.addObserverForKey("", [&](const std::string& key) { heardAll.push_back(key); });

  defaults.setBool(true, "MRVShowBadge");
  defaults.setBool(true, "MRVUseFlickr");
  defaults.removeObjectForKey("MRVShowBadge");
  defaults.removeObjectForKey("MRVShowBadge");  // nothing to remove: no change
  defaults.registerDefaults({{"MRVShowBadge", true}, {"MRVOther", 1}});
  defaults.registerDefaults({{"MRVShowBadge", true}});  // same value: no change
  // Trace: setting the badge gives "=1". Removing it gives "=0", since nothing is registered yet,
  // and the second removal changes nothing. Registering true changes the effective value from
  // false to true, giving "=1", and re-registering the same value is silent. The observer reads
  // the new value, so the change is applied before observers are called.
  EXPECT_EQ(heard, (std::vector<std::string>{"MRVShowBadge=1", "MRVShowBadge=0", "MRVShowBadge=1"}));
  // The first registration's two changes reach the all-keys observer in key order, MRVOther before
  // MRVShowBadge. The other key is heard only here.
  EXPECT_EQ(heardAll, (std::vector<std::string>{"MRVShowBadge", "MRVUseFlickr", "MRVShowBadge",
                                                "MRVOther", "MRVShowBadge"}));

  defaults.removeObserver(token);
  defaults.removeObserver(all);
  defaults.setBool(false, "MRVShowBadge");
  // After removeObserver neither callback runs again, so both counts stay where they were.
  EXPECT_EQ(heard.size(), 3u);
  EXPECT_EQ(heardAll.size(), 5u);
}

TEST(UserDefaults, ReloadTellsObserversWhatChanged) {
  ScopedTempHome home;
  NSUserDefaults writer("com.mirovia.test.reload");
  NSUserDefaults reader("com.mirovia.test.reload");
  std::vector<std::string> heard;
  // "same" is absent for both stores, so its value does not change across the reload.
  reader.addObserverForKey("changed", [&](const std::string& k) { heard.push_back(k); });
  reader.addObserverForKey("same", [&](const std::string& k) { heard.push_back(k); });
  writer.setObject(PlistValue("x"), "changed");
  ASSERT_TRUE(writer.synchronize());
  // Reload compares the old and new values and notifies only keys whose value differs, which here
  // is just "changed".
  reader.reload();
  EXPECT_EQ(reader.stringForKey("changed"), "x");
  EXPECT_EQ(heard, std::vector<std::string>{"changed"});
}

TEST(UserDefaults, FlushesPendingChangesAtExit) {
  // The child is a fresh run of this binary, so no thread of this process is copied into it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ScopedTempHome home;
  const std::string file = prefsPath(home, "com.mirovia.test.exit");
  setenv("MRV_TEST_EXIT_HOME", home.path().c_str(), 0);  // the child keeps the parent's
  // The store is created with new and never deleted, so no destructor runs. std::exit skips
  // synchronize, which leaves only an exit-time flush to write the lazy value into the parent's
  // home.
  EXPECT_EXIT(
      {
        // In the child: its own temporary home goes, the parent's is used.
        NSFileManager::defaultManager().removeItemAtPath(home.path());
        setenv("HOME", getenv("MRV_TEST_EXIT_HOME"), 1);
        auto* defaults = new NSUserDefaults("com.mirovia.test.exit");
        defaults->setObjectLazily(PlistValue("kept"), "k");
        std::exit(0);  // no synchronize
      },
      ::testing::ExitedWithCode(0), "");
  unsetenv("MRV_TEST_EXIT_HOME");
  // The parent reads the file its child wrote before exiting.
  EXPECT_EQ(fileContents(file), (PlistDict{{"k", "kept"}}));
}

}  // namespace

namespace {

TEST(UserDefaults, LazyDictionaryEntriesChangeOneEntryAndReachTheFile) {
  ScopedTempHome home;
  NSUserDefaults defaults("com.mirovia.test.lazy");
  defaults.setDictionaryEntryLazily(PlistValue(NSDate{100}), "a@example.com", "Index");
  defaults.setDictionaryEntryLazily(PlistValue(NSDate{200}), "b@example.com", "Index");
  // Setting the same entry again replaces it, so the first entry ends with 300.
  defaults.setDictionaryEntryLazily(PlistValue(NSDate{300}), "a@example.com", "Index");
  defaults.setDictionaryEntryLazily(PlistValue(NSDate{400}), "c@example.com", "Index");
  // Removing a list of entries drops the one present and ignores the name that was never there.
  defaults.removeDictionaryEntriesLazily({"c@example.com", "absent"}, "Index");
  const PlistDict expected{{"a@example.com", NSDate{300}}, {"b@example.com", NSDate{200}}};
  EXPECT_EQ(defaults.dictionaryForKey("Index"), expected);

  // A value of another type under the key is replaced by a dictionary.
  defaults.setObject(PlistValue("text"), "Other");
  defaults.setDictionaryEntryLazily(PlistValue(1), "x", "Other");
  EXPECT_EQ(defaults.dictionaryForKey("Other"), (PlistDict{{"x", 1}}));

  defaults.setObjectLazily(PlistValue(PlistDict{{"k", true}}), "Whole");
  defaults.setObjectLazily(PlistValue(), "Other");  // null removes the key
  ASSERT_TRUE(defaults.synchronize());
  // Because "Other" was removed by the null value, only "Index" and "Whole" reach the file.
  EXPECT_EQ(fileContents(defaults.path()), (PlistDict{{"Index", expected}, {"Whole", PlistDict{{"k", true}}}}));
}

}  // namespace

namespace {

// Creates Library/Preferences (with parents) when missing and returns its path.
std::string preferencesDir(const ScopedTempHome& home) {
  std::string dir = home.path() + "/Library/Preferences";
  NSFileManager::defaultManager().createDirectoryAtPath(dir, true);
  return dir;
}

// Each case puts something at the settings path that is not a readable regular file of bounded
// size. Unlike a damaged file it is not set aside. The store starts empty from memory, reports the
// file unusable, logs one line naming it, refuses every write, and leaves the path exactly as it
// was.
TEST(UserDefaults, FileThatCannotBeReadIsLeftAloneAndNeverOverwritten) {
  struct Case {
    const char* what;
    std::function<void(const std::string& file)> make;
    std::function<bool(const std::string& file)> unchanged;
  } cases[] = {
      {"a FIFO",  // a blocking open would hang the store for ever
       [](const std::string& f) { ASSERT_EQ(mkfifo(f.c_str(), 0600), 0); },
       [](const std::string& f) {
         struct stat st{};
         return lstat(f.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
       }},
      {"a link to /dev/zero",  // reading it would never end
       [](const std::string& f) { ASSERT_EQ(symlink("/dev/zero", f.c_str()), 0); },
       [](const std::string& f) { return fs::is_symlink(f) && fs::read_symlink(f) == "/dev/zero"; }},
      {"a folder", [](const std::string& f) { ASSERT_TRUE(fs::create_directory(f)); },
       [](const std::string& f) { return fs::is_directory(f); }},
      {"a file over the size limit",
       [](const std::string& f) {
         ASSERT_TRUE(NSDataWriteToFile(dataFromString(PlistToXML(PlistValue(PlistDict{{"a", 1}}))), f, false));
         // 65 << 20 is 68157440 bytes, that is 65 MiB.
         fs::resize_file(f, std::uintmax_t{65} << 20);  // sparse: no real disk use
       },
       [](const std::string& f) { return fs::file_size(f) == std::uintmax_t{65} << 20; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedTempHome home;
    const std::string dir = preferencesDir(home);
    const std::string file = dir + "/com.mirovia.test.unusable.plist";
    c.make(file);
    LogCapture log;
    NSUserDefaults defaults("com.mirovia.test.unusable");
    EXPECT_TRUE(defaults.persistentDomain().empty());
    EXPECT_FALSE(defaults.fileIsUsable());
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_NE(log.lines()[0].find(file), std::string::npos) << log.lines()[0];

    // The store works from memory; writing is refused, so the file stays as it is.
    defaults.setObject(PlistValue("kept in memory"), "k");
    defaults.setDictionaryEntryLazily(PlistValue(1), "e", "Index");
    EXPECT_FALSE(defaults.synchronize());
    EXPECT_EQ(defaults.stringForKey("k"), "kept in memory");
    // Each case's check confirms that the FIFO, the link target, the folder or the file size were
    // not touched.
    EXPECT_TRUE(c.unchanged(file));
    EXPECT_TRUE(damagedCopies(dir).empty());
    EXPECT_EQ(log.lines().size(), 1u);
  }
}

TEST(UserDefaults, TemporaryFileOfAnUnfinishedWriteIsRemovedAtStart) {
  ScopedTempHome home;
  const std::string dir = preferencesDir(home);
  const std::string file = dir + "/com.mirovia.test.crash.plist";
  ASSERT_TRUE(NSDataWriteToFile(dataFromString(PlistToXML(PlistValue(PlistDict{{"a", 1}}))), file, false));
  // What a write that died before its rename leaves, and two files that merely look alike.
  const std::string leftover = dir + "/.com.mirovia.test.crash.plist.Ab3xYz";
  const std::string others[] = {dir + "/.com.mirovia.test.crash.plist.keep-me", dir + "/.other.plist.Ab3xYz"};
  ASSERT_TRUE(NSDataWriteToFile(dataFromString("<?xml half a wri"), leftover, false));
  for (const auto& o : others) ASSERT_TRUE(NSDataWriteToFile(dataFromString("x"), o, false));

  NSUserDefaults defaults("com.mirovia.test.crash");
  // The real file is still read normally after the leftover is removed.
  EXPECT_EQ(defaults.integerForKey("a"), 1);
  EXPECT_TRUE(defaults.fileIsUsable());
  EXPECT_FALSE(fs::exists(leftover));
  for (const auto& o : others) EXPECT_TRUE(fs::exists(o)) << o;
}

TEST(UserDefaults, TwoStoresOnOneFileKeepEachOthersChanges) {
  ScopedTempHome home;
  // Two stores on one file behave as two processes: each has its own memory and pending changes.
  NSUserDefaults viewer("com.mirovia.test.shared");
  NSUserDefaults writer("com.mirovia.test.shared");
  viewer.setDictionaryEntryLazily(PlistValue(NSDate{100}), "a@example.com", "MRVGravatarCache");
  writer.setDictionaryEntryLazily(PlistValue(NSDate{200}), "b@example.com", "MRVGravatarCache");
  // The immediate write here also carries the writer's pending index entry to the file.
  writer.setBool(true, "MRVShowBadge");  // written at once, with the writer's index entry
  // The viewer's synchronize merges the file's current contents with its own pending entry instead
  // of overwriting them, so both entries end up on disk.
  ASSERT_TRUE(viewer.synchronize());     // the viewer's late write keeps both

  const PlistDict expectedIndex{{"a@example.com", NSDate{100}}, {"b@example.com", NSDate{200}}};
  PlistDict onDisk = fileContents(viewer.path());
  EXPECT_EQ(onDisk["MRVShowBadge"], PlistValue(true));
  EXPECT_EQ(onDisk["MRVGravatarCache"], PlistValue(expectedIndex));
  // The viewer now also reads what the other wrote.
  EXPECT_TRUE(viewer.boolForKey("MRVShowBadge"));
  EXPECT_EQ(viewer.dictionaryForKey("MRVGravatarCache"), expectedIndex);

  // Synchronizing takes in what the other wrote; a removal is a change like any other, which
  // the other store's write does not undo.
  ASSERT_TRUE(writer.synchronize());
  EXPECT_EQ(writer.dictionaryForKey("MRVGravatarCache"), expectedIndex);
  writer.removeDictionaryEntriesLazily({"a@example.com"}, "MRVGravatarCache");
  viewer.removeObjectForKey("MRVShowBadge");
  // The writer's pending removal goes out, while the viewer's earlier immediate removal of the
  // badge is kept: on disk the badge is gone and only the second entry remains.
  ASSERT_TRUE(writer.synchronize());
  onDisk = fileContents(viewer.path());
  EXPECT_FALSE(onDisk.contains("MRVShowBadge"));
  EXPECT_EQ(onDisk["MRVGravatarCache"], PlistValue(PlistDict{{"b@example.com", NSDate{200}}}));
}

TEST(UserDefaults, FileWrittenIsReadByLibplist) {
  ScopedTempHome home;
  NSUserDefaults defaults("com.mirovia.test.libplist");
  // The text holds XML-special characters, a quote, CR, LF, a tab and a control character to test
  // escaping, and the index has an empty key with an empty array.
  const PlistDict values{
      {"text", "Zoë <&> \"quoted\"\r\n\ttab \x01 control"},
      {"count", std::int64_t{-3}},
      {"ratio", 0.1},
      {"flag", true},
      {"when", NSDate{1.8e9}},
      {"bytes", NSData{0, 1, 2, 255}},
      {"index", PlistDict{{"a@example.com", NSDate{1.8e9 + 604800}}, {"", PlistArray{}}}},
  };
  for (const auto& [k, v] : values) defaults.setObjectLazily(v, k);
  ASSERT_TRUE(defaults.synchronize());
  auto xml = NSDataWithContentsOfFile(defaults.path());
  ASSERT_TRUE(xml);

  plist_t root = nullptr;
  // libplist takes a char pointer and a 32-bit length. root stays null if it cannot parse the XML.
  plist_from_xml(reinterpret_cast<const char*>(xml->data()), static_cast<uint32_t>(xml->size()), &root);
  ASSERT_NE(root, nullptr);
  // Returns the string value under key, or "" when libplist gives back no string. The copy
  // libplist allocates is released with free.
  auto stringOf = [&](const char* key) {
    char* s = nullptr;
    plist_get_string_val(plist_dict_get_item(root, key), &s);
    std::string out = s ? s : "";
    free(s);
    return out;
  };
  EXPECT_EQ(stringOf("text"), *values.at("text").get<std::string>());
  uint64_t count = 0;
  plist_get_uint_val(plist_dict_get_item(root, "count"), &count);
  // libplist hands the integer back as unsigned, and casting to signed must give -3 again.
  EXPECT_EQ(static_cast<std::int64_t>(count), -3);
  double ratio = 0;
  plist_get_real_val(plist_dict_get_item(root, "ratio"), &ratio);
  EXPECT_EQ(ratio, 0.1);
  int32_t sec = 0, usec = 0;
  plist_get_date_val(plist_dict_get_item(plist_dict_get_item(root, "index"), "a@example.com"), &sec, &usec);
  // libplist returns the date as seconds and microseconds. With the fixed offset added, the
  // seconds must equal the stored time.
  EXPECT_EQ(sec + 978307200.0, 1.8e9 + 604800);
  uint64_t length = 0;
  plist_get_data_ptr(plist_dict_get_item(root, "bytes"), &length);
  EXPECT_EQ(length, 4u);
  // The parsed tree belongs to the caller and is released here.
  plist_free(root);
}

}  // namespace
