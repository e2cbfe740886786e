#pragma once
// Files under the user's home directory.
#include <string>
#include <vector>

// $HOME, or the password database's home when HOME is unset. Throws std::runtime_error with a
// clear message when neither names a directory.
std::string NSHomeDirectory();
// Joins path components with exactly one "/" between them.
std::string joinPath(const std::string& a, const std::string& b);
std::string finalPathComponent(const std::string& path);

class NSFileManager {
 public:
  static NSFileManager& defaultManager();
  bool fileExistsAtPath(const std::string& path) const;
  bool isDirectoryAtPath(const std::string& path) const;
  bool createDirectoryAtPath(const std::string& path, bool withIntermediateDirectories) const;
  bool removeItemAtPath(const std::string& path) const;  // files and whole directories
  std::vector<std::string> contentsOfDirectoryAtPath(const std::string& path) const;
  // A new private directory (mode 0700) for temporary files; never a guessable shared path.
  std::string createPrivateTemporaryDirectory(const std::string& prefix) const;
};

// The rule NSHomeDirectory applies, given $HOME and the password database's home (either may
// be null): the first non-empty one, else std::runtime_error.
std::string resolveHomeDirectory(const char* homeVariable, const char* passwordDatabaseHome);
