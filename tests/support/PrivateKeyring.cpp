#include "PrivateKeyring.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/NSFileManager.h"

extern char** environ;

namespace {

struct Child {
  pid_t pid = -1;
  int out = -1;  // the child's standard output
};

// Starts `argv` with its standard output (and, when `input` is given, its standard input) on
// pipes; the input is written and closed at once.
Child start(const std::vector<std::string>& argv, const std::string* input) {
  // Close-on-exec, so no child holds another's pipe ends (a stdin never reaching its end).
  int out[2], in[2] = {-1, -1};
  if (pipe2(out, O_CLOEXEC) != 0) return {};
  if (input && pipe2(in, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  if (input) {
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  }
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  Child child;
  if (posix_spawnp(&child.pid, args[0], &actions, nullptr, args.data(), environ) != 0) child.pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  child.out = out[0];
  if (input) {
    close(in[0]);
    const ssize_t written = write(in[1], input->data(), input->size());
    (void)written;  // a child that read nothing fails to start, which the caller sees
    close(in[1]);
  }
  return child;
}

std::string firstLine(int fd) {
  std::string line;
  char c;
  while (read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

struct Keyring {
  std::string root;
  Child bus, keyring;
  std::string problem;
  bool running = false;

  Keyring() {
    root = NSFileManager::defaultManager().createPrivateTemporaryDirectory("mrv-keyring");
    if (root.empty()) {
      problem = "no temporary folder";
      return;
    }
    std::filesystem::create_directories(root + "/home");
    std::filesystem::create_directories(root + "/run");
    bus = start({"dbus-daemon", "--session", "--nofork", "--print-address=1"}, nullptr);
    const std::string address = bus.pid > 0 ? firstLine(bus.out) : std::string();
    if (address.empty()) {
      problem = "dbus-daemon did not start";
      return;
    }
    setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    // The daemon's own files stay in the run's folder; the test process's HOME is its own.
    const std::string home = std::string("HOME=") + root + "/home";
    const std::string runtime = std::string("XDG_RUNTIME_DIR=") + root + "/run";
    const std::string password = "mirovia-test";
    keyring = start({"env", home, runtime, "gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"},
                    &password);
    // It says nothing in the foreground; callers wait for it to answer on the bus.
    if (keyring.pid <= 0 || waitpid(keyring.pid, nullptr, WNOHANG) != 0) {
      problem = "gnome-keyring-daemon did not start";
      return;
    }
    running = true;
  }
  ~Keyring() {
    for (Child* c : {&keyring, &bus}) {
      if (c->pid <= 0) continue;
      kill(c->pid, SIGTERM);
      waitpid(c->pid, nullptr, 0);
      close(c->out);
    }
    if (!root.empty()) NSFileManager::defaultManager().removeItemAtPath(root);
  }
};

}  // namespace

bool usePrivateKeyring(std::string* problem) {
  static Keyring keyring;
  if (problem) *problem = keyring.problem;
  return keyring.running;
}
