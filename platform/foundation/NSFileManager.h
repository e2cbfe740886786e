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

// The platform's standard folders. Only the two the plug-in asks for are known; any other
// pair answers an empty list.
enum NSSearchPathDirectory { NSApplicationDirectory = 1, NSLibraryDirectory = 5 };
enum NSSearchPathDomainMask { NSUserDomainMask = 1, NSLocalDomainMask = 2 };
// The user's Library folder is "~/Library". The machine-wide applications folder is the
// platform setting kPlatformLocalApplicationsFolderKey (default "/opt", where Linux keeps
// add-on applications). `expandTilde` replaces a leading "~" with the home directory.
std::vector<std::string> NSSearchPathForDirectoriesInDomains(NSSearchPathDirectory directory,
                                                             NSSearchPathDomainMask domain, bool expandTilde);
inline constexpr const char* kPlatformLocalApplicationsFolderKey = "PlatformLocalApplicationsFolder";
inline constexpr const char* kPlatformLocalApplicationsFolderDefault = "/opt";
// A leading "~" (alone or before "/") replaced with the home directory; other text unchanged.
std::string expandTildeInPath(const std::string& path);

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
