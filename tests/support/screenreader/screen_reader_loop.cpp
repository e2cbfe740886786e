// A screen reader that never pauses, for the window tests: reads the whole accessibility tree of
// the program named on the command line again and again, each reading as fast as the program
// answers, while the test operates the program. It ends on SIGTERM or SIGINT and then prints
// "readings N" (full readings of the program's tree) on standard output.
//
//   screen_reader_loop NAME
#include <signal.h>

#include <cstdio>
#include <cstdlib>

#include "AccessibleTree.h"

namespace {
volatile sig_atomic_t gStop = 0;
void stop(int) { gStop = 1; }
}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: screen_reader_loop NAME\n");
    return 2;
  }
  struct sigaction action {};
  action.sa_handler = stop;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  if (atspi_init() < 0) return 1;
  long readings = 0;
  while (!gStop) {
    AtspiAccessible* app = screenreader::findApplication(argv[1]);
    if (!app) continue;  // not on the bus yet, or gone: asked again at once
    {
      screenreader::Tree tree(app, /*thorough=*/true);
      if (tree.nodes().size() > 1) ++readings;
    }
    g_object_unref(app);
    // A breath between readings, so a slow machine still runs the program's own work; each
    // reading asks one object after another without one.
    g_usleep(5000);
  }
  std::printf("readings %ld\n", readings);
  std::fflush(stdout);
  return 0;
}
