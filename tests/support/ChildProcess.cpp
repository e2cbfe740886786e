/*
 * Starts and stops server programs for tests. spawnChild forks and runs the program with its
 * output appended to a log, startChildServer polls the caller's readiness check until a deadline,
 * and stopChild asks the child to end with SIGTERM and falls back to SIGKILL. Whenever
 * startChildServer gives up on a child, it also reaps it before answering -1.
 */
#include "ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

namespace {

// Turns fractional seconds into a steady-clock deadline; for example, 0.5 gives now plus 500 ms.
std::chrono::steady_clock::time_point after(double seconds) {
  return std::chrono::steady_clock::now() +
         std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
}

}  // namespace

pid_t spawnChild(const std::vector<std::string>& args, const std::string& log) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    // Append mode lets repeated start attempts that share one log add to it rather than overwrite
    // it; if the open fails, the child keeps the parent's output.
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
    }
    execv(argv[0], argv.data());
    // execv returns only when it fails; _exit skips the exit handlers and stdio buffers the child
    // inherited from the parent.
    _exit(127);
  }
  return pid;
}

pid_t startChildServer(const std::vector<std::string>& args, const std::string& log,
                       const std::function<bool()>& ready, double limitSeconds) {
  pid_t pid = spawnChild(args, log);
  if (pid < 0) return -1;
  const auto deadline = after(limitSeconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (ready()) return pid;
    // A child that has already exited, for example because it could not listen, is reaped here,
    // and the call answers at once instead of waiting out the limit.
    if (waitpid(pid, nullptr, WNOHANG) == pid) return -1;
    // A poll with no descriptors serves as a 10 ms sleep.
    poll(nullptr, 0, 10);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return -1;
}

void stopChild(pid_t pid, double limitSeconds) {
  // Skips the -1 from a failed start; kill with -1 or 0 would signal every process or the whole
  // process group.
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  const auto deadline = after(limitSeconds);
  // waitpid answers 0 while the child runs, and its pid once it has been reaped.
  while (waitpid(pid, nullptr, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      return;
    }
    poll(nullptr, 0, 5);
  }
}
