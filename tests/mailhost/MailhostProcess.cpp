#include "MailhostProcess.h"

#include <glib.h>
#include <sys/wait.h>

MailhostRun runMailhost(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
  std::vector<gchar*> argv;
  std::string program = MRV_MAILHOST_PATH;
  argv.push_back(program.data());
  std::vector<std::string> copies(args);
  for (auto& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);

  gchar** envp = g_get_environ();
  // The child must not pick up a bundle override from the test's own environment.
  envp = g_environ_unsetenv(envp, "MIROVIA_BUNDLE");
  for (const auto& [key, value] : env) envp = g_environ_setenv(envp, key.c_str(), value.c_str(), TRUE);

  MailhostRun run;
  gchar* out = nullptr;
  gchar* err = nullptr;
  gint status = 0;
  GError* error = nullptr;
  if (g_spawn_sync(nullptr, argv.data(), envp, G_SPAWN_DEFAULT, nullptr, nullptr, &out, &err, &status, &error)) {
    run.out = out ? out : "";
    run.err = err ? err : "";
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  } else {
    run.err = error ? error->message : "spawn failed";
  }
  g_free(out);
  g_free(err);
  if (error) g_error_free(error);
  g_strfreev(envp);
  return run;
}
