// mailhost as a screen reader meets it: the real program in a child process with the desktop's
// accessibility bus, read and operated through AT-SPI from this process. Every control, list
// row (with where its picture came from) and pane control has a name and a role, and clients
// that keep reading the tree while dialogs open and close (this one between its presses, a
// second one in a tight loop of its own all along) cannot bring the program down.
#include <atspi/atspi.h>
#include <gtest/gtest.h>
#include <glib/gstdio.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "AccessibleTree.h"
#include "MailhostProcess.h"
#include "RecordingServer.h"
#include "TestEnvironment.h"
#include "foundation/RunLoop.h"

namespace fs = std::filesystem;

namespace {

using screenreader::findApplication;
using screenreader::Node;
using screenreader::Tree;

// Presses a button the way a screen reader user does: its first action.
bool press(const Node& button) {
  AtspiAction* action = atspi_accessible_get_action_iface(button.object);
  if (!action) return false;
  GError* error = nullptr;
  bool done = atspi_action_do_action(action, 0, &error);
  g_clear_error(&error);
  g_object_unref(action);
  return done;
}

class Accessibility : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(atspi_init() >= 0, true);
    for (const char* key : {"MRVAvatarsIoURL", "MRVFlickrAPIURL", "MRVFlickrWebURL", "MRVGoogleProfilesURL",
                            "MRVGooglePlusURL", "MRVFacebookURL", "MRVFacebookGraphURL"}) {
      ASSERT_EQ(runMailhost({"defaults", "write", key, "-string", "http://127.0.0.1:9"}, {{"HOME", home_.path()}}).exitCode, 0);
    }
    ASSERT_EQ(runMailhost({"defaults", "write", "MRVUseCompany", "-bool", "NO"}, {{"HOME", home_.path()}}).exitCode, 0);
    // Gravatar has a picture for everyone, so every row says where its picture came from.
    gchar* png = nullptr;
    gsize size = 0;
    ASSERT_TRUE(g_file_get_contents((std::string(MRV_SOURCE_DIR) + "/tests/fixtures/images/pattern.png").c_str(), &png,
                                    &size, nullptr));
    const std::string picture(png, size);
    g_free(png);
    gravatar_.on("GET", "/avatar/.*", [picture](const httplib::Request&, httplib::Response& res) {
      res.set_content(picture, "image/png");
    });
    ASSERT_EQ(runMailhost({"defaults", "write", "MRVGravatarURL", "-string", gravatar_.baseURL()}, {{"HOME", home_.path()}})
                  .exitCode,
              0);
  }
  ScopedTempHome home_;
  RecordingServer gravatar_;
};

// Starts a program with `argv`, its standard output read back by stopAndRead.
struct Child {
  GPid pid = 0;
  int out = -1;
  bool start(std::vector<gchar*> argv, gchar** envp) {
    argv.push_back(nullptr);
    return g_spawn_async_with_pipes(nullptr, argv.data(), envp, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, &pid,
                                    nullptr, &out, nullptr, nullptr);
  }
  // SIGTERM, then everything it wrote.
  std::string stopAndRead() {
    kill(pid, SIGTERM);
    std::string text;
    char buffer[256];
    for (ssize_t n; (n = read(out, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    waitpid(pid, nullptr, 0);
    g_spawn_close_pid(pid);
    close(out);
    return text;
  }
};

TEST_F(Accessibility, AScreenReaderReadsTheWindowsAndAnswersTheFirstStartWithoutHarm) {
  const std::string program = MRV_MAILHOST_PATH;
  const std::string inbox = std::string(MRV_SOURCE_DIR) + "/examples/inbox.mbox";
  std::vector<gchar*> argv = {const_cast<gchar*>(program.c_str()), const_cast<gchar*>("gui"),
                              const_cast<gchar*>(inbox.c_str()), const_cast<gchar*>("--timeout"),
                              const_cast<gchar*>("120"), nullptr};
  gchar** envp = g_environ_setenv(g_get_environ(), "HOME", home_.path().c_str(), TRUE);
  // The window tests switch accessibility off for speed; this program has it, as on a desktop.
  envp = g_environ_unsetenv(envp, "GTK_A11Y");
  envp = g_environ_unsetenv(envp, "NO_AT_BRIDGE");
  envp = g_environ_unsetenv(envp, "MAILHOST_ANSWER_DIALOGS");
  GPid pid = 0;
  ASSERT_TRUE(g_spawn_async(nullptr, argv.data(), envp, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, &pid, nullptr));
  g_strfreev(envp);
  auto alive = [&] { return waitpid(pid, nullptr, WNOHANG) == 0; };

  // The second reader reads from the program's first moment to the end of the test.
  const std::string readerPath = MRV_SCREEN_READER_LOOP_PATH;
  Child reader;
  ASSERT_TRUE(reader.start({const_cast<gchar*>(readerPath.c_str()), const_cast<gchar*>("mailhost")}, nullptr));

  AtspiAccessible* app = nullptr;
  ASSERT_TRUE(NSRunLoop::runUntil([&] { return (app = findApplication("mailhost")) != nullptr || !alive(); }, 20));
  ASSERT_NE(app, nullptr);
  // Reads the tree until `holds` answers true of one reading (every turn is a full reading).
  auto readUntil = [&](const std::function<bool(const Tree&)>& holds) {
    return NSRunLoop::runUntil([&] { return !alive() || holds(Tree(app)); }, 20) && alive();
  };

  // The mail window: the list and its rows, the search field, the address field. A row says
  // sender, subject, date and where its picture came from, once the picture is there.
  const std::string femi = "Femi Bello <femi.bello@example.com>, ";
  auto femiRow = [&](const Tree& t) {
    const Node* row = t.findStartingWith(femi);
    return row && (row->role == "list item" || row->role == "panel") ? row : nullptr;
  };
  EXPECT_TRUE(readUntil([&](const Tree& t) {
    const Node* row = femiRow(t);
    return row && row->name.ends_with(", picture from Gravatar");
  }));
  {
    Tree t(app);
    std::vector<std::string> missing;
    for (const auto& [role, name] : std::vector<std::pair<std::string, std::string>>{
             {"list", "Messages"}, {"entry", "Search messages"}, {"text", "To"}}) {
      if (!t.find(role, name)) missing.push_back(role + " \"" + name + "\"");
    }
    EXPECT_TRUE(missing.empty()) << "missing: " << ::testing::PrintToString(missing) << "\nthe tree:\n" << t.text();
    const Node* row = femiRow(t);
    ASSERT_NE(row, nullptr) << t.text();
    // Subject and date between the sender and the picture's source.
    EXPECT_TRUE(std::regex_match(row->name, std::regex("Femi Bello <femi\\.bello@example\\.com>, .+, "
                                                       "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d, picture from Gravatar")))
        << row->name;
  }

  // The welcome comes up; "Yes" opens the plug-in's pane, whose controls are named too.
  const Node* yes = nullptr;
  std::unique_ptr<Tree> reading;
  ASSERT_TRUE(NSRunLoop::runUntil([&] {
    reading = std::make_unique<Tree>(app);
    yes = reading->find("push button", "Yes");
    return yes != nullptr || !alive();
  }, 20));
  ASSERT_NE(yes, nullptr);
  EXPECT_TRUE(press(*yes));
  // On a slow machine the missing-manager alert of the first start may come first: a person
  // answers it, and what it held back follows.
  auto cancelUpdateAlert = [&](const Tree& t) {
    if (t.find("push button", "Download"))
      if (const Node* cancel = t.find("push button", "Cancel")) press(*cancel);
  };
  EXPECT_TRUE(readUntil([&](const Tree& t) {
    if (t.find("check box", "Use company logos")) return true;
    cancelUpdateAlert(t);
    return false;
  }));

  // The newsletter window follows; "No Thanks" hides it while the tree is being read.
  const Node* noThanks = nullptr;
  ASSERT_TRUE(NSRunLoop::runUntil([&] {
    reading = std::make_unique<Tree>(app);
    noThanks = reading->find("push button", "No Thanks");
    if (!noThanks) cancelUpdateAlert(*reading);
    return noThanks != nullptr || !alive();
  }, 20));
  ASSERT_NE(noThanks, nullptr);
  EXPECT_TRUE(press(*noThanks));
  int readings = 0;
  EXPECT_TRUE(readUntil([&](const Tree& t) { return !t.find("push button", "No Thanks") && ++readings > 5; }));
  reading.reset();

  EXPECT_TRUE(alive()) << "mailhost ended while its tree was read";
  // The second reader really read along (how often depends on the machine), without harm.
  const std::string said = reader.stopAndRead();
  long loopReadings = 0;
  EXPECT_EQ(std::sscanf(said.c_str(), "readings %ld", &loopReadings), 1) << said;
  EXPECT_GT(loopReadings, 0) << said;
  EXPECT_TRUE(alive()) << "mailhost ended while its tree was read";
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  g_spawn_close_pid(pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "status " << status;
  g_object_unref(app);
}

}  // namespace
