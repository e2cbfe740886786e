#include "Commands.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>

#include "BundleLoader.h"
#include "CommandLine.h"
#include "DefaultsCommand.h"
#include "ExitCodes.h"
#include "GuiCommand.h"
#include "HostClasses.h"
#include "HtmlPage.h"
#include "Mailbox.h"
#include "MessageList.h"
#include "PictureSources.h"
#include "Progress.h"
#include "TerminalText.h"
#include "foundation/NSAppleEventDescriptor.h"
#include "foundation/NSFileManager.h"
#include "foundation/NSLog.h"
#include "foundation/NSOperationQueue.h"
#include "foundation/RunLoop.h"

namespace mailhost {
namespace {

namespace fs = std::filesystem;

constexpr double kQuietSeconds = 0.5;
constexpr double kForever = 1e9;  // "no --timeout": about thirty years

const char* kOverview =
    "usage: mailhost [-v] COMMAND [ARGS...]\n"
    "       mailhost --version | --help | help COMMAND\n"
    "\n"
    "commands:\n"
    "  view         show the senders of a mailbox with their pictures\n"
    "  open-url     deliver a get-URL event to the application (to a running gui when there is one)\n"
    "  gui          open the message viewer window (see mailhost gui --help)\n"
    "  load-bundle  load and start the plug-in bundle, and say how long it took\n"
    "  defaults     read and change the settings\n"
    "\n"
    "Every command takes --help. Options are written --name VALUE or --name=VALUE;\n"
    "-v (--verbose) also shows the plug-in's log lines, which otherwise go to the system log.\n"
    "\n"
    "The bundle is --bundle PATH, else $MIROVIA_BUNDLE, else the first Mirovia.mailbundle found\n"
    "beside the program (the build directory), in mirovia/ of $XDG_DATA_HOME (~/.local/share)\n"
    "and of each of $XDG_DATA_DIRS (/usr/local/share:/usr/share), or where it was built.\n"
    "\n"
    "exit codes:\n"
    "  0  success\n"
    "  1  the command failed (an unknown default, settings not written)\n"
    "  2  usage error\n"
    "  3  the mailbox cannot be read (missing, not a mailbox, a FIFO or a device)\n"
    "  4  no bundle at the path (no directory or no Contents/Info.plist)\n"
    "  5  the bundle's code cannot be loaded (missing executable, load error, no entry point)\n"
    "  6  the bundle names no principal class, or one that is not known\n"
    "  7  the HTML page cannot be written\n"
    "  8  --timeout ran out before the pictures settled; the list shown is incomplete\n";

const char* kViewHelp =
    "usage: mailhost view MAILBOX [--html FILE] [--timeout SECONDS] [--bundle PATH] [-v]\n"
    "\n"
    "Reads MAILBOX (an mbox file or a Maildir), loads the plug-in, draws every row and redraws\n"
    "a row when the plug-in announces a picture for its sender. While it waits it shows the\n"
    "lookups done and still running (one updating line on a terminal, else a line every few\n"
    "seconds). When the work has settled it prints the list: each row names the source whose\n"
    "picture it shows. With --html it also writes the list as a self-contained page.\n"
    "\n"
    "  --html FILE        also write the list as an HTML page (checked before any work starts)\n"
    "  --timeout SECONDS  stop waiting after SECONDS; the list is then incomplete (exit code 8)\n"
    "  --bundle PATH      the plug-in bundle to load\n"
    "  -v, --verbose      show the plug-in's log lines on standard error\n";

const char* kOpenURLHelp =
    "usage: mailhost open-url URL [--timeout SECONDS] [--bundle PATH] [-v]\n"
    "\n"
    "Delivers a get-URL event for URL to the application, as the desktop does for a link, and\n"
    "waits until the work it starts has settled (at most --timeout seconds; exit code 8).\n"
    "A running mailhost gui gets the URL instead. mirovia://refresh makes the plug-in forget\n"
    "every known and cached picture; other URLs reach mailhost's own handler.\n";

const char* kLoadBundleHelp =
    "usage: mailhost load-bundle [--bundle PATH] [-v]\n"
    "\n"
    "Loads and starts the plug-in bundle, prints how long that took, and exits.\n";

int usageError(std::ostream& err, const std::string& why, const std::string& command) {
  err << "mailhost: " << why << " (see mailhost " << (command.empty() ? "" : command + " ") << "--help)\n";
  return kExitUsage;
}

// The identifier of the bundle that startBundle loads (its caches are named after it).
std::string bundleIdentifier(const std::string& bundleOption) {
  auto bundle = NSBundle::bundleWithPath(chooseBundlePath(bundleOption));
  return bundle ? bundle->bundleIdentifier().value_or("") : "";
}

// The principal class of the bundle that startBundle loaded (null before it is loaded).
RTClass* principalClass(const std::string& bundleOption) {
  auto bundle = NSBundle::bundleWithPath(chooseBundlePath(bundleOption));
  std::optional<std::string> name = bundle ? bundle->objectForInfoDictionaryKey("NSPrincipalClass") : std::nullopt;
  return name ? objc_getClass(name->c_str()) : nullptr;
}

std::optional<double> timeoutOption(const CommandLine& line) {
  if (auto t = line.value("--timeout")) return parseSeconds("--timeout", *t);
  return std::nullopt;
}

// Why the page cannot be written to `path`, or nothing when it looks writable; asked before any
// work starts, so a wrong path costs nothing.
std::optional<std::string> cannotWrite(const std::string& path) {
  std::error_code ec;
  const auto status = fs::status(path, ec);
  if (fs::exists(status)) {
    if (fs::is_directory(status)) return "it is a directory";
    if (::access(path.c_str(), W_OK) != 0) return std::strerror(errno);
    return std::nullopt;
  }
  fs::path parent = fs::path(path).parent_path();
  if (parent.empty()) parent = ".";
  if (!fs::is_directory(parent, ec)) return "no directory " + parent.string();
  if (::access(parent.c_str(), W_OK | X_OK) != 0) return parent.string() + ": " + std::strerror(errno);
  return std::nullopt;
}

void printList(const std::string& path, const Mailbox& box, const std::vector<RowSnapshot>& rows,
               const std::vector<std::string>& sources, std::ostream& out) {
  out << "mailhost: " << rows.size() << " message" << (rows.size() == 1 ? "" : "s") << " in " << path;
  if (box.skipped > 0) {
    out << ", " << box.skipped << " malformed message" << (box.skipped == 1 ? "" : "s") << " skipped";
  }
  out << "\n";
  // The first column names the winning source, padded so the senders line up.
  std::vector<std::string> labels(rows.size());
  std::size_t width = 7;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].picture) labels[i] = sources[i].empty() ? "picture" : sources[i];
    width = std::max(width, labels[i].size());
  }
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& m = rows[i].message;
    out << '[' << labels[i] << std::string(width - labels[i].size(), ' ') << "] ";
    if (!m.senderName.empty()) {
      out << printable(m.senderName) << " <" << printable(m.senderAddress) << ">";
    } else {
      out << printable(m.senderAddress);
    }
    out << " | " << (m.subject.empty() ? "(no subject)" : printable(m.subject)) << "\n";
  }
}

int view(const CommandLine& line, std::ostream& out, std::ostream& err) {
  if (line.positional.size() != 1) throw UsageError{"view needs one MAILBOX"};
  const std::string& path = line.positional[0];
  const std::optional<double> timeout = timeoutOption(line);
  const std::optional<std::string> html = line.value("--html");
  if (html) {
    if (html->empty()) throw UsageError{"--html needs a file name"};
    if (auto why = cannotWrite(*html)) {
      err << "mailhost: cannot write the page to " << *html << ": " << *why << "\n";
      return kExitOutput;
    }
  }
  Mailbox box;
  try {
    box = readMailbox(path);
  } catch (const MailboxError& e) {
    err << "mailhost: " << e.message << "\n";
    return kExitMailbox;
  }

  MailApplication& app = startApplication();
  MessageViewer& viewer = app.addViewer(box.messages);
  const std::string bundleOption = line.value("--bundle").value_or("");
  // Listens before any lookup starts: the plug-in names the source of each picture it announces.
  const std::string identifier = bundleIdentifier(bundleOption);
  PictureSourceNamer namer(NSHomeDirectory() + "/Library/Caches/" + identifier);
  if (auto code = startBundle(bundleOption, err)) return *code;

  // The list appears: every row is drawn once, through the table view as any redraw is.
  RTObject* tableView = msgSend<MRVHost::TableView>(
      msgSend<MRVHost::TableManager>(&viewer, MRVHost::selTableManager()), MRVHost::selTableView());
  msgSend<MRVHost::ReloadData>(tableView, MRVHost::selReloadData());

  // Lookups are the background operations other than the list's own drawing.
  const std::uint64_t finishedBefore = NSOperationQueue::operationsFinished();
  auto state = [&] {
    ProgressState s;
    auto rows = viewer.list().rows();
    s.rows = rows.size();
    std::uint64_t draws = 0;
    for (const auto& r : rows) {
      s.pictures += r.picture ? 1 : 0;
      draws += static_cast<std::uint64_t>(r.draws);
    }
    const std::uint64_t finished = NSOperationQueue::operationsFinished() - finishedBefore;
    s.lookupsDone = finished > draws ? finished - draws : 0;
    const std::size_t inFlight = NSOperationQueue::operationsInFlight();
    const auto drawing = static_cast<std::size_t>(std::max(0, viewer.list().drawsInFlight()));
    s.lookupsRunning = inFlight > drawing ? inFlight - drawing : 0;
    return s;
  };
  ViewProgress progress(err, isatty(STDERR_FILENO) == 1);
  const bool settled = runUntilSettled(app, timeout.value_or(kForever), kQuietSeconds, [&] { progress.update(state()); });
  progress.finish();
  const ProgressState last = state();
  if (!settled) {
    err << "mailhost: stopped waiting after " << *timeout << " s with " << last.lookupsRunning
        << " lookup" << (last.lookupsRunning == 1 ? "" : "s") << " still running; the list is incomplete\n";
  }

  auto rows = viewer.list().rows();
  for (const auto& e : viewer.list().errors()) err << "mailhost: a picture lookup failed: " << e << "\n";
  namer.setPlugin(principalClass(bundleOption));
  std::vector<std::string> sources;
  for (const auto& row : rows) {
    sources.push_back(identifier.empty() ? std::string() : namer.sourceOf(row.picture, row.message.senderAddress));
  }
  printList(path, box, rows, sources, out);
  out.flush();

  if (html) {
    std::ofstream file(*html, std::ios::binary | std::ios::trunc);
    file << renderHtmlPage("Inbox \u2014 " + path, rows, sources);
    file.close();
    if (!file) {
      err << "mailhost: cannot write the page to " << *html << "\n";
      return kExitOutput;
    }
    std::error_code ec;
    const fs::path absolute = fs::absolute(*html, ec);
    err << "mailhost: wrote " << (ec ? *html : absolute.lexically_normal().string()) << "\n";
  }
  return settled ? kExitOK : kExitTimeout;
}

int openURL(const CommandLine& line, std::ostream& out, std::ostream& err) {
  if (line.positional.size() != 1) throw UsageError{"open-url needs one URL"};
  const std::optional<double> timeout = timeoutOption(line);
  if (handURLToRunningGui(line.positional[0])) {
    out << "mailhost: handed " << line.positional[0] << " to the running mailhost window\n";
    return kExitOK;
  }
  MailApplication& app = startApplication();
  if (auto code = startBundle(line.value("--bundle").value_or(""), err)) return *code;
  NSAppleEventDescriptor event = NSAppleEventDescriptor::getURLEvent(line.positional[0]);
  NSAppleEventDescriptor reply;
  msgSend<MRVHost::HandleGURLAppleEvent>(&app, MRVHost::selHandleGURLAppleEvent(), &event, &reply);
  if (!runUntilSettled(app, timeout.value_or(kForever), kQuietSeconds, {})) {
    err << "mailhost: stopped waiting after " << *timeout << " s; the work was still running\n";
    return kExitTimeout;
  }
  return kExitOK;
}

int loadOnly(const CommandLine& line, std::ostream& out, std::ostream& err) {
  if (!line.positional.empty()) throw UsageError{"load-bundle takes no arguments"};
  startApplication();
  auto start = std::chrono::steady_clock::now();
  if (auto code = startBundle(line.value("--bundle").value_or(""), err)) return *code;
  std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
  out << "mailhost: loaded the bundle in " << took.count() << " ms\n";
  return kExitOK;
}

struct Command {
  const char* name;
  const char* help;
  std::vector<OptionSpec> options;
  int (*run)(const CommandLine&, std::ostream&, std::ostream&);
};

const std::vector<Command>& commands() {
  static const std::vector<Command> table = {
      {"view", kViewHelp, {{"--html"}, {"--timeout"}, {"--bundle"}}, view},
      {"open-url", kOpenURLHelp, {{"--timeout"}, {"--bundle"}}, openURL},
      {"load-bundle", kLoadBundleHelp, {{"--bundle"}}, loadOnly},
  };
  return table;
}

const Command* findCommand(const std::string& name) {
  for (const auto& c : commands()) {
    if (name == c.name) return &c;
  }
  return nullptr;
}

// The plug-in's log lines go to the system log; -v also shows them here.
void routeLog(bool verbose) { logToSystemLog(verbose); }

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
  // Options before the command word: -v, --version, --help.
  std::size_t first = 0;
  bool verbose = false;
  for (; first < args.size() && !args[first].empty() && args[first][0] == '-'; ++first) {
    const std::string& a = args[first];
    if (a == "-v" || a == "--verbose") {
      verbose = true;
    } else if (a == "--version" || a == "-V") {
      out << "mailhost " << MRV_VERSION << " (Mirovia " << MRV_VERSION << ")\n";
      return kExitOK;
    } else if (a == "--help" || a == "-h") {
      out << kOverview;
      return kExitOK;
    } else {
      return usageError(err, "unknown option " + a, "");
    }
  }
  if (first >= args.size()) {
    err << kOverview;
    return kExitUsage;
  }
  const std::string& name = args[first];
  std::vector<std::string> rest(args.begin() + static_cast<std::ptrdiff_t>(first) + 1, args.end());
  if (name == "help") {
    if (rest.empty()) {
      out << kOverview;
      return kExitOK;
    }
    if (const Command* c = findCommand(rest[0])) {
      out << c->help;
      return kExitOK;
    }
    if (rest[0] == "defaults") return runDefaultsCommand({"--help"}, out, err);
    if (rest[0] == "gui") return runGuiCommand({"--help"}, out, err);
    return usageError(err, "unknown command " + rest[0], "");
  }
  if (name == "defaults") {
    routeLog(verbose);
    return runDefaultsCommand(rest, out, err);
  }
  if (name == "gui") {
    routeLog(verbose);
    return runGuiCommand(rest, out, err);
  }
  const Command* command = findCommand(name);
  if (!command) return usageError(err, "unknown command " + name, "");
  try {
    CommandLine line = parseCommandLine(rest, command->options);
    if (line.help) {
      out << command->help;
      return kExitOK;
    }
    routeLog(verbose || line.verbose);
    return command->run(line, out, err);
  } catch (const UsageError& e) {
    return usageError(err, e.message, name);
  }
}

}  // namespace mailhost
