#include "GuiCommand.h"

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>

#include "Commands.h"
#include "ExitCodes.h"
#include "HostClasses.h"
#include "Mailbox.h"
#include "ViewerWindow.h"
#include "appkit/GtkRealizer.h"
#include "appkit/GtkUI.h"
#include "foundation/NSAppleEventDescriptor.h"
#include "foundation/NSURL.h"
#include "foundation/RunLoop.h"
#include "host/MRVHostInterface.h"

namespace mailhost {
namespace {

constexpr double kDefaultTimeout = 30.0;
constexpr double kQuietSeconds = 0.5;
constexpr double kFrameLimitSeconds = 10.0;

struct GuiOptions {
  std::string mailbox;
  std::string screenshot;
  std::string preferencesScreenshot;
  std::string preferencesPane;  // the pane the preferences window opens at
  std::string bundle;
  std::string address;
  std::vector<std::string> urls;  // opened in the window, as the desktop opens a link
  bool help = false;
  std::optional<std::size_t> select;
  double timeout = kDefaultTimeout;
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
    "                    [--preferences-pane NAME] [--select ROW] [--address ADDRESS]\n"
    "                    [--timeout SECONDS] [--bundle PATH]\n"
    "\n"
    "Opens the mail window with the senders of MAILBOX and their pictures. One window runs per\n"
    "session: a second `gui` brings it to the front, and hands it any URL given (an argument that\n"
    "names no file and reads as a URL), as the desktop does for a link; without a running window\n"
    "the URLs are opened once this one is up.\n"
    "\n"
    "  --screenshot FILE              write the settled mail window as PNG and exit\n"
    "  --preferences-screenshot FILE  the same for the preferences window\n"
    "  --preferences-pane NAME        open the preferences window at the pane NAME (its\n"
    "                                 toolbar label: Viewing, Mirovia...)\n"
    "  --select ROW                   select that row (from 0)\n"
    "  --address ADDRESS              put ADDRESS into the address field\n"
    "  --timeout SECONDS              how long screenshots wait for the pictures (default 30)\n"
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
    if (a == "--screenshot" || a == "--preferences-screenshot" || a == "--preferences-pane" ||
        a == "--bundle" || a == "--address" || a == "--select" || a == "--timeout") {
      v = value();
      if (!v) return std::nullopt;
    }
    if (a == "--screenshot") {
      o.screenshot = *v;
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

// Without a session bus GLib would start one of its own (and leave it running); a missing bus
// simply means no single instance and no notifications.
bool hasSessionBus() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  return address && *address;
}

std::string objectPathFor(const std::string& id) {
  std::string path = "/" + id;
  for (char& c : path) c = c == '.' ? '/' : c;
  return path;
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

void openFiles(GApplication*, GFile** files, gint count, gchar*, gpointer) {
  for (gint i = 0; i < count; ++i) {
    char* uri = g_file_get_uri(files[i]);
    if (uri) deliverURL(uri);
    g_free(uri);
  }
}

void activated(GApplication*, gpointer data) {
  if (auto* window = static_cast<ViewerWindow*>(data)) window->present();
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

bool handURLToRunningGui(const std::string& url) {
  if (!hasSessionBus()) return false;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return false;
  GVariantBuilder uris;
  g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&uris, "s", url.c_str());
  GVariantBuilder platform;
  g_variant_builder_init(&platform, G_VARIANT_TYPE("a{sv}"));
  // The running window's application answers the desktop's standard open request; when no
  // window runs nobody owns the name and the call fails at once (nothing is started for it).
  GVariant* reply = g_dbus_connection_call_sync(bus, kGuiApplicationId, objectPathFor(kGuiApplicationId).c_str(),
                                                "org.freedesktop.Application", "Open",
                                                g_variant_new("(asa{sv})", &uris, &platform), nullptr,
                                                G_DBUS_CALL_FLAGS_NO_AUTO_START, 10000, nullptr, nullptr);
  g_object_unref(bus);
  if (!reply) return false;
  g_variant_unref(reply);
  return true;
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
  if (!gtkui::start()) {
    err << "mailhost: cannot open a display (is DISPLAY or WAYLAND_DISPLAY set?)\n";
    return kExitFailure;
  }
  useDesktopIconsForHostPanes();

  // One window per user: a second `mailhost gui` brings the first to the front instead.
  GApplication* single = nullptr;
  if (hasSessionBus()) {
    single = g_application_new(kGuiApplicationId, G_APPLICATION_HANDLES_OPEN);
    g_signal_connect(single, "open", G_CALLBACK(openFiles), nullptr);
    GError* error = nullptr;
    if (!g_application_register(single, nullptr, &error)) {
      err << "mailhost: running without single-instance hand-over: " << (error ? error->message : "") << "\n";
      g_clear_error(&error);
    } else if (g_application_get_is_remote(single)) {
      if (o.urls.empty()) {
        g_application_activate(single);
        out << "mailhost: a mailhost window is already open; brought it to the front\n";
        g_object_unref(single);
        return kExitOK;
      }
      g_object_unref(single);
      // The links go to the running window's get-URL handler.
      int code = kExitOK;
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

  MessageViewer& viewer = app.addViewer(box.messages);
  if (auto code = startBundle(o.bundle, err)) return *code;
  ViewerWindow window(app, viewer, o.mailbox.empty() ? "Mailhost" : "Inbox \u2014 " + o.mailbox);
  if (single) g_signal_connect(single, "activate", G_CALLBACK(activated), &window);
  window.present();
  // The list appears: every row is drawn once, through the table view as any redraw is.
  RTObject* tableView = msgSend<MRVHost::TableView>(
      msgSend<MRVHost::TableManager>(&viewer, MRVHost::selTableManager()), MRVHost::selTableView());
  msgSend<MRVHost::ReloadData>(tableView, MRVHost::selReloadData());
  if (o.select && *o.select < box.messages.size()) window.selectRow(*o.select);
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

  if (o.screenshot.empty() && o.preferencesScreenshot.empty()) {
    NSRunLoop::runUntil([&] { return window.isClosed(); }, 1e9);
    if (single) g_object_unref(single);
    return kExitOK;
  }

  // Screenshots show the settled state: pictures found, lists redrawn, windows laid out.
  bool settled = runUntilSettled(app, o.timeout, kQuietSeconds, {});
  if (!settled) err << "mailhost: still busy after " << o.timeout << " s; taking the screenshot as it is\n";
  NSRunLoop::runUntil([&] { return window.hasDrawnFirstFrame() && !window.isLookingUp(); }, kFrameLimitSeconds);
  gtkui::runUntilIdle(kFrameLimitSeconds);
  int code = kExitOK;
  if (!o.screenshot.empty() && !save(window.window(), o.screenshot, err)) code = kExitOutput;
  if (!o.preferencesScreenshot.empty()) {
    GtkWindow* preferences = gtkui::gtkWindowFor(*PreferencesController::shared().window);
    if (!save(GTK_WIDGET(preferences), o.preferencesScreenshot, err)) code = kExitOutput;
  }
  if (code == kExitOK) {
    out << "mailhost: " << box.messages.size() << " message" << (box.messages.size() == 1 ? "" : "s") << ", "
        << window.rowsWithPicture() << " with a picture\n";
  }
  if (single) g_object_unref(single);
  return code;
}

}  // namespace mailhost
