// The directory's bind password in a real Secret Service (a gnome-keyring-daemon on a private
// session bus), and the directory configuration the source reads: the stored password first,
// the settings value only without one.
#include <gtest/gtest.h>
#include <unistd.h>

#include "PrivateKeyring.h"
#include "TestEnvironment.h"
#include "appkit/NSControl.h"
#include "foundation/NSUserDefaults.h"
#include "prefs/MRVDirectorySheet.h"
#include "sources/MRVDirectorySource.h"
#include "util/MRVSecretStore.h"

namespace {

// The stored password is keyed by this pair of server URL and bind name.
const std::string kServer = "ldaps://directory.example.com";
const std::string kBindDN = "cn=mail,dc=example,dc=com";

class SecretStoreTest : public ::testing::Test {
 protected:
  // Runs once for the whole suite, so all tests share one keyring daemon. problem receives the
  // reason if the private keyring cannot be started.
  static void SetUpTestSuite() {
    std::string problem;
    ASSERT_TRUE(usePrivateKeyring(&problem)) << problem;
    // The daemon takes its name on the bus a moment after it starts serving.
    bool ready = false;
    // Tries up to 100 times, 50 ms apart (about five seconds at most), until storing a probe
    // password succeeds.
    for (int i = 0; i < 100 && !ready; ++i) {
      ready = MRVStoreDirectoryPassword("probe", "probe", "probe");
      if (!ready) usleep(50 * 1000);
    }
    ASSERT_TRUE(ready) << "the keyring never answered";
    // Removes the probe entry so it cannot answer later lookups.
    MRVRemoveDirectoryPassword("probe", "probe");
  }
  // Each test gets its own temporary home, so settings written by one test do not reach the next.
  ScopedTempHome home_;
};

TEST_F(SecretStoreTest, APasswordIsKeptPerServerAndBindNameReplacedAndRemoved) {
  std::string problem;
  ASSERT_TRUE(MRVStoreDirectoryPassword(kServer, kBindDN, "first", &problem)) << problem;
  EXPECT_EQ(MRVDirectoryPasswordFromSecretStore(kServer, kBindDN), "first");
  // A lookup needs both server and bind name to match. Changing either gives nullopt.
  EXPECT_EQ(MRVDirectoryPasswordFromSecretStore(kServer, "cn=other,dc=example,dc=com"), std::nullopt);
  EXPECT_EQ(MRVDirectoryPasswordFromSecretStore("ldaps://other.example.com", kBindDN), std::nullopt);

  // Storing again under the same pair replaces the password rather than adding a second one.
  ASSERT_TRUE(MRVStoreDirectoryPassword(kServer, kBindDN, "second"));
  EXPECT_EQ(MRVDirectoryPasswordFromSecretStore(kServer, kBindDN), "second");
  MRVRemoveDirectoryPassword(kServer, kBindDN);
  EXPECT_EQ(MRVDirectoryPasswordFromSecretStore(kServer, kBindDN), std::nullopt);
}

TEST_F(SecretStoreTest, TheDirectoryTakesTheStoredPasswordAndTheSettingOnlyWithoutOne) {
  NSUserDefaults& d = NSUserDefaults::standardUserDefaults();
  d.setObject(PlistValue(kServer), kMRVDirectoryURLKey);
  d.setObject(PlistValue(std::string("dc=example,dc=com")), kMRVDirectoryBaseDNKey);
  d.setObject(PlistValue(kBindDN), kMRVDirectoryBindDNKey);
  d.setObject(PlistValue(std::string("from-the-settings-file")), kMRVDirectoryBindPasswordKey);

  // The keyring entry must win over the settings value written above.
  ASSERT_TRUE(MRVStoreDirectoryPassword(kServer, kBindDN, "from-the-keyring"));
  ODConfiguration c = MRVDirectoryConfiguration(MRVSettings());
  EXPECT_EQ(c.url, kServer);
  EXPECT_EQ(c.baseDN, "dc=example,dc=com");
  EXPECT_EQ(c.bindDN, kBindDN);
  EXPECT_EQ(c.bindPassword, "from-the-keyring");
  EXPECT_FALSE(c.allowPlainBind);

  MRVRemoveDirectoryPassword(kServer, kBindDN);
  // Once the entry is gone, the configuration falls back to the settings file value.
  EXPECT_EQ(MRVDirectoryConfiguration(MRVSettings()).bindPassword, "from-the-settings-file");

  // Anonymous: no password at all, whatever is stored.
  d.setObject(PlistValue(std::string()), kMRVDirectoryBindDNKey);
  // With an empty bind name the password is empty, although the settings file still holds one.
  EXPECT_EQ(MRVDirectoryConfiguration(MRVSettings()).bindPassword, "");
}

// The pane's sheet puts a typed password into the store, and no copy into the settings file.
TEST_F(SecretStoreTest, TheDirectorySheetKeepsThePasswordInTheStore) {
  NSUserDefaults& d = NSUserDefaults::standardUserDefaults();
  // A plain copy left in the settings beforehand must be cleared by saving.
  d.setObject(PlistValue(std::string("an-old-plain-copy")), kMRVDirectoryBindPasswordKey);
  std::shared_ptr<MRVDirectorySheet> sheet = MRVDirectorySheet::create();
  ASSERT_TRUE(sheet);
  // Finds a control in the sheet's content view by identifier. dynamic_cast gives null if that
  // view is not an NSControl.
  auto field = [&](const char* id) {
    return dynamic_cast<NSControl*>(sheet->window()->contentView()->viewWithIdentifier(id));
  };
  field("server")->setStringValue(kServer);
  field("bindName")->setStringValue(kBindDN);
  field("password")->setStringValue("typed-in-the-sheet");
  sheet->save(nullptr);
  // The sheet is expected to report an empty answer after this save.
  EXPECT_EQ(sheet->answer(), "");
  EXPECT_EQ(MRVDirectoryPasswordFromSecretStore(kServer, kBindDN), "typed-in-the-sheet");
  EXPECT_EQ(d.stringForKey(kMRVDirectoryBindPasswordKey).value_or(""), "");
  EXPECT_EQ(MRVDirectoryConfiguration(MRVSettings()).bindPassword, "typed-in-the-sheet");
  // The keyring outlives each test, so the entry is removed here to keep it out of later tests.
  MRVRemoveDirectoryPassword(kServer, kBindDN);
}

}  // namespace
