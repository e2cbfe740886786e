// mailhost as a window: what the user sees in the message list, the message header and the
// address field (read back from the widget tree), that scrolling leaves every lookup to other
// threads, the host's preferences window kept in step with the settings both ways, and the
// real program's screenshots and single-instance hand-over.
#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>

#include "HostClasses.h"
#include "MailhostProcess.h"
#include "Mailbox.h"
#include "MessageList.h"
#include "TestEnvironment.h"
#include "ViewerWindow.h"
#include "appkit/NSControl.h"
#include "foundation/NSUserDefaults.h"
#include "foundation/RunLoop.h"
#include "gtkui/GtkRealizer.h"
#include "gtkui/GtkUI.h"
#include "host/MRVHostInterface.h"

using namespace mailhost;
namespace fs = std::filesystem;

namespace {

NSImageRef picture(unsigned red) {
  return imageWithPixels(100, 100, std::vector<std::uint32_t>(100 * 100, NSPremultipliedPixel(red, 10, 10, 255)));
}

std::vector<MailMessage> messages(std::size_t count) {
  std::vector<MailMessage> out;
  for (std::size_t i = 0; i < count; ++i)
    out.push_back(MailMessage{"sender" + std::to_string(i) + "@example.com", "Sender " + std::to_string(i),
                              "Subject " + std::to_string(i), 1741000000 + static_cast<std::int64_t>(i), ""});
  return out;
}

bool showsPicture(GtkWidget* image) { return gtk_image_get_storage_type(GTK_IMAGE(image)) == GTK_IMAGE_PAINTABLE; }

class GuiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(gtkui::start()) << "no display; run through tests/support/with-display";
    registerHostClasses();
    RTSetApplication(&app_);
  }
  void TearDown() override { RTSetApplication(nullptr); }

  ScopedTempHome home_;
  MailApplication app_;
};

TEST_F(GuiTest, ListHeaderAndAddressFieldShowThePicturesTheLookupsAnswer) {
  app_.addressManager().setCachedImage(picture(200), "sender0@example.com");
  app_.addressManager().setCachedImage(picture(100), "sender2@example.com");
  MessageViewer& viewer = app_.addViewer(messages(3));
  ViewerWindow window(app_, viewer, "Inbox");
  window.present();
  viewer.list().redrawAll();
  ASSERT_TRUE(NSRunLoop::runUntil([&] { return window.rowsWithPicture() == 2 && !viewer.list().isDrawing(); }, 10));
  gtkui::runUntilIdle(5);

  auto texts = gtkui::visibleTexts(window.listView());
  for (const char* t : {"Sender 0", "Subject 0", "Sender 2", "Subject 2"})
    EXPECT_NE(std::find(texts.begin(), texts.end(), t), texts.end()) << t;

  window.selectRow(2);
  ASSERT_TRUE(NSRunLoop::runUntil([&] { return !window.isLookingUp() && showsPicture(window.headerPicture()); }, 10));
  auto header = gtkui::visibleTexts(window.messageHeader());
  ASSERT_GE(header.size(), 2u);
  EXPECT_EQ(header[0], "Sender 2 <sender2@example.com>");
  EXPECT_EQ(header[1], "Subject 2");

  window.selectRow(1);  // no picture for this sender: the placeholder
  ASSERT_TRUE(NSRunLoop::runUntil([&] { return !window.isLookingUp(); }, 10));
  EXPECT_FALSE(showsPicture(window.headerPicture()));

  gtk_editable_set_text(GTK_EDITABLE(window.addressEntry()), "sender0@example.com");
  ASSERT_TRUE(NSRunLoop::runUntil([&] { return !window.isLookingUp() && showsPicture(window.addressPicture()); }, 10));
  gtk_editable_set_text(GTK_EDITABLE(window.addressEntry()), "nobody@example.com");
  ASSERT_TRUE(NSRunLoop::runUntil([&] { return !window.isLookingUp(); }, 10));
  EXPECT_FALSE(showsPicture(window.addressPicture()));
}

// Counts the host's five-argument lookups, and those that ran on the main thread.
std::atomic<int> gLookups{0};
std::atomic<int> gMainThreadLookups{0};
IMP gOriginalFull = nullptr;
NSImageRef countingFull(RTObject* self, SEL sel, const std::string& address, const std::string& name,
                        std::uint64_t size, bool selected, std::uint64_t* state) {
  ++gLookups;
  if (NSRunLoop::isMainThread()) ++gMainThreadLookups;
  return reinterpret_cast<MRVHost::ImpOf<MRVHost::ImageForMailAddressFull>>(gOriginalFull->fn)(self, sel, address, name,
                                                                                           size, selected, state);
}

TEST_F(GuiTest, ScrollingRunsNoLookupOnTheMainThread) {
  for (std::size_t i = 0; i < 2000; i += 3) app_.addressManager().setCachedImage(picture(150), "sender" + std::to_string(i) + "@example.com");
  RTClass* cls = objc_getClass(MRVHost::kAddressManagerClass);
  gOriginalFull = class_replaceMethod(cls, MRVHost::selImageForMailAddressFull(),
                                      imp_make(&countingFull), nullptr);
  MessageViewer& viewer = app_.addViewer(messages(2000));
  ViewerWindow window(app_, viewer, "Inbox");
  window.present();
  viewer.list().redrawAll();
  ASSERT_TRUE(NSRunLoop::runUntil([&] { return !viewer.list().isDrawing() && !NSRunLoop::hasPendingBlocks(); }, 20));
  gLookups = 0;
  gMainThreadLookups = 0;

  GtkAdjustment* adj = gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(window.scroller()));
  for (int page = 0; page < 20; ++page) {
    gtk_adjustment_set_value(adj, gtk_adjustment_get_value(adj) + gtk_adjustment_get_page_size(adj));
    gtkui::runUntilIdle(5);
  }
  // Pictures redrawn by the list while scrolling also stay off the main thread.
  viewer.list().redrawAll();
  gtk_adjustment_set_value(adj, 0);
  ASSERT_TRUE(NSRunLoop::runUntil([&] { return !viewer.list().isDrawing() && !NSRunLoop::hasPendingBlocks(); }, 20));
  gtkui::runUntilIdle(5);
  class_replaceMethod(cls, MRVHost::selImageForMailAddressFull(), gOriginalFull, nullptr);

  EXPECT_GT(gtk_adjustment_get_upper(adj), 20 * gtk_adjustment_get_page_size(adj)) << "the list is long enough to scroll";
  EXPECT_EQ(gLookups.load(), 2000);
  EXPECT_EQ(gMainThreadLookups.load(), 0);
  EXPECT_EQ(window.rowsWithPicture(), 667u);
}

std::vector<std::string> toolbarLabels(const NSWindow& window) {
  std::vector<std::string> labels;
  GtkWidget* outer = gtk_window_get_child(gtkui::gtkWindowFor(window));
  GtkWidget* toolbar = gtk_widget_get_first_child(outer);
  for (GtkWidget* b = gtk_widget_get_first_child(toolbar); b; b = gtk_widget_get_next_sibling(b)) {
    auto t = gtkui::visibleTexts(b);
    labels.push_back(t.empty() ? "" : t.front());
  }
  return labels;
}

int gWillBeDisplayed = 0;
void paneWillBeDisplayed(RTObject*, SEL) { ++gWillBeDisplayed; }
NSImageRef paneIcon(RTObject*, SEL, const std::string&) { return picture(30); }

// A plug-in's pane: a subclass of the host's pane base with its view in `_preferencesView`.
struct TestPane : RTObject {
  using RTObject::RTObject;
  NSViewRef _preferencesView;
};

TEST_F(GuiTest, PreferencesWindowShowsTheToolbarOfPanesAndAPluginPane) {
  PreferencesController& controller = PreferencesController::shared();
  RTObject* shared = msgSend<MRVHost::SharedPreferences>(objc_getClass(MRVHost::kPreferencesClass), MRVHost::selSharedPreferences());
  ASSERT_EQ(shared, &controller);

  RTClass* paneClass = objc_getClass("TestPane");
  TestPane pane(paneClass ? paneClass : objc_createClass(objc_getClass("NSPreferencesModule"), "TestPane"));
  if (!paneClass) {
    paneClass = object_getClass(&pane);
    class_addMethod(paneClass, prefs::selWillBeDisplayed(), &paneWillBeDisplayed);
    class_addMethod(paneClass, prefs::selImageForPreferenceNamed(), &paneIcon);
    class_addIvar<NSViewRef>(paneClass, "_preferencesView", RTIvarOffset(pane, &TestPane::_preferencesView), "@");
  }
  pane._preferencesView = std::make_shared<NSView>(NSMakeRect(0, 0, 400, 100));
  auto option = std::make_shared<NSButton>();
  option->setButtonType(NSSwitchButton);
  option->setTitle("Show badges");
  option->setFrame(NSMakeRect(20, 20, 200, 24));
  pane._preferencesView->addSubview(option);

  // Registered and inserted the way the plug-in's hook does it, through the runtime.
  msgSend<prefs::AddPreferenceNamed>(shared, RT_SEL("addPreferenceNamed:owner:"), std::string("Test"), &pane);
  RTObject* toolbar = msgSend<prefs::Toolbar>(controller._preferencesPanel, RT_SEL("toolbar"));
  auto items = msgSend<prefs::Items>(toolbar, RT_SEL("items"));
  msgSend<prefs::InsertItem>(toolbar, RT_SEL("insertItemWithItemIdentifier:atIndex:"), std::string("Test"),
                             static_cast<std::int64_t>(items.size()));

  gWillBeDisplayed = 0;
  msgSend<prefs::ShowPreferencesPanelForOwner>(shared, RT_SEL("showPreferencesPanelForOwner:"), &pane);
  ASSERT_NE(gtkui::gtkWindowFor(*controller.window), nullptr);
  EXPECT_EQ(gWillBeDisplayed, 1);
  auto labels = toolbarLabels(*controller.window);
  ASSERT_EQ(labels.size(), items.size() + 1);
  EXPECT_EQ(labels.front(), "General");
  EXPECT_EQ(labels.back(), "Test");
  // The plug-in's view is what the window shows.
  EXPECT_NE(gtkui::widgetForView(*option), nullptr);
  EXPECT_NE(gtkui::findButton(GTK_WIDGET(gtkui::gtkWindowFor(*controller.window)), "Show badges"), nullptr);

  // A click on a host pane's toolbar button shows that pane.
  GtkWidget* viewing = gtkui::findButton(GTK_WIDGET(gtkui::gtkWindowFor(*controller.window)), "Viewing");
  ASSERT_NE(viewing, nullptr);
  g_signal_emit_by_name(viewing, "clicked");
  EXPECT_EQ(controller.window->selectedPane(), "Viewing");
  EXPECT_EQ(controller.selectedOwner, nullptr);

  // Closing through the runtime (as the plug-in's close action does) takes the window off the
  // screen and keeps it for the next showing, at the pane it showed.
  msgSend<prefs::Close>(controller._preferencesPanel, RT_SEL("close"));
  EXPECT_FALSE(controller.window->isVisible());
  EXPECT_EQ(gtkui::gtkWindowFor(*controller.window), nullptr);
  msgSend<prefs::ShowPreferencesPanel>(shared, RT_SEL("showPreferencesPanel"));
  EXPECT_TRUE(controller.window->isVisible());
  ASSERT_NE(gtkui::gtkWindowFor(*controller.window), nullptr);
  EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(gtkui::gtkWindowFor(*controller.window))));
  EXPECT_NE(gtkui::findButton(GTK_WIDGET(gtkui::gtkWindowFor(*controller.window)), kShowContactPhotosLabel), nullptr);
  msgSend<prefs::Close>(controller._preferencesPanel, RT_SEL("close"));
  controller._preferenceModules.clear();
  controller.moduleNames.clear();
}

// The user's own addresses, as a person keeps them in the Accounts pane: typed and added, then
// removed again; the host's accounts follow, and nothing is listed that the user did not enter.
TEST_F(GuiTest, AccountsPaneAddsAndRemovesTheUsersAddresses) {
  PreferencesController& controller = PreferencesController::shared();
  msgSend<MRVHost::ShowPreferencesPanel>(&app_, MRVHost::selShowPreferencesPanel(), nullptr);
  ASSERT_TRUE(controller.window->showPane(kAccountsPaneName));
  auto window = [&] { return GTK_WIDGET(gtkui::gtkWindowFor(*controller.window)); };
  auto accounts = [&] {
    std::vector<std::string> out;
    for (RTObject* a : msgSend<MRVHost::Accounts>(&app_, MRVHost::selAccounts()))
      if (auto e = msgSend<MRVHost::FirstEmailAddress>(a, MRVHost::selFirstEmailAddress())) out.push_back(*e);
    return out;
  };
  auto entry = [&] {
    auto find = [](auto&& self, GtkWidget* w) -> GtkWidget* {
      if (GTK_IS_ENTRY(w) && gtk_widget_get_visible(w)) return w;
      for (GtkWidget* c = gtk_widget_get_first_child(w); c; c = gtk_widget_get_next_sibling(c))
        if (GtkWidget* found = self(self, c)) return found;
      return nullptr;
    };
    return find(find, window());
  };
  EXPECT_TRUE(accounts().empty());
  EXPECT_EQ(gtkui::findButton(window(), "Remove"), nullptr);

  for (const char* typed : {"not an address", "  me@example.net ", "me@example.net", "work@example.com"}) {
    GtkWidget* field = entry();
    ASSERT_NE(field, nullptr);
    gtk_editable_set_text(GTK_EDITABLE(field), typed);
    g_signal_emit_by_name(field, "activate");  // Return in the field, as the Add button does
    NSRunLoop::runUntil([] { return !NSRunLoop::hasPendingBlocks(); }, 5);
  }
  EXPECT_EQ(accounts(), (std::vector<std::string>{"me@example.net", "work@example.com"}));
  // The pane lists them (its texts are drawn by their cells; the model says what they show).
  std::vector<std::string> listed;
  for (const auto& v : controller.window->contentView()->subviews())
    if (auto* text = dynamic_cast<NSTextField*>(v.get()); text && !text->isEditable()) listed.push_back(text->stringValue());
  EXPECT_NE(std::find(listed.begin(), listed.end(), "work@example.com"), listed.end());

  GtkWidget* remove = gtkui::findButton(window(), "Remove");
  ASSERT_NE(remove, nullptr);
  g_signal_emit_by_name(remove, "clicked");
  NSRunLoop::runUntil([] { return !NSRunLoop::hasPendingBlocks(); }, 5);
  EXPECT_EQ(accounts(), (std::vector<std::string>{"work@example.com"}));
  msgSend<prefs::Close>(controller._preferencesPanel, RT_SEL("close"));
}

TEST_F(GuiTest, ContactPhotosOptionAndSettingFollowEachOther) {
  auto& defaults = NSUserDefaults::standardUserDefaults();
  defaults.setBool(true, kShowContactPhotosKey);
  MessageViewer& viewer = app_.addViewer(messages(2));
  PreferencesController& controller = PreferencesController::shared();
  msgSend<MRVHost::ShowPreferencesPanel>(&app_, MRVHost::selShowPreferencesPanel(), nullptr);
  ASSERT_TRUE(controller.window->showPane(kViewingPaneName));
  GtkWidget* check = gtkui::findButton(GTK_WIDGET(gtkui::gtkWindowFor(*controller.window)), kShowContactPhotosLabel);
  ASSERT_NE(check, nullptr);
  EXPECT_TRUE(gtk_check_button_get_active(GTK_CHECK_BUTTON(check)));

  // A click: the setting changes and the host's lists redraw.
  int drawsBefore = viewer.list().rows()[0].draws;
  gtk_widget_activate(check);
  EXPECT_FALSE(defaults.boolForKey(kShowContactPhotosKey));
  ASSERT_TRUE(NSRunLoop::runUntil([&] { return viewer.list().rows()[0].draws > drawsBefore; }, 10));

  // Changed elsewhere: the check box follows.
  defaults.setBool(true, kShowContactPhotosKey);
  EXPECT_TRUE(NSRunLoop::runUntil([&] { return gtk_check_button_get_active(GTK_CHECK_BUTTON(check)); }, 10));
  msgSend<prefs::Close>(controller._preferencesPanel, RT_SEL("close"));
}

// ---- the real program ----

class GuiProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(fs::path(home_.path()) / ".local/share");
    fs::copy(fs::path(MRV_SOURCE_DIR) / "examples" / "contacts", fs::path(home_.path()) / ".local/share/contacts",
             fs::copy_options::recursive);
    // The example people live in the contacts only; every web source is pointed at nothing.
    for (const char* key : {"MRVGravatarURL", "MRVAvatarsIoURL", "MRVFlickrAPIURL", "MRVFlickrWebURL",
                            "MRVGoogleProfilesURL", "MRVGooglePlusURL", "MRVFacebookURL", "MRVFacebookGraphURL"}) {
      ASSERT_EQ(run({"defaults", "write", key, "-string", "http://127.0.0.1:9"}).exitCode, 0);
    }
    ASSERT_EQ(run({"defaults", "write", "MRVUseCompany", "-bool", "NO"}).exitCode, 0);
  }
  // A fresh home gets the plug-in's welcome dialog 2.5 s after start; it is answered at once.
  MailhostRun run(std::vector<std::string> args) {
    return runMailhost(args, {{"HOME", home_.path()}, {"MAILHOST_ANSWER_DIALOGS", kAnswerWelcome}});
  }

  static constexpr const char* kAnswerWelcome = "Welcome to Mirovia=Not now";

  ScopedTempHome home_;
  std::string inbox_ = std::string(MRV_SOURCE_DIR) + "/examples/inbox.mbox";
};

TEST_F(GuiProgram, ScreenshotsShowTheSettledWindows) {
  fs::path shot = fs::path(home_.path()) / "inbox.png";
  fs::path prefs = fs::path(home_.path()) / "prefs.png";
  auto r = run({"gui", inbox_, "--screenshot", shot.string(), "--preferences-screenshot", prefs.string(),
                "--select", "0"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("17 messages, 6 with a picture"), std::string::npos) << r.out;
  for (const fs::path& p : {shot, prefs}) {
    NSImageRef image = NSImage::imageWithContentsOfFile(p.string());
    ASSERT_NE(image, nullptr) << p;
    EXPECT_GE(image->representations()[0]->pixelsWide, 600) << p;
  }
}

// A first start with nobody to answer: the welcome waits on the screen, and neither it nor the
// dialogs behind it hold the run up. The screenshots are taken with the dialog open, and
// --timeout ends a run that would otherwise wait for the user.
TEST_F(GuiProgram, AFirstStartWithNoAnswersEndsWithItsScreenshotsOrItsTimeout) {
  fs::path shot = fs::path(home_.path()) / "inbox.png";
  fs::path dialog = fs::path(home_.path()) / "dialog.png";
  auto r = runMailhost({"gui", inbox_, "--screenshot", shot.string(), "--dialog-screenshot", dialog.string(),
                        "--timeout", "20"},
                       {{"HOME", home_.path()}});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  NSImageRef window = NSImage::imageWithContentsOfFile(shot.string());
  NSImageRef welcome = NSImage::imageWithContentsOfFile(dialog.string());
  ASSERT_NE(window, nullptr);
  ASSERT_NE(welcome, nullptr);
  EXPECT_GE(window->representations()[0]->pixelsWide, 600);
  EXPECT_LT(welcome->representations()[0]->pixelsWide, window->representations()[0]->pixelsWide);

  // The welcome is still unanswered (nothing was pressed); it opens at 2.5 s, and a run bounded
  // at 3 s ends with it open.
  auto bounded = runMailhost({"gui", inbox_, "--timeout", "3"}, {{"HOME", home_.path()}});
  EXPECT_EQ(bounded.exitCode, 8) << bounded.err;
  EXPECT_NE(bounded.err.find("--timeout ran out"), std::string::npos) << bounded.err;
}

TEST_F(GuiProgram, ScreenshotThatCannotBeWrittenFails) {
  auto r = run({"gui", inbox_, "--screenshot", "/nonexistent-dir/shot.png", "--timeout", "5"});
  EXPECT_EQ(r.exitCode, 7);
  EXPECT_NE(r.err.find("cannot write the screenshot"), std::string::npos) << r.err;
}

TEST_F(GuiProgram, OpenURLHandsTheURLToTheRunningWindow) {
  std::string program = MRV_MAILHOST_PATH;
  std::vector<gchar*> argv = {program.data(), const_cast<gchar*>("gui"), inbox_.data(), nullptr};
  gchar** envp = g_environ_setenv(g_get_environ(), "HOME", home_.path().c_str(), TRUE);
  envp = g_environ_unsetenv(envp, "MIROVIA_BUNDLE");
  envp = g_environ_setenv(envp, "MAILHOST_ANSWER_DIALOGS", kAnswerWelcome, TRUE);
  GPid pid = 0;
  gint outFd = -1;
  ASSERT_TRUE(g_spawn_async_with_pipes(nullptr, argv.data(), envp, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, &pid,
                                       nullptr, &outFd, nullptr, nullptr));
  g_strfreev(envp);

  // Without a running window open-url handles the URL itself; with one it hands it over.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  ASSERT_NE(bus, nullptr);
  auto owned = [&] {
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "NameHasOwner",
                                                  g_variant_new("(s)", "org.mirovia.Mailhost"), G_VARIANT_TYPE("(b)"),
                                                  G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    gboolean has = FALSE;
    if (reply) {
      g_variant_get(reply, "(b)", &has);
      g_variant_unref(reply);
    }
    return has == TRUE;
  };
  ASSERT_TRUE(NSRunLoop::runUntil(owned, 20));
  auto r = run({"open-url", "mirovia-test://hello"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("handed mirovia-test://hello"), std::string::npos) << r.out;
  // A second `gui` given a link hands it over the same way; given a mailbox, the running
  // program opens it in a new window.
  r = run({"gui", "mirovia-test://second"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("handed mirovia-test://second"), std::string::npos) << r.out;
  const std::string other = (fs::path(home_.path()) / "other.mbox").string();
  fs::copy_file(inbox_, other);
  r = run({"gui", other});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("opened " + other + " in the running mailhost"), std::string::npos) << r.out;

  // The window's application received it as a get-URL event.
  std::string seen;
  GIOChannel* channel = g_io_channel_unix_new(outFd);
  g_io_channel_set_flags(channel, G_IO_FLAG_NONBLOCK, nullptr);
  NSRunLoop::runUntil(
      [&] {
        gchar buffer[4096];
        gsize got = 0;
        while (g_io_channel_read_chars(channel, buffer, sizeof buffer, &got, nullptr) == G_IO_STATUS_NORMAL && got > 0)
          seen.append(buffer, got);
        return seen.find("received URL mirovia-test://second") != std::string::npos &&
               seen.find("in a new window") != std::string::npos;
      },
      10);
  EXPECT_NE(seen.find("mailhost: received URL mirovia-test://hello"), std::string::npos) << seen;
  EXPECT_NE(seen.find("mailhost: received URL mirovia-test://second"), std::string::npos) << seen;
  EXPECT_NE(seen.find("mailhost: opened " + other + " in a new window"), std::string::npos) << seen;
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  g_io_channel_unref(channel);
  close(outFd);
  g_spawn_close_pid(pid);
  g_object_unref(bus);

  // Nobody to hand it to now: handled here.
  r = run({"open-url", "mirovia-test://alone"});
  EXPECT_EQ(r.out.find("handed"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("received URL mirovia-test://alone"), std::string::npos) << r.out;
}

}  // namespace
