// The standard folders the plug-in asks the platform for, and the unique strings it names
// files with.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "TestEnvironment.h"
#include "foundation/NSFileManager.h"
#include "foundation/NSProcessInfo.h"
#include "foundation/NSUserDefaults.h"

// ScopedTempHome points the home at a temporary folder. Passing true expands "~" against that
// folder, and passing false leaves "~/Library" as written. Local applications default to "/opt"
// until the setting names another folder, which is then expanded. The user domain gives an empty
// list. A tilde is expanded only as the path's first component, so "~other/x" and "a/~/b" are left
// unchanged.
TEST(StandardFolders, LibraryIsInTheHomeAndApplicationsFollowTheSetting) {
  ScopedTempHome home;
  NSUserDefaults& defaults = NSUserDefaults::standardUserDefaults();
  using Folders = std::vector<std::string>;
  EXPECT_EQ(NSSearchPathForDirectoriesInDomains(NSLibraryDirectory, NSUserDomainMask, true), Folders{home.path() + "/Library"});
  EXPECT_EQ(NSSearchPathForDirectoriesInDomains(NSLibraryDirectory, NSUserDomainMask, false), Folders{"~/Library"});
  EXPECT_EQ(NSSearchPathForDirectoriesInDomains(NSApplicationDirectory, NSLocalDomainMask, true), Folders{"/opt"});
  defaults.setObject(PlistValue("~/Apps"), kPlatformLocalApplicationsFolderKey);
  EXPECT_EQ(NSSearchPathForDirectoriesInDomains(NSApplicationDirectory, NSLocalDomainMask, true), Folders{home.path() + "/Apps"});
  EXPECT_EQ(NSSearchPathForDirectoriesInDomains(NSApplicationDirectory, NSUserDomainMask, true), Folders{});
  EXPECT_EQ(expandTildeInPath("~other/x"), "~other/x");
  EXPECT_EQ(expandTildeInPath("a/~/b"), "a/~/b");
}

// Each of 1000 strings must match the uppercase 8-4-4-4-12 hex pattern, and a set size of 1000
// proves that none of them repeated.
TEST(StandardFolders, UniqueStringsDifferAndAreFileNames) {
  const std::regex uuid("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    std::string s = NSProcessInfo::processInfo().globallyUniqueString();
    ASSERT_TRUE(std::regex_match(s, uuid)) << s;
    seen.insert(s);
  }
  EXPECT_EQ(seen.size(), 1000u);
}
