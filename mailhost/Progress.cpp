#include "Progress.h"

#include <cstdio>
#include <ostream>

namespace mailhost {

ViewProgress::ViewProgress(std::ostream& err, bool terminal)
    : err_(err), terminal_(terminal), start_(std::chrono::steady_clock::now()), lastShown_(start_) {}

double ViewProgress::elapsedSeconds() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
}

void ViewProgress::update(const ProgressState& s) {
  const auto now = std::chrono::steady_clock::now();
  const double interval = terminal_ ? 0.1 : kLineInterval;
  if (now - lastShown_ < std::chrono::duration<double>(interval)) return;
  lastShown_ = now;
  char elapsed[32];
  std::snprintf(elapsed, sizeof elapsed, "%.1f s", elapsedSeconds());
  if (terminal_) err_ << "\r\033[K";
  err_ << "mailhost: " << s.rows << " rows, " << s.pictures << " with a picture; lookups: " << s.lookupsDone
       << " done, " << s.lookupsRunning << " running; " << elapsed;
  if (terminal_) {
    err_ << std::flush;
    lineShown_ = true;
  } else {
    err_ << "\n" << std::flush;
  }
}

void ViewProgress::finish() {
  if (lineShown_) err_ << "\r\033[K" << std::flush;
  lineShown_ = false;
}

}  // namespace mailhost
