#include "Commands.h"

#include <unistd.h>

#include <charconv>
#include <chrono>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>

#include "BundleLoader.h"
#include "DefaultsCommand.h"
#include "ExitCodes.h"
#include "GuiCommand.h"
#include "HostClasses.h"
#include "HtmlPage.h"
#include "Mailbox.h"
#include "MessageList.h"
#include "foundation/NSAppleEventDescriptor.h"
#include "foundation/NSOperationQueue.h"
#include "foundation/RunLoop.h"

namespace mailhost {
namespace {

constexpr double kDefaultTimeout = 30.0;
constexpr double kQuietSeconds = 0.5;

const char* kHelp =
    "usage: mailhost view MAILBOX [--html FILE] [--timeout SECONDS] [--bundle PATH]\n"
    "       mailhost open-url URL [--timeout SECONDS] [--bundle PATH]\n"
    "       mailhost load-bundle [--bundle PATH]\n"
    "       mailhost gui [MAILBOX] [--screenshot FILE] [--preferences-screenshot FILE] [--select ROW]\n"
    "                    [--address ADDRESS] [--timeout SECONDS] [--bundle PATH]\n"
    "       mailhost defaults [read [KEY] | write KEY [-bool|-int|-float|-string] VALUE | delete KEY]\n"
    "       mailhost --help\n"
    "\n"
    "view         shows the senders of an mbox file or Maildir with their pictures, waits until\n"
    "             the pictures have settled (at most --timeout seconds, default 30), prints the\n"
    "             list and, with --html, writes it as a self-contained HTML page\n"
    "open-url     delivers a get-URL event for URL to the application (to a running gui when\n"
    "             there is one)\n"
    "gui          opens the message viewer window; with --screenshot it waits until the pictures\n"
    "             have settled, writes the window as PNG and exits\n"
    "load-bundle  loads and starts the plug-in bundle, prints how long that took, and exits\n"
    "defaults     reads and changes the settings (~/Library/Preferences/com.apple.mail.plist)\n"
    "\n"
    "The bundle is --bundle PATH, else $MIROVIA_BUNDLE, else the bundle built with mailhost.\n"
    "\n"
    "exit codes:\n"
    "  0  success\n"
    "  1  the command failed (an unknown default, settings not written)\n"
    "  2  usage error\n"
    "  3  the mailbox cannot be read\n"
    "  4  no bundle at the path (no directory or no Contents/Info.plist)\n"
    "  5  the bundle's code cannot be loaded (missing executable, load error, no entry point)\n"
    "  6  the bundle names no principal class, or one that is not known\n"
    "  7  the HTML page cannot be written\n";

struct Options {
  std::vector<std::string> positional;
  std::string html;
  std::string bundle;
  double timeout = kDefaultTimeout;
};

// Parses the shared options; nullopt (with a message) on an unknown or incomplete option.
std::optional<Options> parseOptions(const std::vector<std::string>& args, std::ostream& err) {
  Options o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= args.size()) {
        err << "mailhost: " << a << " needs a value\n";
        return std::nullopt;
      }
      return args[++i];
    };
    if (a == "--html") {
      auto v = value();
      if (!v) return std::nullopt;
      o.html = *v;
    } else if (a == "--bundle") {
      auto v = value();
      if (!v) return std::nullopt;
      o.bundle = *v;
    } else if (a == "--timeout") {
      auto v = value();
      if (!v) return std::nullopt;
      double t = 0;
      auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), t);
      if (ec != std::errc() || end != v->data() + v->size() || !(t > 0)) {
        err << "mailhost: --timeout needs a positive number of seconds, not " << *v << "\n";
        return std::nullopt;
      }
      o.timeout = t;
    } else if (a.size() > 1 && a[0] == '-' && a != "-") {
      err << "mailhost: unknown option " << a << "\n";
      return std::nullopt;
    } else {
      o.positional.push_back(a);
    }
  }
  return o;
}

int usageError(std::ostream& err, const std::string& why) {
  err << "mailhost: " << why << " (see mailhost --help)\n";
  return kExitUsage;
}

// Mail text as it may be shown on a terminal: control characters (C0, DEL and the UTF-8 encoded
// C1 range) would let a sender move the cursor, recolour or retitle the user's terminal, so
// each one is shown as U+FFFD.
std::string printable(const std::string& text) {
  std::string shown;
  shown.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const bool c1 = c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(text[i + 1]) <= 0x9F;
    if (c < 0x20 || c == 0x7F || c1) {
      shown += "\xEF\xBF\xBD";
      if (c1) ++i;
    } else {
      shown += text[i];
    }
  }
  return shown;
}

void printList(const std::string& path, const Mailbox& box, const std::vector<RowSnapshot>& rows, std::ostream& out) {
  out << "mailhost: " << rows.size() << " message" << (rows.size() == 1 ? "" : "s") << " in " << path;
  if (box.skipped > 0) {
    out << ", " << box.skipped << " malformed message" << (box.skipped == 1 ? "" : "s") << " skipped";
  }
  out << "\n";
  for (const auto& row : rows) {
    const auto& m = row.message;
    out << (row.picture ? "[picture] " : "[       ] ");
    if (!m.senderName.empty()) {
      out << printable(m.senderName) << " <" << printable(m.senderAddress) << ">";
    } else {
      out << printable(m.senderAddress);
    }
    out << " | " << (m.subject.empty() ? "(no subject)" : printable(m.subject)) << "\n";
  }
}

int view(const Options& o, std::ostream& out, std::ostream& err) {
  if (o.positional.size() != 1) return usageError(err, "view needs one MAILBOX");
  const std::string& path = o.positional[0];
  Mailbox box;
  try {
    box = readMailbox(path);
  } catch (const MailboxError& e) {
    err << "mailhost: " << e.message << "\n";
    return kExitMailbox;
  }

  MailApplication& app = startApplication();
  MessageViewer& viewer = app.addViewer(box.messages);
  if (auto code = startBundle(o.bundle, err)) return *code;

  // The list appears: every row is drawn once, through the table view as any redraw is.
  RTObject* tableView = msgSend<MRVHost::TableView>(
      msgSend<MRVHost::TableManager>(&viewer, MRVHost::selTableManager()), MRVHost::selTableView());
  msgSend<MRVHost::ReloadData>(tableView, MRVHost::selReloadData());

  const bool terminal = isatty(STDERR_FILENO);
  auto progress = [&] {
    if (!terminal) return;
    int shown = 0;
    auto rows = viewer.list().rows();
    for (const auto& r : rows) shown += r.picture ? 1 : 0;
    err << "\rmailhost: drawing " << rows.size() << " rows, " << shown << " with a picture..." << std::flush;
  };
  bool settled = runUntilSettled(app, o.timeout, kQuietSeconds, progress);
  if (terminal) err << "\r\033[K" << std::flush;
  if (!settled) err << "mailhost: still busy after " << o.timeout << " s; showing the list as it is\n";

  auto rows = viewer.list().rows();
  for (const auto& e : viewer.list().errors()) err << "mailhost: a picture lookup failed: " << e << "\n";
  printList(path, box, rows, out);

  if (!o.html.empty()) {
    std::ofstream file(o.html, std::ios::binary | std::ios::trunc);
    file << renderHtmlPage("Inbox \u2014 " + path, rows);
    file.close();
    if (!file) {
      err << "mailhost: cannot write " << o.html << "\n";
      return kExitOutput;
    }
  }
  return kExitOK;
}

int openURL(const Options& o, std::ostream& out, std::ostream& err) {
  if (o.positional.size() != 1) return usageError(err, "open-url needs one URL");
  if (handURLToRunningGui(o.positional[0])) {
    out << "mailhost: handed " << o.positional[0] << " to the running mailhost window\n";
    return kExitOK;
  }
  MailApplication& app = startApplication();
  if (auto code = startBundle(o.bundle, err)) return *code;
  NSAppleEventDescriptor event = NSAppleEventDescriptor::getURLEvent(o.positional[0]);
  NSAppleEventDescriptor reply;
  msgSend<MRVHost::HandleGURLAppleEvent>(&app, MRVHost::selHandleGURLAppleEvent(), &event, &reply);
  if (!runUntilSettled(app, o.timeout, kQuietSeconds, {})) {
    err << "mailhost: still busy after " << o.timeout << " s\n";
  }
  return kExitOK;
}

int loadOnly(const Options& o, std::ostream& out, std::ostream& err) {
  if (!o.positional.empty()) return usageError(err, "load-bundle takes no arguments");
  startApplication();
  auto start = std::chrono::steady_clock::now();
  if (auto code = startBundle(o.bundle, err)) return *code;
  std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
  out << "mailhost: loaded the bundle in " << took.count() << " ms\n";
  return kExitOK;
}

}  // namespace

MailApplication& startApplication() {
  NSRunLoop::setMainThreadToCurrent();
  registerHostClasses();
  static MailApplication* app = new MailApplication();
  RTSetApplication(app);
  return *app;
}

std::optional<int> startBundle(const std::string& bundleOption, std::ostream& err) {
  try {
    loadBundle(chooseBundlePath(bundleOption));
  } catch (const BundleLoadError& e) {
    err << "mailhost: " << e.message << "\n";
    return e.exitCode;
  }
  return std::nullopt;
}

bool runUntilSettled(MailApplication& app, double limitSeconds, double quietSeconds,
                     const std::function<void()>& progress) {
  using Steady = std::chrono::steady_clock;
  std::optional<Steady::time_point> quietSince;
  auto lastProgress = Steady::now() - std::chrono::seconds(1);
  return NSRunLoop::runUntil(
      [&] {
        auto now = Steady::now();
        if (progress && now - lastProgress >= std::chrono::milliseconds(100)) {
          lastProgress = now;
          progress();
        }
        bool drawing = false;
        for (MessageViewer* v : app.viewers()) drawing = drawing || v->list().isDrawing();
        bool quiet = !drawing && NSOperationQueue::allQueuesIdle() && !NSRunLoop::hasPendingBlocks();
        if (!quiet) {
          quietSince.reset();
          return false;
        }
        if (!quietSince) quietSince = now;
        return now - *quietSince >= std::chrono::duration<double>(quietSeconds);
      },
      limitSeconds);
}

int runCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (args.empty()) {
    err << kHelp;
    return kExitUsage;
  }
  const std::string& command = args[0];
  if (command == "--help" || command == "-h" || command == "help") {
    out << kHelp;
    return kExitOK;
  }
  std::vector<std::string> rest(args.begin() + 1, args.end());
  if (command == "defaults") return runDefaultsCommand(rest, out, err);
  if (command == "gui") return runGuiCommand(rest, out, err);

  auto options = parseOptions(rest, err);
  if (!options) return kExitUsage;
  if (command == "view") return view(*options, out, err);
  if (command == "open-url") return openURL(*options, out, err);
  if (command == "load-bundle") return loadOnly(*options, out, err);
  return usageError(err, "unknown command " + command);
}

}  // namespace mailhost
