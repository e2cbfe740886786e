// mailhost as a screen reader meets it: the real program in a child process with the desktop's
// accessibility bus, read and operated through AT-SPI from this process. Every control, list
// row and pane control has a name and a role, and a client that keeps reading the tree while
// dialogs open and close cannot bring the program down.
#include <atspi/atspi.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "MailhostProcess.h"
#include "TestEnvironment.h"
#include "foundation/RunLoop.h"

namespace fs = std::filesystem;

namespace {

struct Node {
  std::string role;
  std::string name;
  AtspiAccessible* object;  // owned by the tree read (Tree)
};

// One reading of an application's whole tree, as a screen reader walks it.
class Tree {
 public:
  explicit Tree(AtspiAccessible* root) { walk(root, 0); }
  ~Tree() {
    for (auto& n : nodes_) g_object_unref(n.object);
  }
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;
  const std::vector<Node>& nodes() const { return nodes_; }
  const Node* find(const std::string& role, const std::string& name) const {
    for (const auto& n : nodes_)
      if (n.role == role && n.name == name) return &n;
    return nullptr;
  }
  bool hasNameStartingWith(const std::string& role, const std::string& prefix) const {
    return std::any_of(nodes_.begin(), nodes_.end(),
                       [&](const Node& n) { return n.role == role && n.name.rfind(prefix, 0) == 0; });
  }

 private:
  void walk(AtspiAccessible* a, int depth) {
    if (!a || depth > 60) return;
    GError* error = nullptr;
    char* role = atspi_accessible_get_role_name(a, &error);
    g_clear_error(&error);
    char* name = atspi_accessible_get_name(a, &error);
    g_clear_error(&error);
    nodes_.push_back({role ? role : "", name ? name : "", GTK_OBJECT_REF(a)});
    g_free(role);
    g_free(name);
    gint count = atspi_accessible_get_child_count(a, &error);
    g_clear_error(&error);
    for (gint i = 0; i < count; ++i) {
      AtspiAccessible* child = atspi_accessible_get_child_at_index(a, i, &error);
      g_clear_error(&error);
      walk(child, depth + 1);
      if (child) g_object_unref(child);
    }
  }
  static AtspiAccessible* GTK_OBJECT_REF(AtspiAccessible* a) { return ATSPI_ACCESSIBLE(g_object_ref(a)); }
  std::vector<Node> nodes_;
};

// The application named `name` on the accessibility bus, or null.
AtspiAccessible* findApplication(const std::string& name) {
  AtspiAccessible* desktop = atspi_get_desktop(0);
  AtspiAccessible* found = nullptr;
  GError* error = nullptr;
  gint count = atspi_accessible_get_child_count(desktop, &error);
  g_clear_error(&error);
  for (gint i = 0; i < count && !found; ++i) {
    AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, &error);
    g_clear_error(&error);
    if (!app) continue;
    char* appName = atspi_accessible_get_name(app, &error);
    g_clear_error(&error);
    if (appName && name == appName) found = app;
    else g_object_unref(app);
    g_free(appName);
  }
  g_object_unref(desktop);
  return found;
}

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
    for (const char* key : {"MRVGravatarURL", "MRVAvatarsIoURL", "MRVFlickrAPIURL", "MRVFlickrWebURL",
                            "MRVGoogleProfilesURL", "MRVGooglePlusURL", "MRVFacebookURL", "MRVFacebookGraphURL"}) {
      ASSERT_EQ(runMailhost({"defaults", "write", key, "-string", "http://127.0.0.1:9"}, {{"HOME", home_.path()}}).exitCode, 0);
    }
    ASSERT_EQ(runMailhost({"defaults", "write", "MRVUseCompany", "-bool", "NO"}, {{"HOME", home_.path()}}).exitCode, 0);
  }
  ScopedTempHome home_;
};

TEST_F(Accessibility, AScreenReaderReadsTheWindowsAndAnswersTheFirstStartWithoutHarm) {
  const std::string program = MRV_MAILHOST_PATH;
  const std::string inbox = std::string(MRV_SOURCE_DIR) + "/examples/inbox.mbox";
  std::vector<gchar*> argv = {const_cast<gchar*>(program.c_str()), const_cast<gchar*>("gui"),
                              const_cast<gchar*>(inbox.c_str()), const_cast<gchar*>("--timeout"),
                              const_cast<gchar*>("60"), nullptr};
  gchar** envp = g_environ_setenv(g_get_environ(), "HOME", home_.path().c_str(), TRUE);
  // The window tests switch accessibility off for speed; this program has it, as on a desktop.
  envp = g_environ_unsetenv(envp, "GTK_A11Y");
  envp = g_environ_unsetenv(envp, "NO_AT_BRIDGE");
  envp = g_environ_unsetenv(envp, "MAILHOST_ANSWER_DIALOGS");
  GPid pid = 0;
  ASSERT_TRUE(g_spawn_async(nullptr, argv.data(), envp, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, &pid, nullptr));
  g_strfreev(envp);
  auto alive = [&] { return waitpid(pid, nullptr, WNOHANG) == 0; };

  AtspiAccessible* app = nullptr;
  ASSERT_TRUE(NSRunLoop::runUntil([&] { return (app = findApplication("mailhost")) != nullptr || !alive(); }, 20));
  ASSERT_NE(app, nullptr);
  // Reads the tree until `holds` answers true of one reading (every turn is a full reading).
  auto readUntil = [&](const std::function<bool(const Tree&)>& holds) {
    return NSRunLoop::runUntil([&] { return !alive() || holds(Tree(app)); }, 20) && alive();
  };

  // The mail window: the list and its rows, the search field, the address field.
  EXPECT_TRUE(readUntil([](const Tree& t) { return t.hasNameStartingWith("list item", "Femi Bello") ||
                                                    t.hasNameStartingWith("panel", "Femi Bello"); }));
  {
    Tree t(app);
    std::vector<std::string> missing;
    for (const auto& [role, name] : std::vector<std::pair<std::string, std::string>>{
             {"list", "Messages"}, {"entry", "Search messages"}, {"text", "To"}}) {
      if (!t.find(role, name)) missing.push_back(role + " \"" + name + "\"");
    }
    std::string seen;
    for (const auto& n : t.nodes()) seen += n.role + ":" + n.name + "\n";
    EXPECT_TRUE(missing.empty()) << "missing: " << ::testing::PrintToString(missing) << "\nthe tree:\n" << seen;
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
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  g_spawn_close_pid(pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "status " << status;
  g_object_unref(app);
}

}  // namespace
