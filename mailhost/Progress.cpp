/*
 * Reports the progress of `mailhost view` to an error stream and tracks which picture services are
 * unreachable. UnreachableServices listens for the host's unreachable and reachable notifications
 * and keeps a locked list of services keyed by name and host. ViewProgress throttles calls to
 * update() and writes one status line per call to show(): in place on a terminal, or as plain
 * lines otherwise. Call update() as often as wanted, then finish() once before printing anything
 * else.
 */
#include "Progress.h"

#include <algorithm>
#include <cstdio>
#include <ostream>

#include "host/MRVHostInterface.h"

namespace mailhost {

// lastShown_ starts at start_, so an update in the first interval prints nothing: on a terminal
// the first line appears only once 0.1 s have passed.
ViewProgress::ViewProgress(std::ostream& err, bool terminal)
    : err_(err), terminal_(terminal), start_(std::chrono::steady_clock::now()), lastShown_(start_) {}

double ViewProgress::elapsedSeconds() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
}

UnreachableServices::UnreachableServices() {
  auto& center = NSNotificationCenter::defaultCenter();
  // A missing key gives an empty string, so a notification without a host still forms a key, "Name
  // " with a trailing space.
  auto field = [](const NSNotification& note, const char* key) {
    auto it = note.userInfo.find(key);
    return it == note.userInfo.end() ? std::string() : it->second;
  };
  // The key joins name and host, so one service failing on two hosts makes two entries. A repeated
  // announcement only replaces the reason and keeps the entry's first position.
  unreachable_ = center.addObserverForName(MRVHost::kServiceUnreachableNotification, [this, field](const NSNotification& note) {
    const std::string name = field(note, MRVHost::kServiceNameKey);
    const std::string key = name + " " + field(note, MRVHost::kServiceHostKey);
    const std::string said = name + ": " + field(note, MRVHost::kServiceReasonKey);
    std::lock_guard<std::mutex> g(lock_);
    auto it = std::find_if(services_.begin(), services_.end(), [&](const auto& s) { return s.first == key; });
    if (it == services_.end()) {
      services_.emplace_back(key, said);
    } else {
      it->second = said;
    }
  });
  // Removal uses the same name and host key; the reason is not needed to match.
  reachable_ = center.addObserverForName(MRVHost::kServiceReachableNotification, [this, field](const NSNotification& note) {
    const std::string key = field(note, MRVHost::kServiceNameKey) + " " + field(note, MRVHost::kServiceHostKey);
    std::lock_guard<std::mutex> g(lock_);
    services_.erase(std::remove_if(services_.begin(), services_.end(), [&](const auto& s) { return s.first == key; }),
                    services_.end());
  });
}

UnreachableServices::~UnreachableServices() {
  NSNotificationCenter::defaultCenter().removeObserver(unreachable_);
  NSNotificationCenter::defaultCenter().removeObserver(reachable_);
}

// Entries with the same "Name: why" text are listed once. For example, one service failing the
// same way on two hosts gives one line.
std::vector<std::string> UnreachableServices::list() const {
  std::lock_guard<std::mutex> g(lock_);
  std::vector<std::string> out;
  for (const auto& s : services_) {
    if (std::find(out.begin(), out.end(), s.second) == out.end()) out.push_back(s.second);
  }
  return out;
}

void ViewProgress::update(const ProgressState& s) {
  const auto now = std::chrono::steady_clock::now();
  const double interval = terminal_ ? 0.1 : kLineInterval;
  // Throttle: calls that come sooner than the interval after the last shown line are dropped
  // without output.
  if (now - lastShown_ < std::chrono::duration<double>(interval)) return;
  lastShown_ = now;
  show(s);
}

void ViewProgress::show(const ProgressState& s) {
  char elapsed[32];
  // One decimal, e.g. 12.34 seconds is written as "12.3 s".
  std::snprintf(elapsed, sizeof elapsed, "%.1f s", elapsedSeconds());
  // Carriage return plus erase-line moves to column one and clears it, so the new text replaces
  // the old line.
  if (terminal_) err_ << "\r\033[K";
  err_ << "mailhost: " << s.rows << " rows, " << s.pictures << " with a picture; lookups: " << s.lookupsDone
       << " done, " << s.lookupsRunning << " running; ";
  if (!s.unreachable.empty()) {
    err_ << "not reached: ";
    for (std::size_t i = 0; i < s.unreachable.size(); ++i) err_ << (i ? ", " : "") << s.unreachable[i];
    err_ << "; ";
  }
  err_ << elapsed;
  // On a terminal no newline is written, so the next show() overwrites this line; lineShown_ tells
  // finish() there is a line to erase.
  if (terminal_) {
    err_ << std::flush;
    lineShown_ = true;
  } else {
    err_ << "\n" << std::flush;
  }
}

// On a terminal the line is erased and nothing is printed again. Otherwise the last state is
// written as one more plain line.
void ViewProgress::finish(const ProgressState& last) {
  if (lineShown_) err_ << "\r\033[K" << std::flush;
  lineShown_ = false;
  if (!terminal_) show(last);
}

}  // namespace mailhost
