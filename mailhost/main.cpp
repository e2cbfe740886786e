// mailhost: the stand-in mail application.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include <malloc.h>

#include "Commands.h"
#include "foundation/NSUserDefaults.h"

int main(int argc, char** argv) {
  // Pictures are decoded on the plug-in's worker threads and released on others; with an
  // allocator arena per thread the freed memory stays scattered over the arenas, and the peak
  // grew by half a picture per sender. One arena keeps it to what is live (the same speed here).
  // MALLOC_ARENA_MAX in the environment still decides.
  if (!std::getenv("MALLOC_ARENA_MAX")) mallopt(M_ARENA_MAX, 1);
  std::vector<std::string> args(argv + 1, argv + argc);
  int code = mailhost::runCommand(args, std::cout, std::cerr);
  // Like a mail application quitting: settings are written, nothing is torn down (the plug-in's
  // background queues may still hold work that the process simply leaves behind).
  NSUserDefaults::standardUserDefaults().synchronize();
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::_Exit(code);
}
