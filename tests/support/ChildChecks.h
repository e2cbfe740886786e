#pragma once
// Checks for a scenario that runs in a process of its own (a re-executed death-test child), for
// code that patches process-wide state once: each failed check is noted, and finishChild()
// prints them on standard error ("FAILED: ...") and ends the process with 0 when none failed,
// else 1, for the parent test to assert.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

inline std::vector<std::string>& childFailures() {
  static std::vector<std::string> failures;
  return failures;
}

inline void check(bool ok, const std::string& what) {
  if (!ok) childFailures().push_back(what);
}

[[noreturn]] inline void finishChild() {
  for (const std::string& f : childFailures()) std::fprintf(stderr, "FAILED: %s\n", f.c_str());
  std::fflush(stderr);
  std::_Exit(childFailures().empty() ? 0 : 1);
}
