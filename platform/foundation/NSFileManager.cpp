/*
 * Resolves the home directory, joins and splits path strings, maps the two known standard folders
 * to paths, and wraps std::filesystem calls in one shared manager. Every file-system query passes
 * a std::error_code, so failures come back as false or an empty result instead of an exception,
 * and an empty path is refused before any call. NSHomeDirectory is the one function here that
 * throws (through resolveHomeDirectory), and expandTildeInPath and
 * NSSearchPathForDirectoriesInDomains reach it whenever a path starts with "~".
 */
#include "foundation/NSFileManager.h"

#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "foundation/NSUserDefaults.h"

namespace fs = std::filesystem;

std::string resolveHomeDirectory(const char* homeVariable, const char* passwordDatabaseHome) {
  if (homeVariable && *homeVariable) return homeVariable;
  if (passwordDatabaseHome && *passwordDatabaseHome) return passwordDatabaseHome;
  throw std::runtime_error(
      "Cannot find the home directory: the HOME environment variable is not set and the "
      "password database has no home directory for this user. Set HOME to a directory.");
}

std::string NSHomeDirectory() {
  const char* home = getenv("HOME");
  if (home && *home) return home;
  std::string pwHome;
  // sysconf answers -1 when the system sets no limit; 16384 bytes is then used as the buffer size.
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buffer(size > 0 ? static_cast<size_t>(size) : 16384, '\0');
  passwd pw{};
  passwd* result = nullptr;
  // getpwuid_r can return 0 with a null result when the user has no entry; pwHome then stays empty
  // and resolveHomeDirectory throws.
  if (getpwuid_r(getuid(), &pw, buffer.data(), buffer.size(), &result) == 0 && result &&
      result->pw_dir) {
    pwHome = result->pw_dir;
  }
  // Null is passed for HOME because it was already checked above, so a set but empty HOME falls
  // back to the password database.
  return resolveHomeDirectory(nullptr, pwHome.c_str());
}

std::string joinPath(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  // Trailing slashes of `a` and leading slashes of `b` are dropped before one "/" is put between
  // them: "a//" and "/b" give "a/b", and "/" and "x" give "/x" because `left` becomes empty.
  size_t end = a.find_last_not_of('/');
  std::string left = end == std::string::npos ? std::string() : a.substr(0, end + 1);
  size_t start = b.find_first_not_of('/');
  std::string right = start == std::string::npos ? std::string() : b.substr(start);
  return left + "/" + right;
}

std::string finalPathComponent(const std::string& path) {
  size_t end = path.find_last_not_of('/');
  // An all-slash path such as "///" answers "/"; an empty path answers "".
  if (end == std::string::npos) return path.empty() ? std::string() : "/";
  // The search starts at the last non-slash character, so a trailing slash is ignored: for
  // "/usr/lib/", end is 7, slash is 4 and the result is "lib". With no slash, as in "name", the
  // whole text up to `end` is returned.
  size_t slash = path.rfind('/', end);
  return path.substr(slash == std::string::npos ? 0 : slash + 1,
                     end - (slash == std::string::npos ? 0 : slash + 1) + 1);
}

std::string expandTildeInPath(const std::string& path) {
  // Only "~" alone or "~/..." is expanded, so "~/x" becomes home + "/x"; "~user/x" is returned
  // unchanged.
  if (path == "~" || path.rfind("~/", 0) == 0) return NSHomeDirectory() + path.substr(1);
  return path;
}

std::vector<std::string> NSSearchPathForDirectoriesInDomains(NSSearchPathDirectory directory,
                                                             NSSearchPathDomainMask domain, bool expandTilde) {
  std::string path;
  if (directory == NSLibraryDirectory && domain == NSUserDomainMask) {
    path = "~/Library";
  } else if (directory == NSApplicationDirectory && domain == NSLocalDomainMask) {
    std::optional<std::string> chosen =
        NSUserDefaults::standardUserDefaults().stringForKey(kPlatformLocalApplicationsFolderKey);
    // An empty setting counts as unset and gives the default.
    path = chosen && !chosen->empty() ? *chosen : kPlatformLocalApplicationsFolderDefault;
  } else {
    return {};
  }
  return {expandTilde ? expandTildeInPath(path) : path};
}

NSFileManager& NSFileManager::defaultManager() {
  // Allocated once and never freed, so the reference stays valid during static destruction.
  static NSFileManager* manager = new NSFileManager;
  return *manager;
}

bool NSFileManager::fileExistsAtPath(const std::string& path) const {
  std::error_code ec;
  return !path.empty() && fs::exists(path, ec);
}

bool NSFileManager::isDirectoryAtPath(const std::string& path) const {
  std::error_code ec;
  return !path.empty() && fs::is_directory(path, ec);
}

bool NSFileManager::createDirectoryAtPath(const std::string& path,
                                          bool withIntermediateDirectories) const {
  if (path.empty()) return false;
  std::error_code ec;
  if (withIntermediateDirectories) {
    // create_directories reports false when the directory already exists, so success is judged by
    // the error code and a final is_directory check; an existing directory therefore answers true
    // here.
    fs::create_directories(path, ec);
    return !ec && fs::is_directory(path, ec);
  }
  // Without intermediates, an already existing directory makes create_directory return false, so
  // this branch answers false for it.
  return fs::create_directory(path, ec) && !ec;
}

bool NSFileManager::removeItemAtPath(const std::string& path) const {
  if (path.empty()) return false;
  std::error_code ec;
  // symlink_status does not follow links, so a dangling symlink still counts as present and the
  // link itself is what gets removed.
  auto status = fs::symlink_status(path, ec);
  if (ec || status.type() == fs::file_type::not_found) return false;
  fs::remove_all(path, ec);
  return !ec;
}

std::vector<std::string> NSFileManager::contentsOfDirectoryAtPath(const std::string& path) const {
  std::vector<std::string> names;
  std::error_code ec;
  // An error while opening or stepping ends the loop and keeps the names gathered so far; only
  // final names are returned, never full paths.
  for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string NSFileManager::createPrivateTemporaryDirectory(const std::string& prefix) const {
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  if (ec) base = "/tmp";
  std::string safe;
  // Slashes and NUL characters become "_" so the prefix stays one path component inside `base`:
  // "a/b" gives "a_b.XXXXXX".
  for (char c : prefix) safe += (c == '/' || c == '\0') ? '_' : c;
  if (safe.empty()) safe = "tmp";
  std::string tmpl = (base / (safe + ".XXXXXX")).string();
  // mkdtemp replaces the six X characters in place; on failure an empty string is returned.
  if (!mkdtemp(tmpl.data())) return {};  // mkdtemp creates it with mode 0700
  return tmpl;
}
