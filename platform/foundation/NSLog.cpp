/*
 * Formats messages and sends each line to one destination chosen from shared settings: a sink when
 * one is set, otherwise the system log, standard error, or both. logString copies the settings
 * under the mutex and writes only after releasing it, so a sink may call setLogSink without
 * deadlocking, and the shared_ptr copy keeps a sink alive while it runs even if it is replaced
 * meanwhile.
 */
#include "foundation/NSLog.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <sys/time.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <string>

namespace {

struct LogState {
  std::mutex mutex;
  std::shared_ptr<std::function<void(const std::string&)>> sink;
  bool systemLog = false;
  bool alsoStandardError = false;
};

LogState& logState() {
  static LogState* s = new LogState;  // never destroyed: threads may log during exit
  return *s;
}

void writeToStandardError(const std::string& message) {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  tm local{};
  time_t secs = tv.tv_sec;
  localtime_r(&secs, &local);
  char stamp[64];
  strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  char prefix[160];
  // Milliseconds come from the microseconds: 123456 µs prints as ".123".
  snprintf(prefix, sizeof prefix, "%s.%03ld %s[%ld] ", stamp, static_cast<long>(tv.tv_usec / 1000),
           program_invocation_short_name, static_cast<long>(getpid()));
  std::string line = prefix + message;
  // A newline is added only when the message lacks one, so lines already ending in "\n" are not
  // doubled.
  if (line.empty() || line.back() != '\n') line += '\n';
  // One write call, so lines of concurrent threads do not interleave.
  const char* p = line.data();
  size_t left = line.size();
  // A write interrupted by a signal is retried, a partial write continues from where it stopped,
  // and any other error or a zero-byte write gives up on the rest of the line.
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

void logString(const std::string& message) {
  std::shared_ptr<std::function<void(const std::string&)>> sink;
  bool systemLog = false;
  bool alsoStandardError = false;
  {
    std::lock_guard<std::mutex> lock(logState().mutex);
    sink = logState().sink;
    systemLog = logState().systemLog;
    alsoStandardError = logState().alsoStandardError;
  }
  // A sink takes every line and excludes both the system log and standard error.
  if (sink) {
    (*sink)(message);
    return;
  }
  if (systemLog) syslog(LOG_NOTICE, "%s", message.c_str());
  // Standard error gets the line when the system log is off, or in addition to it when both were
  // asked for.
  if (!systemLog || alsoStandardError) writeToStandardError(message);
}

void NSLog(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  // The first vsnprintf pass consumes its argument list, so it measures the length on a copy and
  // leaves `args` for the real pass.
  va_copy(copy, args);
  int n = vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string message;
  if (n > 0) {
    // One extra byte holds the terminating NUL that vsnprintf writes and is cut off afterwards; a
    // length of zero or an encoding error leaves the message empty, and it is still logged.
    message.resize(static_cast<size_t>(n) + 1);
    vsnprintf(message.data(), message.size(), format, args);
    message.resize(static_cast<size_t>(n));
  }
  va_end(args);
  logString(message);
}

void logToSystemLog(bool alsoStandardError) {
  std::lock_guard<std::mutex> lock(logState().mutex);
  // openlog runs only on the first call; later calls just change alsoStandardError.
  if (!logState().systemLog) openlog(program_invocation_short_name, LOG_PID, LOG_USER);
  logState().systemLog = true;
  logState().alsoStandardError = alsoStandardError;
}

void setLogSink(std::function<void(const std::string&)> sink) {
  std::lock_guard<std::mutex> lock(logState().mutex);
  // An empty std::function counts as no sink.
  if (sink) {
    logState().sink = std::make_shared<std::function<void(const std::string&)>>(std::move(sink));
  } else {
    logState().sink.reset();
  }
}
