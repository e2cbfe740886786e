/*
 * Guards that change process-wide state for a test and undo it on destruction: HOME along with the
 * user defaults that read from it, environment variables, the current clock, and the log sink,
 * which appends into a shared line list. pumpMainUntil makes the caller the main thread before
 * running the loop. refusingPort picks a loopback port and frees it again.
 */
#include "TestEnvironment.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdlib.h>

#include <stdexcept>

#include "foundation/NSFileManager.h"
#include "foundation/NSLog.h"
#include "foundation/NSUserDefaults.h"
#include "foundation/RunLoop.h"

ScopedTempHome::ScopedTempHome() {
  path_ = NSFileManager::defaultManager().createPrivateTemporaryDirectory("mrv-home");
  if (path_.empty()) throw std::runtime_error("could not create a temporary home directory");
  // The previous HOME is kept only when one was set, so the destructor unsets HOME rather than
  // setting it empty.
  if (const char* old = getenv("HOME")) previousHome_ = old;
  setenv("HOME", path_.c_str(), 1);
  // Reloaded after setenv, so the defaults are read from the new home.
  NSUserDefaults::standardUserDefaults().reload();
}

ScopedTempHome::~ScopedTempHome() {
  if (previousHome_) {
    setenv("HOME", previousHome_->c_str(), 1);
  } else {
    unsetenv("HOME");
  }
  // Pending settings are written into this home before it goes.
  NSUserDefaults::standardUserDefaults().reload();
  // Removed only after the defaults have been reloaded back to the previous home.
  NSFileManager::defaultManager().removeItemAtPath(path_);
}

ScopedEnvironment::ScopedEnvironment(Values values) {
  for (const auto& [name, value] : values) {
    const char* old = getenv(name);
    // emplace leaves an existing entry alone, so a name given twice still gets its first, original
    // value back.
    saved_.emplace(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) setenv(name, value->c_str(), 1);
    else unsetenv(name);
  }
}

ScopedEnvironment::~ScopedEnvironment() {
  for (const auto& [name, value] : saved_) {
    if (value) setenv(name.c_str(), value->c_str(), 1);
    else unsetenv(name.c_str());
  }
}

ScopedEnvironment::Values ScopedEnvironment::withoutProxies() {
  return {{"http_proxy", std::nullopt}, {"https_proxy", std::nullopt}, {"HTTPS_PROXY", std::nullopt},
          {"all_proxy", std::nullopt},  {"ALL_PROXY", std::nullopt},   {"no_proxy", std::nullopt},
          {"NO_PROXY", std::nullopt}};
}

ScopedManualClock::ScopedManualClock(double start) : clock_(std::make_shared<ManualClock>(start)) {
  // The object keeps its own reference, so advance() and set() act on the clock that is installed.
  Clock::setCurrent(clock_);
}

ScopedManualClock::~ScopedManualClock() { Clock::setCurrent(nullptr); }

bool pumpMainUntil(const std::function<bool()>& cond, double limitSeconds) {
  NSRunLoop::setMainThreadToCurrent();
  return NSRunLoop::runUntil(cond, limitSeconds);
}

LogCapture::LogCapture() : state_(std::make_shared<State>()) {
  // The sink holds the shared state and appends under its mutex, because lines can be logged from
  // any thread.
  setLogSink([state = state_](const std::string& line) {
    std::lock_guard<std::mutex> lock(state->mutex);
    state->lines.push_back(line);
  });
}

LogCapture::~LogCapture() { setLogSink(nullptr); }

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->lines;
}

void LogCapture::clear() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->lines.clear();
}

int refusingPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), length);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}
