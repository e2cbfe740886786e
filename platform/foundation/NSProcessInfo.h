#pragma once
// What the platform tells a process about itself. Only the unique string is needed.
//
// Threads: any thread.
#include <string>

class NSProcessInfo {
 public:
  static NSProcessInfo& processInfo();
  // A new string on every call, unique across processes and machines (a random UUID in
  // upper-case hex with hyphens); usable as a file name.
  std::string globallyUniqueString() const;
};
