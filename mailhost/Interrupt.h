#pragma once
// Ctrl-C during a command's long wait. The first interrupt only asks the command to stop
// waiting (it then finishes with what it has: the list so far, the page, "interrupted", exit
// code 130); a second one ends the process at once, after ending the progress line and
// writing the settings.
//
// Threads: install and interrupted from any thread; the second interrupt is handled on a
// watcher thread of its own (a signal handler may do almost nothing).
namespace mailhost {

inline constexpr int kExitInterrupted = 130;  // 128 + SIGINT, as shells report it

class InterruptWatch {
 public:
  // Catches SIGINT from now on (once per process).
  static void install();
  static bool interrupted();
};

}  // namespace mailhost
