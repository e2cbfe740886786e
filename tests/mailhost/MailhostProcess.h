#pragma once
// Runs the real mailhost binary in a child process with a given HOME and captures its output.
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
