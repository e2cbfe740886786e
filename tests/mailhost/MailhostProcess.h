#pragma once
// Runs the real mailhost binary in a child process with a given HOME and captures its output.
#include <functional>
#include <map>
#include <string>
#include <vector>

struct MailhostRun {
  int exitCode = -1;
  std::string out;
  std::string err;
};

// `env` adds or replaces environment variables of the child (HOME among them).
MailhostRun runMailhost(const std::vector<std::string>& args, const std::map<std::string, std::string>& env);

// Runs mailhost like runMailhost, and once `ready` answers true (asked every few milliseconds,
// for at most 20 s) sends it `interrupts` SIGINTs, as Ctrl-C pressed that often.
MailhostRun runMailhostInterrupted(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                                   const std::function<bool()>& ready, int interrupts);
