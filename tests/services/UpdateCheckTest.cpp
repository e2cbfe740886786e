// The update hand-off against a real temporary home: where the manager and its tool are found
// (desktop entries of a private desktop, the applications folder), the action file's exact
// content and place, the folder's failures with their log lines, and the missing-manager alert
// answered by its title.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "PrivateDesktop.h"
#include "TestEnvironment.h"
#include "appkit/NSWorkspace.h"
#include "appkit/WindowToolkit.h"
#include "foundation/NSFileManager.h"
#include "foundation/NSLog.h"
#include "foundation/NSUserDefaults.h"
#include "foundation/RunLoop.h"
#include "services/MRVPluginDelegate+Update.h"
#include "services/MRVPluginDelegate.h"

namespace fs = std::filesystem;

namespace {

// Identifiers under which desktop entries are installed or removed; both use the maker prefix from
// the plugin's header.
const std::string kToolId = std::string(kMRVPluginToolMakerPrefix) + "MailPluginTool";
const std::string kManagerId = std::string(kMRVPluginToolMakerPrefix) + "MailPluginManager";
// Log lines are compared as whole vectors of exact text, so an extra or reworded line fails.
const std::string kNotFound = "ERROR in MPTLaunchCommandForBundle() Macro: MailPluginTool application wasn't found anywhere";
const std::string kCannotCreate =
    "Unable to create the action file, since the required folder doesn't exist and I can't create it";
const std::string kCannotWrite = "Unable to write the contents of the action file";
// alertsShown counts exact matches of this title, and answers are queued under it.
const std::string kAlertTitle =
    "The Plugin \u2018Mirovia\u2019 is trying to update, however the \u2018Mail Plugin Manager\u2019 app is "
    "missing.\n\nIt is required by 'Mirovia' to look for updates.\n";

class UpdateCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    usePrivateDesktop();
    NSRunLoop::setMainThreadToCurrent();
    // Entries left by another test are removed, so discovery starts with nothing registered.
    ASSERT_TRUE(removeDesktopEntry(kToolId));
    ASSERT_TRUE(removeDesktopEntry(kManagerId));
    applications_ = fs::path(home_.path()) / "Applications";
    fs::create_directories(applications_);
    // The platform's applications folder is pointed into the temporary home, so only folders made
    // by installManagerFolder are found there.
    defaults().setObject(PlistValue(applications_.string()), kPlatformLocalApplicationsFolderKey);
    // Mail is made here because the check creates MPT but never its parent, as the folder test
    // shows.
    fs::create_directories(mail());
    bundle_ = NSBundle::bundleWithPath(MRV_BUNDLE_PATH);
    ASSERT_TRUE(bundle_);
    windowtoolkit::started();  // whether there is a display is said once, before the lines we read
    log_.clear();
  }
  void TearDown() override {
    dialogs::takeDialogAnswer(kAlertTitle);  // an answer no alert took must not reach the next test
  }

  static NSUserDefaults& defaults() { return NSUserDefaults::standardUserDefaults(); }
  fs::path mail() const { return fs::path(home_.path()) / "Library" / "Mail"; }
  fs::path folder() const { return mail() / "MPT"; }

  std::vector<fs::path> actionFiles() const {
    std::vector<fs::path> files;
    std::error_code ec;
    // The error_code overload turns a missing or unreadable folder into an empty list instead of
    // an exception.
    for (fs::directory_iterator it(folder(), ec), end; !ec && it != end; it.increment(ec)) files.push_back(it->path());
    return files;
  }

  void installManagerFolder(bool withTool) {
    // Empty directories in the manager's Contents/Resources are enough; the tool is looked for as
    // MailPluginTool.app there.
    fs::path resources = applications_ / "Mail Plugin Manager.app" / "Contents" / "Resources";
    fs::create_directories(resources);
    if (withTool) fs::create_directories(resources / "MailPluginTool.app");
  }

  // Runs the check and then everything it queued on the main queue.
  void check(const std::shared_ptr<NSBundle>& bundle) {
    MRVCheckForUpdateOfBundle(bundle);
    bool drained = false;
    // The marker is queued after whatever the check queued, so once it ran the earlier blocks ran
    // too; a false from pumpMainUntil fails the test.
    dispatch_async_main([&] { drained = true; });
    ASSERT_TRUE(pumpMainUntil([&] { return drained; }));
  }
  void check() { check(bundle_); }

  std::size_t alertsShown() const {
    std::size_t n = 0;
    // Each match adds 1 through the bool-to-size conversion.
    for (const std::string& title : dialogs::shownDialogTitles()) n += title == kAlertTitle;
    return n;
  }

  ScopedTempHome home_;
  LogCapture log_;
  fs::path applications_;
  std::shared_ptr<NSBundle> bundle_;
};

TEST_F(UpdateCheckTest, TheToolIsFoundByIdentifierOrInsideTheManagerElseTheUserIsTold) {
  struct Case {
    const char* name;
    bool toolEntry, managerEntry, managerFolder, toolInManager;
    bool written;
  };
  // A file is written only for a registered tool or a tool inside the manager folder; a registered
  // manager alone is not enough.
  const Case cases[] = {
      {"tool registered, no manager", true, false, false, false, true},
      {"manager folder with the tool inside", false, false, true, true, true},
      {"manager folder without the tool", false, false, true, false, false},
      {"only the manager registered (an entry holds no tool)", false, true, false, false, false},
      {"nothing installed", false, false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.toolEntry ? installDesktopEntry(kToolId) : removeDesktopEntry(kToolId));
    ASSERT_TRUE(c.managerEntry ? installDesktopEntry(kManagerId) : removeDesktopEntry(kManagerId));
    // Applications and MPT are reset each case so an earlier case's folder or file is not counted.
    fs::remove_all(applications_ / "Mail Plugin Manager.app");
    if (c.managerFolder) installManagerFolder(c.toolInManager);
    fs::remove_all(folder());
    log_.clear();
    const std::size_t shownBefore = alertsShown();
    // Cancel dismisses the alert without opening a page; the answer is taken back at the end of
    // the case when no alert used it.
    dialogs::answerDialog(kAlertTitle, {"Cancel", false, ""});

    check();

    EXPECT_EQ(actionFiles().size(), c.written ? 1u : 0u);
    EXPECT_EQ(log_.lines(), c.written ? std::vector<std::string>{} : std::vector<std::string>{kNotFound});
    EXPECT_EQ(alertsShown(), shownBefore + (c.written ? 0 : 1));
    dialogs::takeDialogAnswer(kAlertTitle);
  }
}

TEST_F(UpdateCheckTest, TheActionFileHoldsExactlyTheThreeKeysWithTheRealBundlePath) {
  ASSERT_TRUE(installDesktopEntry(kToolId));
  // The host may reach the bundle through a link and relative parts; the file names it plainly.
  fs::path links = fs::path(home_.path()) / "links";
  fs::create_directories(links);
  // The bundle is reached through a symlink and a ".." step; the file must still name the
  // canonical path.
  fs::create_directory_symlink(MRV_BUNDLE_PATH, links / "Mirovia.mailbundle");
  auto linked = NSBundle::bundleWithPath((links / ".." / "links" / "Mirovia.mailbundle").string());
  ASSERT_TRUE(linked);
  const std::string real = fs::canonical(MRV_BUNDLE_PATH).string();

  struct Case {
    const char* name;
    std::optional<bool> beta;
    const char* expected;
  };
  // The beta value is written as the string "0" or "1", and an absent setting gives "0" like off.
  const Case cases[] = {{"absent", std::nullopt, "0"}, {"on", true, "1"}, {"off", false, "0"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder());
    if (c.beta) defaults().setBool(*c.beta, kMRVDownloadBetaUpdatesKey);
    else defaults().removeObjectForKey(kMRVDownloadBetaUpdatesKey);

    check(linked);

    std::vector<fs::path> files = actionFiles();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].extension(), ".mtperform");
    std::ifstream in(files[0]);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    // The prefix check tells an XML list from a binary one, which the content comparison alone
    // would accept.
    EXPECT_EQ(text.rfind("<?xml", 0), 0u) << "an XML property list";
    std::optional<PlistValue> content = PlistFromFile(files[0].string());
    ASSERT_TRUE(content);
    const PlistDict expected{{"action", PlistValue("-update")},
                             {"plugin-path", PlistValue(real)},
                             {"-sparkle-value", PlistValue(PlistDict{{"beta", PlistValue(c.expected)}})}};
    EXPECT_EQ(*content, PlistValue(expected));
  }
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(UpdateCheckTest, EveryCheckLeavesAFileOfItsOwn) {
  ASSERT_TRUE(installDesktopEntry(kToolId));
  check();
  check();
  std::vector<fs::path> files = actionFiles();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_NE(files[0].filename(), files[1].filename());
  // Names are upper-case 8-4-4-4-12 hex groups plus the extension, and the two checks gave
  // different names.
  const std::regex name("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\\.mtperform");
  for (const fs::path& file : files) EXPECT_TRUE(std::regex_match(file.filename().string(), name)) << file;
}

TEST_F(UpdateCheckTest, AFolderThatCannotBeMadeOrWrittenEndsQuietlyWithItsLogLine) {
  ASSERT_TRUE(installDesktopEntry(kToolId));
  struct Case {
    const char* name;
    std::function<void(const fs::path& mail, const fs::path& folder)> prepare;
    bool written;
    std::vector<std::string> log;
  };
  const std::vector<Case> cases = {
      {"folder absent, Mail there: made", [](const fs::path&, const fs::path&) {}, true, {}},
      {"a file where the folder belongs",
       [](const fs::path&, const fs::path& folder) { std::ofstream(folder) << "not a folder"; }, false, {kCannotCreate}},
      {"a dangling link where the folder belongs",
       [](const fs::path& mail, const fs::path& folder) { fs::create_directory_symlink(mail / "gone", folder); }, false,
       {kCannotCreate}},
      {"a folder nobody may write into",
       [](const fs::path&, const fs::path& folder) {
         // The superuser writes through modes, but not into /proc.
         if (geteuid() == 0) {
           fs::create_directory_symlink("/proc/self", folder);
         } else {
           fs::create_directory(folder);
           // Read and execute without write: listing works for actionFiles, but creating a file
           // inside fails.
           fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
         }
       },
       false, {kCannotWrite}},
      // Kept last: the check after the loop looks at what it left.
      {"Mail absent: no parents are made", [](const fs::path& mail, const fs::path&) { fs::remove_all(mail); }, false,
       {kCannotCreate}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(mail());
    fs::create_directories(mail());
    c.prepare(mail(), folder());
    log_.clear();

    check();

    EXPECT_EQ(log_.lines(), c.log);
    std::size_t written = 0;
    for (const fs::path& file : actionFiles()) written += file.extension() == ".mtperform";
    EXPECT_EQ(written, c.written ? 1u : 0u);
    // Write permission is restored so the next case can remove the folder; symlink_status avoids
    // following the /proc link.
    if (fs::is_directory(fs::symlink_status(folder()))) fs::permissions(folder(), fs::perms::owner_all);
  }
  EXPECT_FALSE(fs::exists(mail())) << "the folder's parent is never made";
}

TEST_F(UpdateCheckTest, TheServicesObjectHandsOffThePluginsOwnBundle) {
  ASSERT_TRUE(installDesktopEntry(kToolId));
  MRVPluginDelegate delegate;
  // No main-queue draining follows, so the file is expected to exist once checkForUpdate returns.
  delegate.checkForUpdate();
  std::vector<fs::path> files = actionFiles();
  ASSERT_EQ(files.size(), 1u);
  std::optional<PlistValue> content = PlistFromFile(files[0].string());
  ASSERT_TRUE(content && content->get<PlistDict>());
  EXPECT_EQ(content->get<PlistDict>()->at("plugin-path"), PlistValue(fs::canonical(MRV_BUNDLE_PATH).string()));
}

TEST_F(UpdateCheckTest, WithoutABundleOnlyTheFirstLogLineIsWritten) {
  ASSERT_TRUE(installDesktopEntry(kToolId));
  // A null bundle stops before the tool search: only its own log line, and neither kNotFound nor a
  // file.
  check(nullptr);
  EXPECT_EQ(log_.lines(), std::vector<std::string>{"ERROR in MPTLaunchCommandForBundle() Macro: Cannot pass a nil bundle"});
  EXPECT_TRUE(actionFiles().empty());
}

TEST_F(UpdateCheckTest, TheMissingManagerAlertOffersTheDownloadAndCanBeSilencedForGood) {
  // The page is only compared with the workspace's record of opened URLs.
  const std::string page = "http://127.0.0.1:9/mail-plugin-manager";
  defaults().setObject(PlistValue(page), kMRVPluginManagerDownloadURLKey);
  struct Case {
    const char* button;
    bool tick;
    bool opens, silenced;
  };
  const Case cases[] = {
      {"Download", false, true, false},
      {"Cancel", false, false, false},
      {"Download", true, true, true},
      {"Cancel", true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.button) + (c.tick ? " with the box ticked" : ""));
    defaults().removeObjectForKey(kMRVSuppressMissingManagerAlertKey);
    const std::size_t opened = NSWorkspace::sharedWorkspace().openedURLs().size();
    const std::size_t shown = alertsShown();
    dialogs::answerDialog(kAlertTitle, {c.button, c.tick, ""});

    // Called without check() so the alert can be seen to arrive later from the main queue rather
    // than during the call.
    MRVCheckForUpdateOfBundle(bundle_);
    EXPECT_EQ(alertsShown(), shown) << "not inside the timer's call";
    ASSERT_TRUE(pumpMainUntil([&] { return alertsShown() == shown + 1; }));

    std::vector<std::string> urls = NSWorkspace::sharedWorkspace().openedURLs();
    EXPECT_EQ(urls.size(), opened + (c.opens ? 1 : 0));
    if (c.opens) {
      EXPECT_EQ(urls.back(), page);
    }
    // Suppression follows the box, whichever button was pressed.
    EXPECT_EQ(defaults().boolForKey(kMRVSuppressMissingManagerAlertKey), c.silenced);

    // The next start: told again unless silenced; the log line is written either way.
    log_.clear();
    dialogs::answerDialog(kAlertTitle, {"Cancel", false, ""});
    check();
    // Without suppression the count grows by a second alert; the log line and the absence of a
    // file hold either way.
    EXPECT_EQ(alertsShown(), shown + (c.silenced ? 1 : 2));
    EXPECT_EQ(log_.lines(), std::vector<std::string>{kNotFound});
    EXPECT_TRUE(actionFiles().empty());
    dialogs::takeDialogAnswer(kAlertTitle);
  }
}

TEST_F(UpdateCheckTest, TheMissingManagerAlertNamesTheBundleAndOffersTwoButtons) {
  // Built from the bundle without being shown, so its texts and buttons can be read directly.
  std::shared_ptr<NSAlert> alert = MRVMissingManagerAlert(*bundle_);
  EXPECT_EQ(alert->messageText(), kAlertTitle);
  EXPECT_EQ(alert->informativeText(),
            "Click \u2018Download\u2019 to download the latest version, then put it into your Applications folder.");
  EXPECT_EQ(alert->buttonTitles(), (std::vector<std::string>{"Download", "Cancel"}));
  EXPECT_TRUE(alert->showsSuppressionButton());
}

}  // namespace
