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

namespace mailhost {

struct ProgressState {
  std::size_t rows = 0;
  std::size_t pictures = 0;
  std::uint64_t lookupsDone = 0;
  std::size_t lookupsRunning = 0;
};

class ViewProgress {
 public:
  ViewProgress(std::ostream& err, bool terminal);

  // Shows the state when it is time to (every tenth of a second on a terminal, every
  // kLineInterval seconds otherwise).
  void update(const ProgressState& state);
  // Clears the updating line; call before printing anything else.
  void finish();
  double elapsedSeconds() const;

  static constexpr double kLineInterval = 5.0;

 private:
  std::ostream& err_;
  bool terminal_;
  bool lineShown_ = false;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point lastShown_;
};

}  // namespace mailhost
