// The stand-in AppKit on a real (virtual) screen: the main run loop inside the GLib loop and
// inside modal loops, alerts and open panels answered by title through their real widgets,
// the workspace against desktop entries the test installs, and user notifications against a
// recording notification server on the private session bus.
#include <gio/gdesktopappinfo.h>
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "TestEnvironment.h"
#include "appkit/IKPictureTaker.h"
#include "appkit/NSAlert.h"
#include "appkit/NSOpenPanel.h"
#include "appkit/NSUserNotification.h"
#include "appkit/NSWorkspace.h"
#include "appkit/WindowToolkit.h"
#include "foundation/RunLoop.h"
#include "gtkui/GtkRealizer.h"
#include "gtkui/GtkUI.h"

namespace fs = std::filesystem;

namespace {

class Windows : public ::testing::Test {
 protected:
  // Every test in this fixture stops at once unless gtkui::start() succeeds, so no test body runs
  // without a display.
  void SetUp() override { ASSERT_TRUE(gtkui::start()) << "no display; run through tests/support/with-display"; }
};

// Scans GTK's list of toplevel windows and returns the first one that is visible and whose title
// equals the given text exactly, or nullptr. Tests call it from main-queue blocks to find a dialog
// while that dialog is up.
GtkWindow* windowTitled(const std::string& title) {
  GListModel* windows = gtk_window_get_toplevels();
  for (guint i = 0; i < g_list_model_get_n_items(windows); ++i) {
    auto* w = static_cast<GtkWindow*>(g_list_model_get_item(windows, i));
    // g_list_model_get_item returns a new reference. Dropping it at once leaves the pointer
    // usable, because the toplevels list still holds the window.
    g_object_unref(w);
    const char* t = gtk_window_get_title(w);
    // A window with the right title that is hidden, or has no title, is passed over.
    if (t && title == t && gtk_widget_get_visible(GTK_WIDGET(w))) return w;
  }
  return nullptr;
}

// Creates any missing parent folders and writes the bytes as given; a failed write is not
// reported.
void writeFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

TEST_F(Windows, MainQueueBlocksFromOtherThreadsAndTimersRunInTheGLibLoop) {
  std::atomic<int> ran{0};
  // The thread queues its block and is joined before the loop turns, so the block must run on the
  // main thread after its poster is gone.
  std::thread([&] { dispatch_async_main([&] { ++ran; }); }).join();
  dispatch_after_main(0.05, [&] { ++ran; });
  // Turned through GLib alone: our loop is one of its sources.
  auto deadline = g_get_monotonic_time() + 5 * G_USEC_PER_SEC;
  while (ran < 2 && g_get_monotonic_time() < deadline) g_main_context_iteration(nullptr, TRUE);
  // Both the cross-thread block and the 50 ms timer must have run within the 5 second deadline.
  EXPECT_EQ(ran, 2);
}

TEST_F(Windows, WaitingOnTheMainRunLoopKeepsGLibSourcesRunning) {
  bool idleRan = false;
  g_idle_add_once([](gpointer data) { *static_cast<bool*>(data) = true; }, &idleRan);
  // This is the reverse direction: NSRunLoop::runUntil has to dispatch GLib's idle source, or the
  // flag never becomes true.
  EXPECT_TRUE(NSRunLoop::runUntil([&] { return idleRan; }, 5));
}

// legacy selects the alertWithMessageText constructor (default, alternate and other titles) over
// added buttons. press is the title of the button to press, and expected is what runModal must
// return.
struct AlertCase {
  bool legacy;
  std::string press;
  long expected;
};

TEST_F(Windows, AlertAnswersTheButtonPressedByTitle) {
  // The same three titles map to Default, Alternate and Other in the legacy style, and to First,
  // Second and Third when the buttons are added in order.
  const AlertCase cases[] = {
      {true, "Install", NSAlertDefaultReturn},   {true, "Later", NSAlertAlternateReturn},
      {true, "Never", NSAlertOtherReturn},       {false, "Install", NSAlertFirstButtonReturn},
      {false, "Later", NSAlertSecondButtonReturn}, {false, "Never", NSAlertThirdButtonReturn},
  };
  for (const auto& c : cases) {
    // Labels each failure with its case, for example "Later (added buttons)".
    SCOPED_TRACE(c.press + (c.legacy ? " (default/alternate/other)" : " (added buttons)"));
    std::shared_ptr<NSAlert> alert;
    if (c.legacy) {
      alert = NSAlert::alertWithMessageText("Install the update?", "Install", "Later", "Never", "Version 2 is out.");
    } else {
      alert = std::make_shared<NSAlert>();
      alert->setMessageText("Install the update?");
      for (const char* b : {"Install", "Later", "Never"}) alert->addButtonWithTitle(b);
    }
    // The answer is registered before runModal because runModal does not return until a button is
    // pressed. It is matched by the message text.
    dialogs::answerDialog("Install the update?", dialogs::DialogAnswer{c.press, false, {}});
    EXPECT_EQ(alert->runModal(), c.expected);
  }
}

TEST_F(Windows, AlertShowsItsTextsAndRunsTheMainRunLoopWhileModal) {
  // The informative text holds "100%d". The expected texts below show it verbatim, so it is not
  // used as a format string.
  auto alert = NSAlert::alertWithMessageText("Welcome to Mirovia", "Continue", std::nullopt, "Quit",
                                             "100%d of your senders");
  alert->setShowsSuppressionButton(true);
  std::vector<std::string> texts;
  bool sawWindow = false;
  // A main-queue block answers the alert: it can only run if the modal loop runs our loop.
  dispatch_async_main([&] {
    GtkWindow* w = windowTitled("Welcome to Mirovia");
    sawWindow = w != nullptr;
    if (!w) return;
    texts = gtkui::visibleTexts(GTK_WIDGET(w));
    // Ticks the suppression checkbox, found by its label, then clicks Quit. Emitting "clicked"
    // goes through the same handler as a real press.
    gtk_check_button_set_active(GTK_CHECK_BUTTON(gtkui::findButton(GTK_WIDGET(w), NSAlert::kSuppressionText)), TRUE);
    g_signal_emit_by_name(gtkui::findButton(GTK_WIDGET(w), "Quit"), "clicked");
  });
  // Quit was given as the other button, so pressing it yields NSAlertOtherReturn.
  EXPECT_EQ(alert->runModal(), NSAlertOtherReturn);
  ASSERT_TRUE(sawWindow);
  // The expected order is message, informative text, suppression label, then Quit before Continue.
  EXPECT_EQ(texts, (std::vector<std::string>{"Welcome to Mirovia", "100%d of your senders",
                                             "Do not show this message again", "Quit", "Continue"}));
  EXPECT_TRUE(alert->suppressionButtonState());
  EXPECT_EQ(windowTitled("Welcome to Mirovia"), nullptr) << "the alert window is gone after the answer";
}

TEST_F(Windows, AlertWithoutDefaultTitleHasThePlatformOKButtonAlone) {
  // With every button title absent the alert falls back to a single OK button, which answers as
  // the default return. No suppression button was asked for, so its state stays false.
  auto alert = NSAlert::alertWithMessageText("Done", std::nullopt, std::nullopt, std::nullopt, "");
  EXPECT_EQ(alert->buttonTitles(), std::vector<std::string>{"OK"});
  dialogs::answerDialog("Done", dialogs::DialogAnswer{"OK", false, {}});
  EXPECT_EQ(alert->runModal(), NSAlertDefaultReturn);
  EXPECT_FALSE(alert->suppressionButtonState());
}

TEST_F(Windows, OpenPanelAsASheetChoosesOneImageFile) {
  ScopedTempHome home;
  fs::path picture = fs::path(home.path()) / "me.png";
  fs::path text = fs::path(home.path()) / "notes.txt";
  // The content is not a PNG. The last case shows that the type filter rejects notes.txt.
  writeFile(picture, "not really a png, the panel only picks");
  writeFile(text, "text");
  auto parent = std::make_shared<NSWindow>();
  parent->setTitle("Parent");
  parent->setContentView(std::make_shared<NSView>(NSMakeRect(0, 0, 300, 200)));
  // The parent is shown so that the panel has a window to attach to as a sheet.
  parent->makeKeyAndOrderFront(nullptr);

  struct Case {
    std::string button;
    fs::path file;
    long result;
  };
  // Open on the picture gives OK. Cancel gives Cancel. Open on the text file also gives Cancel,
  // because .txt is not among imageFileTypes.
  for (const Case& c : {Case{"Open", picture, NSModalResponseOK}, Case{"Cancel", picture, NSModalResponseCancel},
                        Case{"Open", text, NSModalResponseCancel}}) {
    SCOPED_TRACE(c.button + " " + c.file.string());
    auto panel = NSOpenPanel::openPanel();
    panel->setTitle("Choose a picture");
    panel->setAllowedFileTypes(NSOpenPanel::imageFileTypes());
    std::optional<long> result;
    GtkWindow* transientFor = nullptr;
    // Queued before the sheet begins, this block runs once the main loop turns with the panel up,
    // and records the panel's transient parent.
    dispatch_async_main([&] {
      if (GtkWindow* w = windowTitled("Choose a picture")) transientFor = gtk_window_get_transient_for(w);
    });
    dialogs::answerDialog("Choose a picture", dialogs::DialogAnswer{c.button, false, c.file.string()});
    panel->beginSheetModalForWindow(parent.get(), [&](long r) { result = r; });
    // The completion handler is called asynchronously, so the loop is run for up to 10 seconds
    // until it has stored a result.
    ASSERT_TRUE(NSRunLoop::runUntil([&] { return result.has_value(); }, 10));
    EXPECT_EQ(*result, c.result);
    // (A cancel is answered before the panel is looked at.)
    if (c.button == "Open") {
      EXPECT_EQ(transientFor, gtkui::gtkWindowFor(*parent)) << "shown as a sheet of the window";
    }
    // The chosen path is reported only when the result is OK; otherwise filenames() is empty.
    EXPECT_EQ(panel->filenames(),
              c.result == NSModalResponseOK ? std::vector<std::string>{c.file.string()} : std::vector<std::string>{});
  }
  parent->close();
}

TEST_F(Windows, WorkspaceFindsApplicationsByBundleIdentifierInDesktopEntries) {
  // The test environment must set XDG_DATA_HOME; its applications folder is where the entry is
  // installed.
  const char* dataHome = std::getenv("XDG_DATA_HOME");
  ASSERT_NE(dataHome, nullptr);
  // The entry's file name without .desktop is the identifier looked up below, and the found path
  // is this file itself.
  fs::path entry = fs::path(dataHome) / "applications" / "com.velorim.MailPluginManager.desktop";
  writeFile(entry, "[Desktop Entry]\nType=Application\nName=Mail Plugin Manager\nExec=true\n");
  std::optional<std::string> found;
  // Desktop entries are watched; a new one is seen once the change has been noticed.
  NSRunLoop::runUntil(
      [&] {
        found = NSWorkspace::sharedWorkspace().absolutePathForAppBundleWithIdentifier("com.velorim.MailPluginManager");
        return found.has_value();
      },
      10);
  EXPECT_EQ(found, entry.string());
  EXPECT_EQ(NSWorkspace::sharedWorkspace().absolutePathForAppBundleWithIdentifier("com.velorim.NotInstalled"),
            std::nullopt);
  // An identifier made of path components finds nothing rather than reaching outside the
  // applications folder.
  EXPECT_EQ(NSWorkspace::sharedWorkspace().absolutePathForAppBundleWithIdentifier("../applications/x"),
            std::nullopt);
}

TEST_F(Windows, WorkspaceOpensURLsWithTheDesktopDefaultHandler) {
  ScopedTempHome home;
  const char* dataHome = std::getenv("XDG_DATA_HOME");
  const char* configHome = std::getenv("XDG_CONFIG_HOME");
  ASSERT_TRUE(dataHome && configHome);
  fs::path received = fs::path(home.path()) / "received";
  fs::path script = fs::path(home.path()) / "handler.sh";
  // The script writes its first argument to a .tmp file and renames it. The file therefore appears
  // only when complete, and the exists() check never sees a partial write.
  writeFile(script, "#!/bin/sh\nprintf '%s' \"$1\" > '" + received.string() + ".tmp' && mv '" + received.string() +
                        ".tmp' '" + received.string() + "'\n");
  // owner_all makes the script executable so the desktop entry can launch it.
  fs::permissions(script, fs::perms::owner_all);
  writeFile(fs::path(dataHome) / "applications" / "test-handler.desktop",
            "[Desktop Entry]\nType=Application\nName=Test handler\nExec=" + script.string() +
                " %u\nMimeType=x-scheme-handler/mirovia-test;\n");
  // mimeapps.list in the config home makes test-handler the default for the scheme.
  writeFile(fs::path(configHome) / "mimeapps.list",
            "[Default Applications]\nx-scheme-handler/mirovia-test=test-handler.desktop\n");
  bool opened = false;
  NSRunLoop::runUntil(
      [&] {
        // opened latches: openURL is retried on each turn until it succeeds and is not called
        // after that, so only one success launches the handler.
        opened = opened || NSWorkspace::sharedWorkspace().openURL(*NSURL::URLWithString("mirovia-test://refresh"));
        return opened && fs::exists(received);
      },
      10);
  ASSERT_TRUE(opened);
  std::ifstream in(received);
  // printf '%s' adds no newline, so the file must hold the URL exactly.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "mirovia-test://refresh");
}

TEST_F(Windows, WorkspaceGivesEveryFileAnIcon) {
  ScopedTempHome home;
  fs::path file = fs::path(home.path()) / "letter.txt";
  writeFile(file, "hello");
  NSImageRef icon = NSWorkspace::sharedWorkspace().iconForFile(file.string());
  ASSERT_NE(icon, nullptr);
  ASSERT_FALSE(icon->representations().empty());
  // The first representation must be 64 pixels wide.
  EXPECT_EQ(icon->representations()[0]->pixelsWide, 64);
  bool anyPainted = false;
  // Any pixel whose top byte is nonzero counts as painted, so the icon must not be blank.
  for (std::uint32_t p : icon->representations()[0]->pixels) anyPainted = anyPainted || (p >> 24) != 0;
  EXPECT_TRUE(anyPainted);
}

// A notification server as the desktop runs one: owns the well-known name on the session bus
// and records every Notify call. It runs on a thread and connection of its own, like a peer.
class RecordingNotificationServer {
 public:
  // One record per Notify call. sound comes from the "sound-name" hint and stays empty when that
  // hint is absent or not a string.
  struct Call {
    std::string appName, icon, summary, body, sound;
  };

  // Blocks until run() has either taken the name or failed, so owned() is settled as soon as
  // construction returns.
  RecordingNotificationServer() {
    thread_ = std::thread([this] { run(); });
    std::unique_lock<std::mutex> lock(mutex_);
    ready_.wait(lock, [&] { return owned_ || failed_; });
  }
  // run() sets loop_ before it signals ready_, so loop_ is set here. Quitting the loop lets run()
  // close the connection before the join returns.
  ~RecordingNotificationServer() {
    g_main_loop_quit(loop_);
    thread_.join();
  }
  bool owned() const { return owned_; }
  // Returns a copy under the lock, because the server thread appends while the test thread polls.
  std::vector<Call> calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }

 private:
  // Describes only Notify: app name, replaced id, icon, summary, body, actions, hints and timeout
  // in, a notification id out.
  static constexpr const char* kIntrospection =
      "<node><interface name='org.freedesktop.Notifications'>"
      "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
      "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
      "<arg type='as' direction='in'/><arg type='a{sv}' direction='in'/><arg type='i' direction='in'/>"
      "<arg type='u' direction='out'/></method></interface></node>";

  // Called on the server thread for each Notify. The unpacked strings point into params, so they
  // are copied into a Call before the reply is sent.
  static void methodCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                         GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<RecordingNotificationServer*>(data);
    const gchar *app, *icon, *summary, *body;
    guint32 replaces;
    GVariant* actions;
    GVariant* hints;
    gint32 timeout;
    // "&s" borrows strings from params, while "@" takes new references to the actions and hints
    // children, which are released below.
    g_variant_get(params, "(&su&s&s&s@as@a{sv}i)", &app, &replaces, &icon, &summary, &body, &actions, &hints,
                  &timeout);
    Call call{app, icon, summary, body, ""};
    const gchar* sound = nullptr;
    if (g_variant_lookup(hints, "sound-name", "&s", &sound)) call.sound = sound;
    g_variant_unref(actions);
    g_variant_unref(hints);
    {
      std::lock_guard<std::mutex> lock(self->mutex_);
      self->calls_.push_back(call);
    }
    // Every call is answered with the same id, 1.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 1u));
    (void)method;
  }

  void run() {
    // A private context pushed as thread default makes this connection dispatch on this thread's
    // loop, not on the test's main context.
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    loop_ = g_main_loop_new(context, FALSE);
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    // This is a connection of its own rather than the shared bus object, so the server is a
    // separate peer. The message-bus flag makes it register with the bus.
    GDBusConnection* connection =
        address ? g_dbus_connection_new_for_address_sync(
                      address, GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                    G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                      nullptr, nullptr, nullptr)
                : nullptr;
    g_free(address);
    if (connection) {
      GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
      // The vtable is static because it must outlive the registration.
      static const GDBusInterfaceVTable vtable = {methodCall, nullptr, nullptr, {}};
      g_dbus_connection_register_object(connection, "/org/freedesktop/Notifications", info->interfaces[0], &vtable,
                                        this, nullptr, nullptr);
      g_dbus_node_info_unref(info);
      GVariant* reply = g_dbus_connection_call_sync(
          connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", "org.freedesktop.Notifications", 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
          G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
      // result stays 0 when the call fails, which counts as not owned.
      guint32 result = 0;
      if (reply) {
        g_variant_get(reply, "(u)", &result);
        g_variant_unref(reply);
      }
      // The outcome is stored under the mutex before ready_ is notified, matching the predicate
      // the constructor waits on.
      std::lock_guard<std::mutex> lock(mutex_);
      owned_ = result == 1;  // primary owner
      failed_ = !owned_;
    } else {
      std::lock_guard<std::mutex> lock(mutex_);
      failed_ = true;
    }
    ready_.notify_all();
    // Serves Notify calls until the destructor quits the loop; only then is the connection closed.
    g_main_loop_run(loop_);
    if (connection) {
      g_dbus_connection_close_sync(connection, nullptr, nullptr);
      g_object_unref(connection);
    }
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  std::thread thread_;
  // Set by run() before ready_ is signalled; the destructor quits it.
  GMainLoop* loop_ = nullptr;
  // Guards owned_, failed_ and calls_ between the server thread and the test thread.
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  bool owned_ = false;
  bool failed_ = false;
  std::vector<Call> calls_;
};

TEST_F(Windows, UserNotificationsReachTheDesktopNotificationServer) {
  RecordingNotificationServer server;
  // Without the name, the notifications would not reach this server, so the test stops.
  ASSERT_TRUE(server.owned());
  NSUserNotificationCenter* center = NSUserNotificationCenter::defaultUserNotificationCenter();
  ASSERT_NE(center, nullptr);
  NSUserNotification note;
  note.title = "Mirovia Personal Image Uploaded";
  note.informativeText = "Refreshing personal image now...";
  note.soundName = NSUserNotification::NSUserNotificationDefaultSoundName;
  center->deliverNotification(note);
  // Delivery is asynchronous, so the loop runs until the server has recorded at least one call.
  ASSERT_TRUE(NSRunLoop::runUntil([&] { return !server.calls().empty(); }, 10));
  auto calls = server.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].summary, "Mirovia Personal Image Uploaded");
  EXPECT_EQ(calls[0].body, "Refreshing personal image now...");
  // The default sound name must arrive as the "message-new-instant" hint.
  EXPECT_EQ(calls[0].sound, "message-new-instant");
}

}  // namespace

namespace {

TEST_F(Windows, PictureTakerSetsTheCentreSquareOfAChosenFileAtMostTheLargestSize) {
  ScopedTempHome home;
  // 300 × 200: red left and right quarters, blue in the middle; the square keeps the middle.
  std::vector<std::uint32_t> pixels(300 * 200);
  // Columns 0–49 and 250–299 are red, and columns 50–249 are blue. The centre 200×200 square spans
  // columns 50–249, all blue, and at most 100 it scales to 100×100.
  for (int y = 0; y < 200; ++y)
    for (int x = 0; x < 300; ++x)
      pixels[static_cast<std::size_t>(y) * 300 + x] =
          (x < 50 || x >= 250) ? NSPremultipliedPixel(255, 0, 0, 255) : NSPremultipliedPixel(0, 0, 255, 255);
  fs::path file = fs::path(home.path()) / "me.png";
  // The pixels are encoded as a real PNG, so the taker has to decode the chosen file.
  NSData png = imageWithPixels(300, 200, pixels)->PNGRepresentation();
  writeFile(file, std::string(png.begin(), png.end()));

  auto taker = IKPictureTaker::pictureTaker();
  taker->setOutputImageMaxSize(100);
  std::optional<long> result;
  // The answer is registered before the sheet starts, matched by the taker's title.
  dialogs::answerDialog(IKPictureTaker::kTitle, dialogs::DialogAnswer{IKPictureTaker::kSetButton, false, file.string()});
  taker->beginPictureTakerSheetForWindow(nullptr, [&](long r) { result = r; });
  ASSERT_TRUE(NSRunLoop::runUntil([&] { return result.has_value(); }, 10));
  EXPECT_EQ(*result, NSModalResponseOK);
  ASSERT_NE(taker->outputImage(), nullptr);
  const auto& rep = *taker->outputImage()->representations().front();
  EXPECT_EQ(rep.pixelsWide, 100);
  EXPECT_EQ(rep.pixelsHigh, 100);
  // Samples near two opposite corners and the centre; red at a corner would mean the edges were
  // not cropped.
  for (auto [x, y] : {std::pair{2, 2}, std::pair{97, 97}, std::pair{50, 50}})
    EXPECT_EQ(rep.pixelAt(x, y) & 0x00FFFFFFu, 0x0000FFu) << "blue at " << x << "," << y;

  // Cancelled: no picture.
  dialogs::answerDialog(IKPictureTaker::kTitle, dialogs::DialogAnswer{IKPictureTaker::kCancelButton, false, file.string()});
  // The result is cleared so that runUntil waits for the second answer rather than seeing the
  // first.
  result.reset();
  taker->beginPictureTakerSheetForWindow(nullptr, [&](long r) { result = r; });
  ASSERT_TRUE(NSRunLoop::runUntil([&] { return result.has_value(); }, 10));
  EXPECT_EQ(*result, NSModalResponseCancel);
  // After a cancel, outputImage() is null even though an image was set by the first run.
  EXPECT_EQ(taker->outputImage(), nullptr);
}

TEST_F(Windows, PictureTakerOffersTheCameraOnlyWhenOneIsPresent) {
  auto taker = IKPictureTaker::pictureTaker();
  std::vector<std::string> texts;
  bool seen = false;
  // Queued before the sheet begins, this block reads the dialog's texts while it is up, then
  // cancels it through its real button.
  dispatch_async_main([&] {
    if (GtkWindow* w = windowTitled(IKPictureTaker::kTitle)) {
      seen = true;
      texts = gtkui::visibleTexts(GTK_WIDGET(w));
      g_signal_emit_by_name(gtkui::findButton(GTK_WIDGET(w), IKPictureTaker::kCancelButton), "clicked");
    }
  });
  std::optional<long> result;
  taker->beginPictureTakerSheetForWindow(nullptr, [&](long r) { result = r; });
  ASSERT_TRUE(NSRunLoop::runUntil([&] { return result.has_value(); }, 10));
  ASSERT_TRUE(seen);
  bool offersCamera = std::find(texts.begin(), texts.end(), IKPictureTaker::kCameraButton) != texts.end();
  // The camera button must be shown exactly when hasCamera() reports a camera, and the choose
  // button must always be shown.
  EXPECT_EQ(offersCamera, IKPictureTaker::hasCamera());
  EXPECT_NE(std::find(texts.begin(), texts.end(), IKPictureTaker::kChooseButton), texts.end());
}

}  // namespace
