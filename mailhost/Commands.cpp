/*
 * Runs the mailhost commands: runCommand takes the options before the command word, hands defaults
 * and gui to their own runners, and parses the rest against the command table before calling view,
 * openURL or loadOnly. Those start the one application object, load the bundle through startBundle
 * and, for view and open-url, run the main run loop through runUntilSettled until the work stays
 * quiet, the limit passes or Ctrl-C stops it. view then snapshots the list's rows, names the
 * source of each picture and prints the list, and can also write it as an HTML page. Failures are
 * reported as one line on the error stream and an exit code from ExitCodes.h.
 */
#include "Commands.h"

#include <unistd.h>

#include <algorithm>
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
#include "GuiModule.h"
#include "HostClasses.h"
#include "HtmlPage.h"
#include "Interrupt.h"
#include "Mailbox.h"
#include "MessageList.h"
#include "PageFile.h"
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

// The work must stay idle this long without a break before runUntilSettled counts it as settled.
constexpr double kQuietSeconds = 0.5;
// Used as the run loop's limit when no --timeout is given.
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
    "  7  the HTML page cannot be written, or would write over mail or a file that is no page\n"
    "  8  --timeout ran out before the pictures settled; the list shown is incomplete\n"
    "  130  interrupted (Ctrl-C); the list shown and the page written are incomplete\n";

const char* kViewHelp =
    "usage: mailhost view MAILBOX [--html FILE [--force]] [--sort date|file] [--timeout SECONDS]\n"
    "                     [--bundle PATH] [-v]\n"
    "\n"
    "Reads MAILBOX (an mbox file or a Maildir), loads the plug-in, draws every row and redraws\n"
    "a row when the plug-in announces a picture for its sender. While it waits it shows the\n"
    "lookups done and still running, and the picture services that could not be reached (one\n"
    "updating line on a terminal, else a line every few seconds). When the work has settled it\n"
    "prints the list, newest first: each row names the source whose picture it shows (\"-\" for\n"
    "none). Every message is listed; one without a usable sender shows what its From says.\n"
    "With --html it also writes the list as a self-contained page. Ctrl-C stops waiting and\n"
    "shows what there is; a second Ctrl-C ends at once.\n"
    "\n"
    "  --html FILE        also write the list as an HTML page (checked before any work starts;\n"
    "                     never the mailbox or a file inside the Maildir)\n"
    "  --force            let --html write over an existing file that is not an HTML page\n"
    "  --sort ORDER       date (newest first, the default) or file (the mailbox's own order)\n"
    "  --timeout SECONDS  stop waiting after SECONDS; the list is then incomplete (exit code 8)\n"
    "  --bundle PATH      the plug-in bundle to load\n"
    "  -v, --verbose      show the plug-in's log lines on standard error, and name the messages\n"
    "                     without a usable sender and the pieces that are not messages\n";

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

// Prints, for example, "mailhost: unknown option --x (see mailhost view --help)", or "(see
// mailhost --help)" when no command is named, and answers kExitUsage.
int usageError(std::ostream& err, const std::string& why, const std::string& command) {
  err << "mailhost: " << why << " (see mailhost " << (command.empty() ? "" : command + " ") << "--help)\n";
  return kExitUsage;
}

}  // namespace

// Reads the chosen bundle's Info.plist without loading its code; answers "" when there is no
// bundle or it has no identifier, and view then leaves every source unnamed.
std::string bundleIdentifier(const std::string& bundleOption) {
  auto bundle = NSBundle::bundleWithPath(chooseBundlePath(bundleOption));
  return bundle ? bundle->bundleIdentifier().value_or("") : "";
}

// Looks the class up in the runtime by name, so it is null when there is no bundle, it names no
// class, or its code has not yet registered that class.
RTClass* principalClass(const std::string& bundleOption) {
  auto bundle = NSBundle::bundleWithPath(chooseBundlePath(bundleOption));
  std::optional<std::string> name = bundle ? bundle->objectForInfoDictionaryKey("NSPrincipalClass") : std::nullopt;
  return name ? objc_getClass(name->c_str()) : nullptr;
}

namespace {

// Empty without --timeout; a value that is not a positive, finite number throws UsageError through
// parseSeconds.
std::optional<double> timeoutOption(const CommandLine& line) {
  if (auto t = line.value("--timeout")) return parseSeconds("--timeout", *t);
  return std::nullopt;
}

// How many messages name no usable sender.
std::size_t withoutSender(const std::vector<RowSnapshot>& rows) {
  // A row whose message has an empty sender address counts as one without a usable sender.
  return static_cast<std::size_t>(std::count_if(rows.begin(), rows.end(), [](const RowSnapshot& r) {
    return r.message.senderAddress.empty();
  }));
}

// plural(1, "lookup", "lookups") gives "1 lookup"; plural(0, ...) gives "0 lookups".
std::string plural(std::size_t n, const std::string& one, const std::string& many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

void printList(const std::string& path, const Mailbox& box, const std::vector<RowSnapshot>& rows,
               const std::vector<std::string>& sources, bool verbose, std::ostream& out, std::ostream& err) {
  out << "mailhost: " << plural(rows.size(), "message", "messages") << " in " << path;
  if (const std::size_t n = withoutSender(rows)) out << ", " << n << " without a usable sender";
  if (!box.skipped.empty()) out << "; " << plural(box.skipped.size(), "piece", "pieces") << " skipped, not a message";
  out << "\n";
  // The first column names the winning source ("-" for none), padded so the senders line up.
  std::vector<std::string> labels(rows.size(), "-");
  // Starting at 7, the length of "picture", the column is never narrower than that; a 12-character
  // source widens it to 12, and "-" is then padded with 11 spaces.
  std::size_t width = 7;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // `sources` must hold one entry per row; a row with a picture but an unnamed source shows
    // "picture".
    if (rows[i].picture) labels[i] = sources[i].empty() ? "picture" : sources[i];
    width = std::max(width, labels[i].size());
  }
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& m = rows[i].message;
    out << '[' << labels[i] << std::string(width - labels[i].size(), ' ') << "] " << printable(senderLabel(m))
        << " | " << (m.subject.empty() ? "(no subject)" : printable(m.subject)) << "\n";
  }
  // The detail lines below go to `err`, and only with -v.
  if (!verbose) return;
  for (const auto& r : rows) {
    if (!r.message.senderAddress.empty()) continue;
    err << "mailhost: no usable sender: " << printable(senderLabel(r.message)) << " | "
        << (r.message.subject.empty() ? "(no subject)" : printable(r.message.subject)) << "\n";
  }
  for (const auto& piece : box.skipped) err << "mailhost: skipped, not a message: " << printable(piece) << "\n";
}

// Checks the options and the page target, reads and sorts the mailbox, hands the messages to a
// viewer, starts the bundle, draws every row and waits for the pictures, then prints the list and
// writes the page; the exit code tells whether the wait settled, timed out or was interrupted.
int view(const CommandLine& line, std::ostream& out, std::ostream& err) {
  if (line.positional.size() != 1) throw UsageError{"view needs one MAILBOX"};
  const std::string& path = line.positional[0];
  const std::optional<double> timeout = timeoutOption(line);
  const std::optional<std::string> html = line.value("--html");
  const bool force = line.value("--force").has_value();
  MessageOrder order = MessageOrder::NewestFirst;
  if (auto sort = line.value("--sort")) {
    if (*sort == "file") {
      order = MessageOrder::File;
    } else if (*sort != "date") {
      throw UsageError{"--sort takes date or file, not \"" + *sort + "\""};
    }
  }
  // Checking the page target before any work starts makes a bad --html fail at once with
  // kExitOutput; it is checked again before writing.
  if (html) {
    if (html->empty()) throw UsageError{"--html needs a file name"};
    if (auto why = whyPageCannotBeWritten(*html, path, force)) {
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
  // The order is fixed here, before the viewer takes the messages.
  sortMessages(box.messages, order);

  MailApplication& app = startApplication();
  // The list owns the messages from here on; a mailbox of long messages is not kept twice.
  MessageViewer& viewer = app.addViewer(std::move(box.messages));
  UnreachableServices unreachable;
  const std::string bundleOption = line.value("--bundle").value_or("");
  // Listens before any lookup starts: the plug-in names the source of each picture it announces.
  const std::string identifier = bundleIdentifier(bundleOption);
  PictureSourceNamer namer(NSHomeDirectory() + "/Library/Caches/" + identifier);
  if (auto code = startBundle(bundleOption, err)) return *code;
  InterruptWatch::install();

  // Lookups are the background operations other than the list's own drawing; both counts are
  // taken before the first drawing is queued, which on a large mailbox overlaps much of it.
  const std::uint64_t finishedBefore = NSOperationQueue::operationsFinished();
  const std::uint64_t drawsBefore = viewer.list().drawsFinished();
  // The list appears: every row is drawn once, through the table view as any redraw is.
  RTObject* tableView = msgSend<MRVHost::TableView>(
      msgSend<MRVHost::TableManager>(&viewer, MRVHost::selTableManager()), MRVHost::selTableView());
  // Both counters above were read before this call, which queues the drawing of every row.
  msgSend<MRVHost::ReloadData>(tableView, MRVHost::selReloadData());

  std::uint64_t lookupsDone = 0;
  auto state = [&] {
    ProgressState s;
    s.rows = viewer.list().rowCount();
    s.pictures = viewer.list().rowsWithPicture();
    // A drawing counts in the list as it ends and in the queues just after: read in this order
    // the difference never counts a drawing as a lookup, and the count shown only goes up.
    const std::uint64_t draws = viewer.list().drawsFinished() - drawsBefore;
    const std::uint64_t finished = NSOperationQueue::operationsFinished() - finishedBefore;
    // The queues finished 10 operations and the list 4 drawings: 6 lookups. std::max keeps the
    // count from ever dropping below a value already shown.
    lookupsDone = std::max(lookupsDone, finished > draws ? finished - draws : 0);
    s.lookupsDone = lookupsDone;
    const std::size_t inFlight = NSOperationQueue::operationsInFlight();
    // A negative in-flight drawing count is read as zero; lookups running is what is in flight
    // minus drawings, floored at zero.
    const auto drawing = static_cast<std::size_t>(std::max(0, viewer.list().drawsInFlight()));
    s.lookupsRunning = inFlight > drawing ? inFlight - drawing : 0;
    s.unreachable = unreachable.list();
    return s;
  };
  // Tells ViewProgress whether standard error is a terminal.
  ViewProgress progress(err, isatty(STDERR_FILENO) == 1);
  bool interrupted = false;
  // runUntilSettled answers true both when the work settles and when `stop` does, so the stop
  // callback records in `interrupted` which of the two it was.
  const bool settled = runUntilSettled(app, timeout.value_or(kForever), kQuietSeconds, [&] {
    progress.update(state());
  }, [&] { return interrupted = InterruptWatch::interrupted(); });
  // Read once more after the loop so the summary and the list use the final counts.
  const ProgressState last = state();
  progress.finish(last);
  if (interrupted) {
    err << "mailhost: interrupted with " << plural(last.lookupsRunning, "lookup", "lookups")
        << " still running; the list is incomplete\n";
  } else if (!settled) {
    // Reached only when the limit ran out first, which is the --timeout value.
    err << "mailhost: stopped waiting after " << *timeout << " s with " << plural(last.lookupsRunning, "lookup", "lookups")
        << " still running; the list is incomplete\n";
  }
  for (const auto& service : last.unreachable) err << "mailhost: could not reach " << service << "\n";

  auto rows = viewer.list().rows();
  for (const auto& e : viewer.list().errors()) err << "mailhost: a picture lookup failed: " << e << "\n";
  // Asked only now, once the bundle has been loaded, so that its principal class can be found.
  namer.setPlugin(principalClass(bundleOption));
  std::vector<std::string> sources;
  for (const auto& row : rows) {
    // An empty source is left for rows without a sender and for every row when the bundle has no
    // identifier.
    sources.push_back(identifier.empty() || row.message.senderAddress.empty()
                          ? std::string()
                          : namer.sourceOf(row.picture, row.message.senderAddress));
  }
  printList(path, box, rows, sources, line.verbose, out, err);
  out.flush();

  // Interruption outranks a timeout, which outranks success; a page that fails to be written still
  // answers kExitOutput instead.
  const int done = interrupted ? kExitInterrupted : settled ? kExitOK : kExitTimeout;
  if (html) {
    // Asked again: the place may have changed while the pictures came in.
    std::optional<std::string> why = whyPageCannotBeWritten(*html, path, force);
    // Both calls answer a reason on failure and nothing on success; the first reason found is the
    // one reported.
    if (!why) why = writePageFile(*html, renderHtmlPage("Inbox \u2014 " + path, rows, sources));
    if (why) {
      err << "mailhost: cannot write the page to " << *html << ": " << *why << "\n";
      return kExitOutput;
    }
    std::error_code ec;
    const fs::path absolute = fs::absolute(*html, ec);
    // From /home/u, "out/../page.html" is reported as "/home/u/page.html"; the name as given is
    // used if the absolute path cannot be made.
    err << "mailhost: wrote " << (ec ? *html : absolute.lexically_normal().string()) << "\n";
  }
  if (interrupted) err << "mailhost: interrupted\n";
  return done;
}

// The --timeout value is checked first, so a bad one is a usage error even when a running gui
// takes the URL; in that case no application or bundle is started in this process.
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
  // No progress or stop callback here: only settling or the limit ends the wait.
  if (!runUntilSettled(app, timeout.value_or(kForever), kQuietSeconds, {})) {
    err << "mailhost: stopped waiting after " << *timeout << " s; the work was still running\n";
    return kExitTimeout;
  }
  return kExitOK;
}

// The time measured covers choosing, loading and starting the bundle, but not startApplication.
int loadOnly(const CommandLine& line, std::ostream& out, std::ostream& err) {
  if (!line.positional.empty()) throw UsageError{"load-bundle takes no arguments"};
  startApplication();
  auto start = std::chrono::steady_clock::now();
  if (auto code = startBundle(line.value("--bundle").value_or(""), err)) return *code;
  std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
  out << "mailhost: loaded the bundle in " << took.count() << " ms\n";
  return kExitOK;
}

// One command of the table: the word that selects it, the text printed for its --help, the options
// given to parseCommandLine, and the function run with the parsed line.
struct Command {
  const char* name;
  const char* help;
  std::vector<OptionSpec> options;
  int (*run)(const CommandLine&, std::ostream&, std::ostream&);
};

// Built once, on first use, and then shared by every lookup.
const std::vector<Command>& commands() {
  static const std::vector<Command> table = {
      {"view", kViewHelp, {{"--html"}, {"--force", false}, {"--sort"}, {"--timeout"}, {"--bundle"}}, view},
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

// setMainThreadToCurrent and registerHostClasses run on each call; the application object is made
// only on the first one.
MailApplication& startApplication() {
  NSRunLoop::setMainThreadToCurrent();
  registerHostClasses();
  // Never deleted, so the reference stays valid until the process ends.
  static MailApplication* app = new MailApplication();
  RTSetApplication(app);
  return *app;
}

// The LoadedBundle is dropped: the code stays loaded and the principal class is found again by
// name later. Only BundleLoadError is caught here.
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
                     const std::function<void()>& progress, const std::function<bool()>& stop) {
  using Steady = std::chrono::steady_clock;
  std::optional<Steady::time_point> quietSince;
  // Starting a second back makes progress run on the first tick.
  auto lastProgress = Steady::now() - std::chrono::seconds(1);
  return NSRunLoop::runUntil(
      [&] {
        auto now = Steady::now();
        // Progress runs at most once every 100 ms, however often the run loop ticks.
        if (progress && now - lastProgress >= std::chrono::milliseconds(100)) {
          lastProgress = now;
          progress();
        }
        // Checked before quietness, so a stop ends the wait at once, even with work still running.
        if (stop && stop()) return true;
        bool drawing = false;
        // A single viewer still drawing keeps the application busy.
        for (MessageViewer* v : app.viewers()) drawing = drawing || v->list().isDrawing();
        bool quiet = !drawing && NSOperationQueue::allQueuesIdle() && !NSRunLoop::hasPendingBlocks();
        if (!quiet) {
          // Any busy tick restarts the quiet stretch: with 0.5 s, idle at 1.0 s, busy at 1.3 s and
          // idle again at 1.4 s settles at 1.9 s at the earliest.
          quietSince.reset();
          return false;
        }
        if (!quietSince) quietSince = now;
        return now - *quietSince >= std::chrono::duration<double>(quietSeconds);
      },
      limitSeconds);
}

// Options before the command word apply to every command; defaults and gui parse their own
// arguments, and the other commands go through parseCommandLine and their table entry.
int runCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  // Options before the command word: -v, --version, --help.
  std::size_t first = 0;
  bool verbose = false;
  // Scanning stops at the first word that does not start with a dash, which is the command word;
  // --version and --help answer at once, whatever follows them.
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
  // With no command the overview goes to standard error with the usage code, unlike --help, which
  // goes to standard output with success.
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
    // defaults and gui are not in the table, so their help comes from their own runners, given
    // {"--help"}.
    if (rest[0] == "defaults") return runDefaultsCommand({"--help"}, out, err);
    if (rest[0] == "gui") return runGuiFromModule({"--help"}, out, err);
    return usageError(err, "unknown command " + rest[0], "");
  }
  if (name == "defaults") {
    // Only the -v given before the command word reaches the log routing for these two commands.
    routeLog(verbose);
    return runDefaultsCommand(rest, out, err);
  }
  if (name == "gui") {
    routeLog(verbose);
    return runGuiFromModule(rest, out, err);
  }
  const Command* command = findCommand(name);
  if (!command) return usageError(err, "unknown command " + name, "");
  try {
    CommandLine line = parseCommandLine(rest, command->options);
    if (line.help) {
      out << command->help;
      return kExitOK;
    }
    // -v counts whether it comes before or after the command word.
    line.verbose = line.verbose || verbose;
    routeLog(line.verbose);
    return command->run(line, out, err);
  } catch (const UsageError& e) {
    return usageError(err, e.message, name);
  }
}

}  // namespace mailhost
