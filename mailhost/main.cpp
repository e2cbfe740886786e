// mailhost: the stand-in mail application.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "Commands.h"
#include "foundation/NSUserDefaults.h"

int main(int argc, char** argv) {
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
