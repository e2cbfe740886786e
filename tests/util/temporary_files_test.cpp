// The private directory for picture files handed to an upload: where it is, what it refuses,
// how files are named and what removal may touch.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <set>

#include "TestEnvironment.h"
#include "core/EGOCache.h"
#include "foundation/NSData.h"
#include "util/MRVTemporaryFiles.h"

namespace {

// The directory is made with 0700 and then chmod-ed, because mkdir's mode is reduced by the umask
// and chmod's is not. 01777 adds the sticky bit, as on a shared temporary directory.
std::string makeDirectory(const std::string& path, mode_t mode) {
  EXPECT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
  EXPECT_EQ(::chmod(path.c_str(), mode), 0) << path;
  return path;
}

// A real directory (not a link), ours, mode 0700.
void expectPrivateDirectory(const std::string& path) {
  struct stat st{};
  // lstat does not follow links, so a symbolic link fails the S_ISDIR check below.
  ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
  EXPECT_TRUE(S_ISDIR(st.st_mode)) << path;
  EXPECT_EQ(st.st_uid, ::geteuid()) << path;
  // 07777 keeps the permission, setuid, setgid and sticky bits and drops the file-type bits.
  EXPECT_EQ(st.st_mode & 07777, 0700u) << path;
}

class TemporaryFilesTest : public ::testing::Test {
 protected:
  // The name expected under TMPDIR: "mirovia-" followed by the effective user id.
  std::string usualName() const { return "mirovia-" + std::to_string(::geteuid()); }
  ScopedTempHome scratch_;
};

// The runtime directory, with "/mirovia" added and a trailing slash ignored, is used only when it
// is set, exists, is absolute and is not writable by others. Every other case falls back to TMPDIR
// plus the per-user name.
TEST_F(TemporaryFilesTest, TheSessionsRuntimeDirectoryComesFirstThenTheTemporaryDirectory) {
  const std::string runtime = makeDirectory(scratch_.path() + "/run", 0700);
  const std::string tmp = makeDirectory(scratch_.path() + "/tmp", 01777);
  const std::string wideOpen = makeDirectory(scratch_.path() + "/wide-open", 0777);
  struct Case {
    std::string name;
    std::optional<std::string> runtimeDir;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"runtime", runtime, runtime + "/mirovia"},
      {"runtime-with-slash", runtime + "/", runtime + "/mirovia"},
      {"no-runtime", std::nullopt, tmp + "/" + usualName()},
      {"runtime-missing", scratch_.path() + "/gone", tmp + "/" + usualName()},
      {"runtime-others-can-write", wideOpen, tmp + "/" + usualName()},
      {"runtime-relative", std::string("run"), tmp + "/" + usualName()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Sets the variables for this case only. nullopt leaves XDG_RUNTIME_DIR unset.
    ScopedEnvironment env({{"XDG_RUNTIME_DIR", c.runtimeDir}, {"TMPDIR", tmp}});
    std::optional<std::string> dir = MRVTemporaryPictureDirectory();
    ASSERT_TRUE(dir);
    EXPECT_EQ(*dir, c.expected);
    expectPrivateDirectory(*dir);
    // A second call under the same environment must give the same path.
    EXPECT_EQ(MRVTemporaryPictureDirectory(), dir);  // found again, not made anew
  }
  struct stat st{};
  // lstat failing shows that no "mirovia" entry was created inside the world-writable candidate.
  ASSERT_EQ(::lstat((wideOpen + "/mirovia").c_str(), &st), -1);  // nothing made in it
}

// Whatever occupies the usual name is left alone; an unguessable private directory is used.
TEST_F(TemporaryFilesTest, SomethingElseAtTheUsualNameIsRefusedAndLeftAlone) {
  // Target of the first symlink case, checked at the end to prove nothing was created through the
  // link.
  const std::string elsewhere = makeDirectory(scratch_.path() + "/elsewhere", 0700);
  struct Case {
    std::string name;
    std::function<void(const std::string& usualPath)> occupy;
    bool onlyAsRoot;
  };
  const std::vector<Case> cases = {
      {"symlink-to-our-directory", [&](const std::string& p) { ASSERT_EQ(::symlink(elsewhere.c_str(), p.c_str()), 0); },
       false},
      {"dangling-symlink",
       [&](const std::string& p) { ASSERT_EQ(::symlink((scratch_.path() + "/nowhere").c_str(), p.c_str()), 0); },
       false},
      {"directory-with-wider-rights", [](const std::string& p) { makeDirectory(p, 0755); }, false},
      {"regular-file", [](const std::string& p) { ASSERT_TRUE(NSDataWriteToFile(NSData{'x'}, p, false)); }, false},
      {"another-users-directory",
       [](const std::string& p) {
         makeDirectory(p, 0700);
         // chown to another id needs root, which is why this case is marked onlyAsRoot.
         ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
       },
       true},
  };
  std::set<std::string> fallbacks;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A skipped case adds no fallback to the set, which the count at the end allows for.
    if (c.onlyAsRoot && ::geteuid() != 0) continue;
    // Each case gets its own sticky temporary directory, so occupants from earlier cases cannot
    // interfere.
    const std::string tmp = makeDirectory(scratch_.path() + "/tmp-" + c.name, 01777);
    const std::string usual = tmp + "/" + usualName();
    c.occupy(usual);
    struct stat before{};
    // Records the occupant's state to show afterwards that it was neither changed, replaced nor
    // followed.
    ASSERT_EQ(::lstat(usual.c_str(), &before), 0);

    ScopedEnvironment env({{"XDG_RUNTIME_DIR", std::nullopt}, {"TMPDIR", tmp}});
    std::optional<std::string> dir = MRVTemporaryPictureDirectory();
    ASSERT_TRUE(dir);
    EXPECT_NE(*dir, usual);
    // rfind at position 0 checks that the path starts with tmp + "/mirovia-".
    EXPECT_EQ(dir->rfind(tmp + "/mirovia-", 0), 0u) << *dir;
    expectPrivateDirectory(*dir);
    EXPECT_EQ(MRVTemporaryPictureDirectory(), dir);  // one for the rest of the process
    fallbacks.insert(*dir);

    struct stat after{};
    ASSERT_EQ(::lstat(usual.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
    // The same inode, mode and owner mean the occupant was neither replaced nor re-permissioned.
    EXPECT_EQ(after.st_ino, before.st_ino);
  }
  // Nothing was made where the link pointed.
  struct stat st{};
  EXPECT_EQ(::lstat((elsewhere + "/mirovia").c_str(), &st), -1);
  EXPECT_EQ(::lstat((scratch_.path() + "/nowhere").c_str(), &st), -1);
  // Every case that ran gave a different fallback directory: 4 without root, 5 as root.
  EXPECT_EQ(fallbacks.size(), ::geteuid() == 0 ? 5u : 4u);
}

// Names must equal EGOCache::fileNameForKey. For every address, including "", ".", ".." and
// path-like ones, the name must be non-empty, contain no slash and stay directly in the directory.
// The 300-character address covers long keys, and all eight names must differ.
TEST_F(TemporaryFilesTest, FilesAreNamedWithTheCacheKeyEscapingAndStayInside) {
  const std::string tmp = makeDirectory(scratch_.path() + "/tmp", 01777);
  ScopedEnvironment env({{"XDG_RUNTIME_DIR", std::nullopt}, {"TMPDIR", tmp}});
  const std::string dir = *MRVTemporaryPictureDirectory();
  const std::vector<std::string> addresses = {"jane@example.org", "a/b@example.org", "..", ".", "",
                                              "../../etc/passwd", "%2F", std::string(300, 'x') + "@example.org"};
  std::set<std::string> names;
  for (const std::string& address : addresses) {
    SCOPED_TRACE(address);
    std::optional<std::string> path = MRVTemporaryPictureFilePath(address);
    ASSERT_TRUE(path);
    // Cuts off the directory and its separating slash. The next line checks that this prefix
    // really is there.
    const std::string name = path->substr(dir.size() + 1);
    EXPECT_EQ(path->substr(0, dir.size() + 1), dir + "/");
    EXPECT_EQ(name, EGOCache::fileNameForKey(address));
    EXPECT_EQ(name.find('/'), std::string::npos);
    EXPECT_NE(name, "..");
    EXPECT_NE(name, ".");
    EXPECT_FALSE(name.empty());
    names.insert(name);
    // Written where it says: a file directly in the directory.
    ASSERT_TRUE(NSDataWriteToFile(NSData{'x'}, *path, true));
    struct stat st{};
    ASSERT_EQ(::lstat(path->c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
  }
  EXPECT_EQ(names.size(), addresses.size());  // no two addresses share a file
  // A plain address is used unchanged as the file name.
  EXPECT_EQ(*MRVTemporaryPictureFilePath("jane@example.org"), dir + "/jane@example.org");
}

// Sets up a file outside, a file inside, a link inside pointing outside, and a subdirectory.
// Removal must then delete only non-directory entries directly inside the private directory.
TEST_F(TemporaryFilesTest, RemovalTouchesOnlyFilesInsideThePrivateDirectory) {
  const std::string tmp = makeDirectory(scratch_.path() + "/tmp", 01777);
  ScopedEnvironment env({{"XDG_RUNTIME_DIR", std::nullopt}, {"TMPDIR", tmp}});
  const std::string dir = *MRVTemporaryPictureDirectory();
  const std::string outside = scratch_.path() + "/precious";
  ASSERT_TRUE(NSDataWriteToFile(NSData{'x'}, outside, false));
  const std::string inside = *MRVTemporaryPictureFilePath("me@example.org");
  ASSERT_TRUE(NSDataWriteToFile(NSData{'x'}, inside, false));
  const std::string link = dir + "/link";
  ASSERT_EQ(::symlink(outside.c_str(), link.c_str()), 0);
  const std::string subdirectory = makeDirectory(dir + "/sub", 0700);

  EXPECT_TRUE(MRVRemoveTemporaryPictureFile(inside));
  // A second removal of the same file reports failure.
  EXPECT_FALSE(MRVRemoveTemporaryPictureFile(inside));  // already gone
  // Removing the link deletes the link itself. The file it points to survives, as the access check
  // below shows.
  EXPECT_TRUE(MRVRemoveTemporaryPictureFile(link));     // the link, not what it names
  // The refused paths are a file outside, the "." and ".." entries, the directory itself, a
  // subdirectory, a path that leaves through "..", a relative name and the empty string.
  for (const std::string& refused : {outside, dir + "/..", dir + "/.", dir, subdirectory, dir + "/../precious",
                                     std::string("precious"), std::string()}) {
    SCOPED_TRACE(refused);
    EXPECT_FALSE(MRVRemoveTemporaryPictureFile(refused));
  }
  // F_OK only tests existence, which is all that matters for what must survive.
  EXPECT_EQ(::access(outside.c_str(), F_OK), 0);
  EXPECT_EQ(::access(subdirectory.c_str(), F_OK), 0);
  EXPECT_EQ(::access(dir.c_str(), F_OK), 0);
}

}  // namespace
