#pragma once
// The mailhost commands: view, open-url, load-bundle, defaults, help, --version.
#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

namespace mailhost {

class MailApplication;

// Runs one command; answers the exit code. `args` excludes the program name.
int runCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// Runs the main run loop until the application has settled: every operation queue idle, no
// block waiting on the main queue, no row being drawn, all of it for `quietSeconds` in a row.
// Answers false when `limitSeconds` passed first. `progress` (may be empty) is called now and
// then (at most ten times a second) while waiting.
bool runUntilSettled(MailApplication& app, double limitSeconds, double quietSeconds,
                     const std::function<void()>& progress);

}  // namespace mailhost
