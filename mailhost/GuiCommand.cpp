#include "GuiCommand.h"

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <type_traits>

#include "Commands.h"
#include "ExitCodes.h"
#include "GuiModule.h"
#include "HostClasses.h"
#include "Mailbox.h"
#include "MessageList.h"
#include "PictureSources.h"
#include "ViewerWindow.h"
#include "gtkui/GtkRealizer.h"
#include "gtkui/GtkUI.h"
#include "foundation/NSAppleEventDescriptor.h"
#include "foundation/NSFileManager.h"
#include "foundation/NSOperationQueue.h"
#include "foundation/NSUserDefaults.h"
#include "foundation/NSURL.h"
#include "foundation/RunLoop.h"
#include "host/MRVHostInterface.h"

namespace mailhost {
namespace {

constexpr double kDefaultTimeout = 30.0;
constexpr double kQuietSeconds = 0.5;
constexpr double kFrameLimitSeconds = 10.0;
// How often the run's bound and the screenshots' readiness are looked at.
constexpr guint kWatchIntervalMs = 50;

struct GuiOptions {
  std::string mailbox;
  std::string screenshot;
  std::string dialogScreenshot;
  std::string preferencesScreenshot;
  std::string preferencesPane;  // the pane the preferences window opens at
  std::string bundle;
  std::string address;
  std::vector<std::string> urls;  // opened in the window, as the desktop opens a link
  bool help = false;
  std::optional<std::size_t> select;
  std::optional<double> timeout;
  bool wantsScreenshot() const {
    return !screenshot.empty() || !preferencesScreenshot.empty() || !dialogScreenshot.empty();
  }
};

// An argument that names no file but reads as a URL ("mirovia://refresh") is a link the desktop
// asks the application to open.
bool isURLArgument(const std::string& argument) {
  std::error_code ec;
  if (std::filesystem::exists(argument, ec)) return false;
  auto url = NSURL::URLWithString(argument);
  return url && url->scheme() && argument.find(':') > 1;
}

const char* kGuiHelp =
    "usage: mailhost gui [MAILBOX] [URL...] [--screenshot FILE] [--preferences-screenshot FILE]\n"
    "                    [--dialog-screenshot FILE] [--preferences-pane NAME] [--select ROW]\n"
    "                    [--address ADDRESS] [--timeout SECONDS] [--bundle PATH]\n"
    "\n"
    "Opens the mail window with the senders of MAILBOX and their pictures. One program runs per\n"
    "session: a second `gui MAILBOX` opens MAILBOX in a new window of the running one, a second\n"
    "`gui` alone brings it to the front, and any URL given (an argument that names no file and\n"
    "reads as a URL) is handed to it, as the desktop does for a link; without a running program\n"
    "the URLs are opened once this one is up.\n"
    "\n"
    "  --screenshot FILE              write the settled mail window as PNG and exit, also while\n"
    "                                 a dialog waits for an answer\n"
    "  --preferences-screenshot FILE  the same for the preferences window\n"
    "  --dialog-screenshot FILE       the same for the dialog in front (waits for one)\n"
    "  --preferences-pane NAME        open the preferences window at the pane NAME (its\n"
    "                                 toolbar label: Viewing, Mirovia...)\n"
    "  --select ROW                   select that row (from 0)\n"
    "  --address ADDRESS              put ADDRESS into the address field\n"
    "  --timeout SECONDS              end the run after this long, dialogs open or not (exit 8);\n"
    "                                 screenshots are then taken as they are (default 30 with a\n"
    "                                 screenshot, else no bound)\n"
    "  --bundle PATH                  the plug-in bundle to load\n";

std::optional<GuiOptions> parse(const std::vector<std::string>& args, std::ostream& err) {
  GuiOptions o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--help" || a == "-h") {
      o.help = true;
      return o;
    }
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= args.size()) {
        err << "mailhost: " << a << " needs a value\n";
        return std::nullopt;
      }
      return args[++i];
    };
    std::optional<std::string> v;
    if (a == "--screenshot" || a == "--preferences-screenshot" || a == "--dialog-screenshot" ||
        a == "--preferences-pane" ||
        a == "--bundle" || a == "--address" || a == "--select" || a == "--timeout") {
      v = value();
      if (!v) return std::nullopt;
    }
    if (a == "--screenshot") {
      o.screenshot = *v;
    } else if (a == "--dialog-screenshot") {
      o.dialogScreenshot = *v;
    } else if (a == "--preferences-screenshot") {
      o.preferencesScreenshot = *v;
    } else if (a == "--preferences-pane") {
      o.preferencesPane = *v;
    } else if (a == "--bundle") {
      o.bundle = *v;
    } else if (a == "--address") {
      o.address = *v;
    } else if (a == "--select") {
      std::size_t row = 0;
      auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), row);
      if (ec != std::errc() || end != v->data() + v->size()) {
        err << "mailhost: --select needs a row number, not " << *v << "\n";
        return std::nullopt;
      }
      o.select = row;
    } else if (a == "--timeout") {
      double t = 0;
      auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), t);
      if (ec != std::errc() || end != v->data() + v->size() || !(t > 0)) {
        err << "mailhost: --timeout needs a positive number of seconds, not " << *v << "\n";
        return std::nullopt;
      }
      o.timeout = t;
    } else if (a.size() > 1 && a[0] == '-') {
      err << "mailhost: unknown option " << a << "\n";
      return std::nullopt;
    } else if (isURLArgument(a)) {
      o.urls.push_back(a);
    } else if (o.mailbox.empty()) {
      o.mailbox = a;
    } else {
      err << "mailhost: gui takes one MAILBOX (see mailhost gui --help)\n";
      return std::nullopt;
    }
  }
  return o;
}

// Icons of the host's own preference panes, from the desktop's icon theme.
std::string hostPaneIconName(const std::string& pane) {
  static const std::map<std::string, std::string> icons = {
      {"General", "preferences-system"},       {"Accounts", "system-users"},
      {"Junk Mail", "mail-mark-junk"},         {"Fonts & Colors", "preferences-desktop-font"},
      {"Viewing", "video-display"},            {"Composing", "mail-message-new"},
      {"Signatures", "document-edit"},         {"Rules", "view-list"},
  };
  auto it = icons.find(pane);
  return it == icons.end() ? "preferences-other" : it->second;
}

void deliverURL(const std::string& url) {
  RTObject* app = NSApp();
  if (!app) return;
  NSAppleEventDescriptor event = NSAppleEventDescriptor::getURLEvent(url);
  NSAppleEventDescriptor reply;
  msgSend<MRVHost::HandleGURLAppleEvent>(app, MRVHost::selHandleGURLAppleEvent(), &event, &reply);
}

// The running program's mail windows, one per opened mailbox (main thread only).
struct GuiSession {
  MailApplication* app = nullptr;
  // Where the rows' pictures came from, for screen readers (lives as long as the windows).
  std::unique_ptr<PictureSourceNamer> sources;
  std::vector<std::unique_ptr<ViewerWindow>> windows;

  ViewerWindow& open(const std::string& path, Mailbox box);
  // Reads the mailbox and opens it in a new window; says why not on standard error.
  bool openMailbox(const std::string& path);
  void closeAll() {
    for (auto& w : windows)
      if (!w->isClosed()) w->close();
  }
  bool anyOpen() const {
    return std::any_of(windows.begin(), windows.end(), [](const auto& w) { return !w->isClosed(); });
  }
};
GuiSession* gSession = nullptr;

ViewerWindow& GuiSession::open(const std::string& path, Mailbox box) {
  // Newest first, as a mail program lists its mail.
  sortMessages(box.messages, MessageOrder::NewestFirst);
  MessageViewer& viewer = app->addViewer(std::move(box.messages));
  auto window =
      std::make_unique<ViewerWindow>(*app, viewer, path.empty() ? "Mailhost" : "Inbox \u2014 " + path, sources.get());
  window->setOpenHandler([](const std::string& other) { gSession->openMailbox(other); });
  window->setQuitHandler([] { gSession->closeAll(); });
  window->present();
  // The list appears: every row is drawn once, through the table view as any redraw is.
  RTObject* tableView = msgSend<MRVHost::TableView>(
      msgSend<MRVHost::TableManager>(&viewer, MRVHost::selTableManager()), MRVHost::selTableView());
  msgSend<MRVHost::ReloadData>(tableView, MRVHost::selReloadData());
  windows.push_back(std::move(window));
  return *windows.back();
}

bool GuiSession::openMailbox(const std::string& path) {
  try {
    open(path, readMailbox(path));
    return true;
  } catch (const MailboxError& e) {
    std::cerr << "mailhost: " << e.message << "\n";
    return false;
  }
}

// A file handed over by the desktop or a second `gui` is a mailbox to open; anything else is
// a link for the get-URL handlers.
void openFiles(GApplication*, GFile** files, gint count, gchar*, gpointer) {
  for (gint i = 0; i < count; ++i) {
    char* path = g_file_has_uri_scheme(files[i], "file") ? g_file_get_path(files[i]) : nullptr;
    if (path && gSession) {
      if (gSession->openMailbox(path)) std::cout << "mailhost: opened " << path << " in a new window" << std::endl;
    } else if (char* uri = g_file_get_uri(files[i])) {
      deliverURL(uri);
      g_free(uri);
    }
    g_free(path);
  }
}

void activated(GApplication*, gpointer) {
  if (gSession && !gSession->windows.empty()) gSession->windows.front()->present();
}

// Ends the program from wherever it waits, a dialog's loop too: settings are written, nothing
// is torn down (as the program's own end does).
[[noreturn]] void endProgram(int code) {
  NSUserDefaults::standardUserDefaults().synchronize();
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::_Exit(code);
}

bool save(GtkWidget* window, const std::string& path, std::ostream& err) {
  if (gtkui::savePNG(window, path)) return true;
  err << "mailhost: cannot write the screenshot " << path << "\n";
  return false;
}

}  // namespace

void useDesktopIconsForHostPanes() {
  setHostPaneIcons([](const std::string& pane) { return gtkui::iconImage(hostPaneIconName(pane), 32); });
}

int runGuiCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  auto options = parse(args, err);
  if (!options) return kExitUsage;
  const GuiOptions& o = *options;
  if (o.help) {
    out << kGuiHelp;
    return kExitOK;
  }

  Mailbox box;
  if (!o.mailbox.empty()) {
    try {
      box = readMailbox(o.mailbox);
    } catch (const MailboxError& e) {
      err << "mailhost: " << e.message << "\n";
      return kExitMailbox;
    }
  }
  MailApplication& app = startApplication();
  // The name the desktop and screen readers show for the program.
  g_set_prgname("mailhost");
  g_set_application_name("mailhost");
  if (!gtkui::start()) {
    err << "mailhost: cannot open a display (is DISPLAY or WAYLAND_DISPLAY set?)\n";
    return kExitFailure;
  }
  useDesktopIconsForHostPanes();
  // The icon `make install` puts in the desktop's icon theme, as the launcher shows it.
  gtk_window_set_default_icon_name("mailhost");

  // One program per user: a second `mailhost gui` hands its mailbox and links to the first.
  GApplication* single = nullptr;
  if (hasSessionBus()) {
    single = g_application_new(kGuiApplicationId, G_APPLICATION_HANDLES_OPEN);
    g_signal_connect(single, "open", G_CALLBACK(openFiles), nullptr);
    GError* error = nullptr;
    if (!g_application_register(single, nullptr, &error)) {
      err << "mailhost: running without single-instance hand-over: " << (error ? error->message : "") << "\n";
      g_clear_error(&error);
    } else if (g_application_get_is_remote(single)) {
      if (o.urls.empty() && o.mailbox.empty()) {
        g_application_activate(single);
        out << "mailhost: a mailhost window is already open; brought it to the front\n";
        g_object_unref(single);
        return kExitOK;
      }
      g_object_unref(single);
      int code = kExitOK;
      if (!o.mailbox.empty()) {
        // Handed over as a file, which the running program opens in a window of its own.
        GFile* file = g_file_new_for_path(o.mailbox.c_str());
        char* uri = g_file_get_uri(file);
        if (handURLToRunningGui(uri)) {
          out << "mailhost: opened " << o.mailbox << " in the running mailhost\n";
        } else {
          err << "mailhost: cannot hand " << o.mailbox << " to the running mailhost\n";
          code = kExitFailure;
        }
        g_free(uri);
        g_object_unref(file);
      }
      // The links go to the running window's get-URL handler.
      for (const std::string& url : o.urls) {
        if (handURLToRunningGui(url)) {
          out << "mailhost: handed " << url << " to the running mailhost window\n";
        } else {
          err << "mailhost: cannot hand " << url << " to the running mailhost window\n";
          code = kExitFailure;
        }
      }
      return code;
    }
  }

  static GuiSession session;
  // Listens before any lookup starts: the plug-in names the source of each picture it announces.
  session.sources = std::make_unique<PictureSourceNamer>(NSHomeDirectory() + "/Library/Caches/" + bundleIdentifier(o.bundle));
  if (auto code = startBundle(o.bundle, err)) return *code;
  session.sources->setPlugin(principalClass(o.bundle));
  session.app = &app;
  gSession = &session;
  const std::size_t messageCount = box.messages.size();
  ViewerWindow& window = session.open(o.mailbox, std::move(box));
  if (single) g_signal_connect(single, "activate", G_CALLBACK(activated), nullptr);
  if (o.select && *o.select < messageCount) window.selectRow(*o.select);
  for (const std::string& url : o.urls) deliverURL(url);
  if (!o.address.empty()) gtk_editable_set_text(GTK_EDITABLE(window.addressEntry()), o.address.c_str());
  if (!o.preferencesScreenshot.empty() || !o.preferencesPane.empty()) {
    msgSend<MRVHost::ShowPreferencesPanel>(&app, MRVHost::selShowPreferencesPanel(), nullptr);
  }
  if (!o.preferencesPane.empty() && !PreferencesController::shared().window->showPane(o.preferencesPane)) {
    err << "mailhost: the preferences window has no pane named " << o.preferencesPane << "\n";
    if (single) g_object_unref(single);
    return kExitUsage;
  }

  // The bound and the screenshots are watched from a GLib source of their own, which also runs
  // inside a dialog's modal loop: a dialog waiting for an answer holds neither up.
  struct Watch {
    const GuiOptions* options;
    MailApplication* app;
    ViewerWindow* window;
    std::size_t messages;
    std::ostream* out;
    std::ostream* err;
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::time_point> quietSince;
  };
  static Watch watch{&o, &app, &window, messageCount, &out, &err, std::chrono::steady_clock::now(), std::nullopt};
  if (o.wantsScreenshot() || o.timeout) {
    g_timeout_add(kWatchIntervalMs, +[](gpointer data) -> gboolean {
      auto& w = *static_cast<Watch*>(data);
      const GuiOptions& o = *w.options;
      auto now = std::chrono::steady_clock::now();
      const double limit = o.timeout.value_or(kDefaultTimeout);
      const bool timedOut = now - w.start >= std::chrono::duration<double>(limit);
      if (!o.wantsScreenshot()) {
        if (!timedOut) return G_SOURCE_CONTINUE;
        *w.err << "mailhost: --timeout ran out after " << limit << " s; closing\n";
        endProgram(kExitTimeout);
      }
      // Screenshots show the settled state: pictures found, lists redrawn, windows laid out.
      bool drawing = false;
      for (MessageViewer* v : w.app->viewers()) drawing = drawing || v->list().isDrawing();
      bool quiet = !drawing && NSOperationQueue::allQueuesIdle() && !NSRunLoop::hasPendingBlocks() &&
                   w.window->hasDrawnFirstFrame() && !w.window->isLookingUp();
      if (!quiet) w.quietSince.reset();
      else if (!w.quietSince) w.quietSince = now;
      bool settled = w.quietSince && now - *w.quietSince >= std::chrono::duration<double>(kQuietSeconds);
      bool dialogReady = o.dialogScreenshot.empty() || !gtkui::visibleDialogs().empty();
      if (!(settled && dialogReady) && !timedOut) return G_SOURCE_CONTINUE;
      if (timedOut) *w.err << "mailhost: still busy after " << limit << " s; taking the screenshots as they are\n";
      gtkui::runUntilIdle(kFrameLimitSeconds);
      int code = timedOut ? kExitTimeout : kExitOK;
      auto fail = [&](bool ok) {
        if (!ok) code = kExitOutput;
      };
      if (!o.screenshot.empty()) fail(save(w.window->window(), o.screenshot, *w.err));
      if (!o.preferencesScreenshot.empty()) {
        GtkWindow* preferences = gtkui::gtkWindowFor(*PreferencesController::shared().window);
        fail(save(GTK_WIDGET(preferences), o.preferencesScreenshot, *w.err));
      }
      if (!o.dialogScreenshot.empty()) {
        auto dialogs = gtkui::visibleDialogs();
        if (dialogs.empty()) {
          *w.err << "mailhost: no dialog was shown for --dialog-screenshot\n";
          code = code == kExitOK ? kExitFailure : code;
        } else {
          fail(save(GTK_WIDGET(dialogs.back()), o.dialogScreenshot, *w.err));
        }
      }
      if (code != kExitOutput) {
        *w.out << "mailhost: " << w.messages << " message" << (w.messages == 1 ? "" : "s") << ", "
               << w.window->rowsWithPicture() << " with a picture\n";
      }
      endProgram(code);
    }, &watch);
  }

  NSRunLoop::runUntil([&] { return !session.anyOpen(); }, 1e9);
  if (single) g_object_unref(single);
  return kExitOK;
}

}  // namespace mailhost

// The loader calls the entry through this type: a change on either side does not compile.
static_assert(std::is_same_v<decltype(&mailhost_run_gui), mailhost::GuiEntry>);

extern "C" int mailhost_run_gui(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  return mailhost::runGuiCommand(args, out, err);
}
