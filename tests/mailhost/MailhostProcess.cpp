/*
 * Starts the built mailhost program at MRV_MAILHOST_PATH with the given arguments and extra
 * environment variables, and collects its exit code and both output streams. runMailhost waits for
 * the whole run through GLib's synchronous spawn. runMailhostInterrupted spawns with pipes and
 * drains both pipes on two threads. It then polls a readiness check, sends SIGINTs, and waits for
 * the child under a deadline. Both functions build the environment with childEnvironment and
 * report a death by signal as 128 plus the signal number.
 */
#include "MailhostProcess.h"

#include <glib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace {

// Starts from the test's full environment, removes MIROVIA_BUNDLE, then applies env on top,
// replacing any existing value. The returned array belongs to the caller, who frees it with
// g_strfreev.
gchar** childEnvironment(const std::map<std::string, std::string>& env) {
  gchar** envp = g_get_environ();
  // The child must not pick up a bundle override from the test's own environment.
  envp = g_environ_unsetenv(envp, "MIROVIA_BUNDLE");
  for (const auto& [key, value] : env) envp = g_environ_setenv(envp, key.c_str(), value.c_str(), TRUE);
  return envp;
}

// Reads until end of file and retries reads interrupted by a signal. It stops on any other error,
// then closes fd in either case.
std::string readAll(int fd) {
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) != 0;) {
    if (n > 0) text.append(buffer, static_cast<std::size_t>(n));
    else if (errno != EINTR) break;
  }
  ::close(fd);
  return text;
}

}  // namespace

// argv points into program and copies, so both must outlive the spawn. copies exists because args
// is const, and the GLib call takes non-const strings.
MailhostRun runMailhost(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
  std::vector<gchar*> argv;
  std::string program = MRV_MAILHOST_PATH;
  argv.push_back(program.data());
  std::vector<std::string> copies(args);
  for (auto& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);

  gchar** envp = childEnvironment(env);

  MailhostRun run;
  gchar* out = nullptr;
  gchar* err = nullptr;
  gint status = 0;
  GError* error = nullptr;
  // Waits for the child and gathers both streams in memory. Without G_SPAWN_SEARCH_PATH, argv[0]
  // is used as a path and is not searched for.
  if (g_spawn_sync(nullptr, argv.data(), envp, G_SPAWN_DEFAULT, nullptr, nullptr, &out, &err, &status, &error)) {
    run.out = out ? out : "";
    run.err = err ? err : "";
    // Example: a child killed by SIGINT (2) reports 130, while a normal exit reports its own code.
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  } else {
    // When the start fails, exitCode stays -1 and err carries GLib's message.
    run.err = error ? error->message : "spawn failed";
  }
  g_free(out);
  g_free(err);
  if (error) g_error_free(error);
  g_strfreev(envp);
  return run;
}

MailhostRun runMailhostInterrupted(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                                   const std::function<bool()>& ready, int interrupts) {
  std::vector<gchar*> argv;
  std::string program = MRV_MAILHOST_PATH;
  argv.push_back(program.data());
  std::vector<std::string> copies(args);
  for (auto& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  gchar** envp = childEnvironment(env);
  MailhostRun run;
  GPid pid = 0;
  gint outFd = -1, errFd = -1;
  GError* error = nullptr;
  // G_SPAWN_DO_NOT_REAP_CHILD leaves the child unreaped, so the waitpid loop below can read its
  // status.
  const bool started = g_spawn_async_with_pipes(nullptr, argv.data(), envp, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr,
                                                &pid, nullptr, &outFd, &errFd, &error);
  g_strfreev(envp);
  if (!started) {
    run.err = error ? error->message : "spawn failed";
    if (error) g_error_free(error);
    return run;
  }
  std::string out, err;
  // Both pipes are drained on their own threads while the child runs; otherwise a child that fills
  // a pipe would stall.
  std::thread outReader([&] { out = readAll(outFd); });
  std::thread errReader([&] { err = readAll(errFd); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!ready() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  for (int i = 0; i < interrupts; ++i) ::kill(pid, SIGINT);
  // A child that ignores the interrupt is ended, so the test fails rather than hangs.
  int status = 0;
  const auto killAt = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Polls with WNOHANG instead of blocking, so the SIGKILL deadline can take effect.
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= killAt) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Joined only after the child is reaped; each reader finishes when it reaches end of file on its
  // pipe.
  outReader.join();
  errReader.join();
  // Paired with the spawn, as GLib asks for every pid it returns.
  g_spawn_close_pid(pid);
  run.out = out;
  run.err = err;
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}
