#pragma once
// What `mailhost view` reports while it waits for the pictures: rows, pictures shown, lookups
// done and still running, and the time so far. On a terminal one line that updates in place;
// otherwise (a log, a pipe) a plain line every few seconds.
//
// Threads: the main thread only.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/NSNotificationCenter.h"

namespace mailhost {

struct ProgressState {
  std::size_t rows = 0;
  std::size_t pictures = 0;
  std::uint64_t lookupsDone = 0;
  std::size_t lookupsRunning = 0;
  std::vector<std::string> unreachable;  // "Gravatar: could not resolve host"
};

// The picture services the plug-in announced it could not reach (and has stopped asking for a
// while), as the host hears of them; a service that answers again leaves the list.
//
// Threads: the notifications arrive on the main thread; read from any thread.
class UnreachableServices {
 public:
  UnreachableServices();
  ~UnreachableServices();
  UnreachableServices(const UnreachableServices&) = delete;
  UnreachableServices& operator=(const UnreachableServices&) = delete;
  // "Name: why" for each, in the order they were first announced.
  std::vector<std::string> list() const;

 private:
  mutable std::mutex lock_;
  std::vector<std::pair<std::string, std::string>> services_;  // (name and host, "Name: why")
  NSNotificationCenter::Token unreachable_ = 0;
  NSNotificationCenter::Token reachable_ = 0;
};

class ViewProgress {
 public:
  ViewProgress(std::ostream& err, bool terminal);

  // Shows the state when it is time to (every tenth of a second on a terminal, every
  // kLineInterval seconds otherwise).
  void update(const ProgressState& state);
  // Ends the updating line; call before printing anything else. Where no line updates in place
  // (a log), the final state is written once more, so the log ends with the totals.
  void finish(const ProgressState& last);
  double elapsedSeconds() const;

  static constexpr double kLineInterval = 5.0;

 private:
  void show(const ProgressState& state);

  std::ostream& err_;
  bool terminal_;
  bool lineShown_ = false;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point lastShown_;
};

}  // namespace mailhost
