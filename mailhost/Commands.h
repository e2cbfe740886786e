#pragma once
// The mailhost command line: view, open-url, load-bundle, defaults, --help.
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

struct RTClass;

namespace mailhost {

class MailApplication;

// Runs one command; answers the exit code. `args` excludes the program name.
int runCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// Runs the main run loop until the application has settled: every operation queue idle, no
// block waiting on the main queue, no row being drawn, all of it for `quietSeconds` in a row.
// Answers false when `limitSeconds` passed first. `progress` (may be empty) is called now and
// then while waiting.
// The application object of this process: made on first use, registered with the runtime, and
// kept until the process ends, as the plug-in holds on to it. The caller's thread becomes the
// main thread.
MailApplication& startApplication();

// Loads and starts the bundle (`bundleOption`, else $MIROVIA_BUNDLE, else the built one); on
// failure prints the one line and answers the exit code.
std::optional<int> startBundle(const std::string& bundleOption, std::ostream& err);

// The identifier of the bundle that startBundle loads (its caches are named after it).
std::string bundleIdentifier(const std::string& bundleOption);
// The principal class of the bundle that startBundle loaded (null before it is loaded).
RTClass* principalClass(const std::string& bundleOption);

// Runs the main run loop until the work has been quiet for `quietSeconds` (true), `stop`
// answers true (true as well: the caller knows why), or `limitSeconds` pass (false).
bool runUntilSettled(MailApplication& app, double limitSeconds, double quietSeconds,
                     const std::function<void()>& progress, const std::function<bool()>& stop = {});

}  // namespace mailhost
