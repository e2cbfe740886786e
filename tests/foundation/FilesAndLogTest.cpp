/*
 * Exercises the path helpers, file reading and writing, NSFileManager, NSLog and NSBundle against
 * real files. Tests that touch disk create a ScopedTempHome, build their files through
 * NSDataWriteToFile and NSFileManager, and read them back through the same layer. The log tests
 * either point standard error at a file or use LogCapture. BundleTest's SetUp lays out a bundle
 * directory with an XML Info.plist and placeholder resource files, and each bundle test then opens
 * that directory by path.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>

#include "TestEnvironment.h"
#include "foundation/NSBundle.h"
#include "foundation/NSData.h"
#include "foundation/NSFileManager.h"
#include "foundation/NSLog.h"

namespace {

// resolveHomeDirectory takes its first argument when it is non-null and non-empty, else the
// second. When both are null or empty, it throws a runtime_error whose message names HOME.
TEST(Files, HomeDirectoryComesFromHomeThenPasswordDatabaseElseAClearError) {
  EXPECT_EQ(resolveHomeDirectory("/home/a", "/home/b"), "/home/a");
  EXPECT_EQ(resolveHomeDirectory("", "/home/b"), "/home/b");
  EXPECT_EQ(resolveHomeDirectory(nullptr, "/home/b"), "/home/b");
  for (const char* pw : {static_cast<const char*>(nullptr), ""}) {
    try {
      resolveHomeDirectory(nullptr, pw);
      ADD_FAILURE() << "expected an error";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("HOME"), std::string::npos) << e.what();
    }
  }
  ScopedTempHome home;
  EXPECT_EQ(NSHomeDirectory(), home.path());
}

TEST(Files, PathJoinAndLastComponent) {
  struct Case {
    const char* a;
    const char* b;
    const char* joined;
  } joins[] = {{"/a", "b", "/a/b"}, {"/a/", "b", "/a/b"}, {"/a", "/b", "/a/b"},
               {"/a//", "//b/c", "/a/b/c"}, {"", "b", "b"}, {"/a", "", "/a"}, {"/", "b", "/b"}};
  // joinPath drops duplicate slashes where the two parts meet, so "/a//" plus "//b/c" gives
  // "/a/b/c" and "/" plus "b" gives "/b". An empty part yields the other part unchanged.
  for (const auto& c : joins) EXPECT_EQ(joinPath(c.a, c.b), c.joined) << c.a << " + " << c.b;
  struct Last {
    const char* path;
    const char* last;
  } lasts[] = {{"/a/b.png", "b.png"}, {"/a/b/", "b"}, {"b", "b"}, {"/", "/"}, {"", ""}};
  // finalPathComponent ignores a trailing slash, so "/a/b/" gives "b". The root stays "/" and an
  // empty path stays empty.
  for (const auto& c : lasts) EXPECT_EQ(finalPathComponent(c.path), c.last) << c.path;
}

TEST(Files, AtomicWriteReplacesWholeFileAndLeavesNoTemporaryFile) {
  ScopedTempHome home;
  auto& fm = NSFileManager::defaultManager();
  std::string file = home.path() + "/data.bin";
  // A large first file would leave a visible tail if the later five-byte write did not replace the
  // whole file.
  ASSERT_TRUE(NSDataWriteToFile(NSData(100000, 'a'), file, true));
  ASSERT_EQ(chmod(file.c_str(), 0640), 0);
  ASSERT_TRUE(NSDataWriteToFile(dataFromString("short"), file, true));
  EXPECT_EQ(NSDataWithContentsOfFile(file), dataFromString("short"));
  struct stat st{};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);  // the replaced file keeps its permissions
  // Only data.bin may remain, so the atomic write leaves nothing beside its target.
  EXPECT_EQ(fm.contentsOfDirectoryAtPath(home.path()), std::vector<std::string>{"data.bin"});

  ASSERT_TRUE(NSDataWriteToFile(NSData{}, file, false));
  EXPECT_EQ(NSDataWithContentsOfFile(file), NSData{});  // empty data is not "no data"
  // A missing path and a directory both read as nullopt, and a write under a missing parent fails
  // instead of creating that parent.
  EXPECT_FALSE(NSDataWithContentsOfFile(home.path() + "/missing").has_value());
  EXPECT_FALSE(NSDataWithContentsOfFile(home.path()).has_value());
  EXPECT_FALSE(NSDataWriteToFile(dataFromString("x"), home.path() + "/no/such/dir/f", true));
}

TEST(Files, FileManagerBasics) {
  ScopedTempHome home;
  auto& fm = NSFileManager::defaultManager();
  std::string deep = home.path() + "/a/b/c";
  // Without the second argument, a missing parent makes the call fail. With it, the intermediate
  // directories are made as well.
  EXPECT_FALSE(fm.createDirectoryAtPath(deep, false));
  EXPECT_TRUE(fm.createDirectoryAtPath(deep, true));
  EXPECT_TRUE(fm.createDirectoryAtPath(deep, true));  // already there is fine
  EXPECT_TRUE(fm.isDirectoryAtPath(deep));
  ASSERT_TRUE(NSDataWriteToFile(dataFromString("x"), deep + "/f", true));
  EXPECT_TRUE(fm.fileExistsAtPath(deep + "/f"));
  EXPECT_FALSE(fm.isDirectoryAtPath(deep + "/f"));
  EXPECT_EQ(fm.contentsOfDirectoryAtPath(home.path() + "/a"), std::vector<std::string>{"b"});
  // Removal is recursive and takes the non-empty b/c tree with it. Removing the same path again
  // returns false.
  EXPECT_TRUE(fm.removeItemAtPath(home.path() + "/a"));
  EXPECT_FALSE(fm.fileExistsAtPath(home.path() + "/a"));
  EXPECT_FALSE(fm.removeItemAtPath(home.path() + "/a"));

  // Two calls with the same argument must give distinct directories, each with mode 0700. The test
  // removes both itself.
  std::string tmp1 = fm.createPrivateTemporaryDirectory("mrv/test");
  std::string tmp2 = fm.createPrivateTemporaryDirectory("mrv/test");
  ASSERT_FALSE(tmp1.empty());
  EXPECT_NE(tmp1, tmp2);
  struct stat st{};
  ASSERT_EQ(stat(tmp1.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  fm.removeItemAtPath(tmp1);
  fm.removeItemAtPath(tmp2);
}

TEST(Log, WritesOneLineWithTimeProcessNameAndPidToStandardError) {
  ScopedTempHome home;
  std::string file = home.path() + "/stderr.txt";
  // Standard error is saved with dup and pointed at the file with dup2. It is restored before the
  // output is checked, so later test output goes back to the real stream.
  int saved = dup(STDERR_FILENO);
  int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  dup2(fd, STDERR_FILENO);
  NSLog("Loaded Bundle %s (%d)", "Mirovia", 42);
  dup2(saved, STDERR_FILENO);
  close(fd);
  close(saved);
  std::string text = NSStringFromData(NSDataWithContentsOfFile(file).value_or(NSData{}));
  // Exactly one line: a date with milliseconds, a process name without spaces or brackets, the
  // process id in brackets, the message, and one trailing newline.
  std::regex line(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} [^ \[]+\[(\d+)\] Loaded Bundle Mirovia \(42\)\n$)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(text, m, line)) << text;
  EXPECT_EQ(std::stoi(m[1]), getpid());
}

TEST(Log, CaptureSeesMessagesWithoutPrefix) {
  LogCapture log;
  NSLog("WARNING: Could not find a class for %s", "Foo");
  logString("plain");
  // LogCapture sees only the message text, without time or process prefix. It keeps one entry per
  // call, in call order.
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"WARNING: Could not find a class for Foo", "plain"}));
}

// The home member is constructed before SetUp runs, so root can be derived from it, and it is
// removed with the fixture. CFBundleVersion is stored as an integer, which
// objectForInfoDictionaryKey refuses but infoDictionary keeps. Each resource file holds one byte,
// because only the file names are looked up.
class BundleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = home.path() + "/Test.mailbundle";
    auto& fm = NSFileManager::defaultManager();
    fm.createDirectoryAtPath(root + "/Contents/Resources/English.lproj", true);
    PlistDict info{{"CFBundleIdentifier", "com.example.test"},
                   {"CFBundleExecutable", "Test.so"},
                   {"NSPrincipalClass", "MRVBundle"},
                   {"CFBundleVersion", 12}};
    NSDataWriteToFile(dataFromString(PlistToXML(info)), root + "/Contents/Info.plist", true);
    for (const char* name : {"MiroviaDefaults.plist", "icon.tiff", "icon.gif", "badge.png",
                             "Mirovia.icns", "English.lproj/Localizable.strings"}) {
      NSDataWriteToFile(dataFromString("x"), root + "/Contents/Resources/" + name, true);
    }
  }
  ScopedTempHome home;
  std::string root;
};

TEST_F(BundleTest, ReadsInfoDictionary) {
  auto bundle = NSBundle::bundleWithPath(root);
  ASSERT_TRUE(bundle);
  EXPECT_EQ(bundle->bundlePath(), root);
  EXPECT_EQ(bundle->bundleIdentifier(), "com.example.test");
  EXPECT_EQ(bundle->objectForInfoDictionaryKey("NSPrincipalClass"), "MRVBundle");
  EXPECT_FALSE(bundle->objectForInfoDictionaryKey("CFBundleVersion").has_value());  // not text
  EXPECT_EQ(bundle->infoDictionary().at("CFBundleVersion"), PlistValue(12));
  // executablePath joins Contents/Linux with CFBundleExecutable. No such file exists here, so the
  // path comes from Info.plist alone.
  EXPECT_EQ(bundle->executablePath(), root + "/Contents/Linux/Test.so");

  // A missing directory and a plain file both give no bundle.
  EXPECT_EQ(NSBundle::bundleWithPath(root + "/missing"), nullptr);
  EXPECT_EQ(NSBundle::bundleWithPath(root + "/Contents/Info.plist"), nullptr);

  // An unreadable Info.plist still yields a bundle, with an empty dictionary and no identifier.
  NSDataWriteToFile(dataFromString("damaged"), root + "/Contents/Info.plist", true);
  auto damaged = NSBundle::bundleWithPath(root);
  ASSERT_TRUE(damaged);
  EXPECT_TRUE(damaged->infoDictionary().empty());
  EXPECT_FALSE(damaged->bundleIdentifier().has_value());
}

TEST_F(BundleTest, FindsResources) {
  auto bundle = NSBundle::bundleWithPath(root);
  ASSERT_TRUE(bundle);
  const std::string res = root + "/Contents/Resources/";
  struct Case {
    const char* name;
    const char* type;
    std::optional<std::string> found;
  } cases[] = {
      {"MiroviaDefaults", "plist", res + "MiroviaDefaults.plist"},
      {"MiroviaDefaults", "", res + "MiroviaDefaults.plist"},
      {"MiroviaDefaults.plist", "", res + "MiroviaDefaults.plist"},
      {"Localizable", "strings", res + "English.lproj/Localizable.strings"},
      {"MiroviaDefaults", "json", std::nullopt},
      {"missing", "png", std::nullopt},
      {"../Info", "plist", std::nullopt},
      {"English.lproj", "", std::nullopt},  // a folder is not a resource file
  };
  for (const auto& c : cases) {
    // An empty type means the name is the whole file name, and localized folders such as
    // English.lproj are searched too. A name leaving Resources through "../" is not returned, and
    // neither is a directory.
    EXPECT_EQ(bundle->pathForResource(c.name, c.type), c.found) << c.name << "." << c.type;
  }
  // Image types are tried in a fixed order: tiff comes before gif.
  EXPECT_EQ(bundle->pathForImageResource("icon"), res + "icon.tiff");
  // Other image types are tried too. A name that already carries an image extension returns that
  // exact file, even when a tiff with the same stem exists. A plist is not an image.
  EXPECT_EQ(bundle->pathForImageResource("badge"), res + "badge.png");
  EXPECT_EQ(bundle->pathForImageResource("Mirovia"), res + "Mirovia.icns");
  EXPECT_EQ(bundle->pathForImageResource("icon.gif"), res + "icon.gif");
  EXPECT_FALSE(bundle->pathForImageResource("MiroviaDefaults").has_value());
}

TEST_F(BundleTest, RegistryByIdentifier) {
  auto bundle = NSBundle::bundleWithPath(root);
  EXPECT_EQ(NSBundle::bundleWithIdentifier("com.example.unregistered"), nullptr);
  // The registry returns the very pointer that was registered. Registering nullptr clears the
  // entry, so this static registry does not carry the bundle into other tests.
  NSBundle::registerBundle("com.example.test", bundle);
  EXPECT_EQ(NSBundle::bundleWithIdentifier("com.example.test"), bundle);
  NSBundle::registerBundle("com.example.test", nullptr);
  EXPECT_EQ(NSBundle::bundleWithIdentifier("com.example.test"), nullptr);
}

}  // namespace
