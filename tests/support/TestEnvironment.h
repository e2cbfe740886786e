#pragma once
// Helpers that isolate a test from the machine: a private HOME, a manual clock, a pumped main
// run loop and captured log lines.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "foundation/Clock.h"

// A fresh private directory as HOME for the lifetime of the object. The standard user
// defaults follow it (reload) and go back to the previous HOME afterwards.
class ScopedTempHome {
 public:
  ScopedTempHome();
  ~ScopedTempHome();
  ScopedTempHome(const ScopedTempHome&) = delete;
  ScopedTempHome& operator=(const ScopedTempHome&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::optional<std::string> previousHome_;
};

// Sets (a value) or unsets (nullopt) environment variables for its lifetime; create it before
// any thread reads them (the proxy variables are read by every load).
class ScopedEnvironment {
 public:
  using Values = std::vector<std::pair<const char*, std::optional<std::string>>>;
  explicit ScopedEnvironment(Values values);
  ~ScopedEnvironment();
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;
  // Every proxy variable unset: loads go direct whatever the machine running the tests says.
  static Values withoutProxies();

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// Installs a ManualClock as the process's clock; the real clock comes back on destruction.
class ScopedManualClock {
 public:
  explicit ScopedManualClock(double start = 1.8e9);
  ~ScopedManualClock();
  ScopedManualClock(const ScopedManualClock&) = delete;
  ScopedManualClock& operator=(const ScopedManualClock&) = delete;
  void advance(double seconds) { clock_->advance(seconds); }
  void set(double seconds) { clock_->set(seconds); }
  double now() const { return clock_->now(); }
  ManualClock& clock() { return *clock_; }

 private:
  std::shared_ptr<ManualClock> clock_;
};

// Makes the calling thread the main thread and runs the main run loop until `cond` holds or
// `limitSeconds` of real time pass. Answers whether `cond` held.
bool pumpMainUntil(const std::function<bool()>& cond, double limitSeconds = 10);

// A port on 127.0.0.1 where nothing listens: connecting to it is refused at once.
int refusingPort();

// Collects the NSLog lines (without time and process prefix) written while it is alive.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  std::vector<std::string> lines() const;
  void clear();

 private:
  struct State {
    mutable std::mutex mutex;
    std::vector<std::string> lines;
  };
  std::shared_ptr<State> state_;
};
