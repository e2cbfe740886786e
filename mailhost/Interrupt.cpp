/*
 * Handles SIGINT in two stages. The signal handler only writes one byte to a pipe. A detached
 * watcher thread reads that pipe outside signal context: the first byte sets a flag that
 * interrupted() reports and wakes the main run loop, and any later byte flushes the settings and
 * exits at once. install creates the pipe and the thread before it registers the handler, so the
 * handler always has a write end.
 */
#include "Interrupt.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <string_view>
#include <thread>

#include "foundation/NSUserDefaults.h"
#include "foundation/RunLoop.h"

namespace mailhost {
namespace {

std::atomic<bool> gInterrupted{false};
int gWakeFd = -1;  // the write end of the watcher's pipe

void onInterrupt(int) {
  // errno is saved and restored around the write, so the interrupted code never sees it change.
  const int saved = errno;
  const char byte = 1;
  [[maybe_unused]] ssize_t n = ::write(gWakeFd, &byte, 1);
  errno = saved;
}

void say(std::string_view text) {
  [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
}

void watch(int readFd) {
  int seen = 0;
  for (;;) {
    char byte;
    const ssize_t n = ::read(readFd, &byte, 1);
    // A read interrupted by a signal is retried; end of file or an error ends the watcher.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    if (++seen == 1) {
      gInterrupted = true;
      dispatch_async_main([] {});  // wakes a waiting main run loop
      continue;
    }
    // The second interrupt: end now, but leave the terminal and the settings in order.
    if (::isatty(STDERR_FILENO) == 1) say("\r\033[K");
    say("mailhost: interrupted\n");
    // _exit skips destructors and exit handlers, so the settings must be written here first.
    NSUserDefaults::standardUserDefaults().synchronize();
    ::_exit(kExitInterrupted);
  }
}

}  // namespace

void InterruptWatch::install() {
  static std::once_flag once;
  std::call_once(once, [] {
    int fds[2];
    // If the pipe cannot be made, no handler is installed and SIGINT keeps its default action.
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    gWakeFd = fds[1];
    std::thread(watch, fds[0]).detach();
    struct sigaction action{};
    action.sa_handler = onInterrupt;
    sigemptyset(&action.sa_mask);
    // With SA_RESTART, system calls the signal interrupts are restarted instead of failing with
    // EINTR.
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, nullptr);
  });
}

bool InterruptWatch::interrupted() { return gInterrupted.load(); }

}  // namespace mailhost
