#include "util/MRVTemporaryFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>

#include "core/EGOCache.h"

namespace {

constexpr mode_t kPrivateMode = 0700;

struct HandedOut {
  std::mutex lock;  // guards both fields
  std::set<std::string> directories;            // every directory answered so far
  std::map<std::string, std::string> fallback;  // temporary directory -> our mkdtemp directory
};
HandedOut& handedOut() {
  static HandedOut* const state = new HandedOut;
  return *state;
}

// A real directory (opened without following a link), ours, with mode exactly 0700.
bool isPrivateDirectory(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st{};
  const bool ok = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
                  (st.st_mode & 07777) == kPrivateMode;
  ::close(fd);
  return ok;
}

// A directory that nobody but us (or root) can rename our entry out of or replace it in.
bool isSafeParent(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  const bool trustedOwner = st.st_uid == ::geteuid() || st.st_uid == 0;
  const bool othersCannotRename = (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (st.st_mode & S_ISVTX) != 0;
  return trustedOwner && othersCannotRename;
}

std::optional<std::string> privateDirectoryIn(const std::string& parent, const std::string& name) {
  if (parent.empty() || parent[0] != '/' || !isSafeParent(parent)) return std::nullopt;
  const std::string path = parent + "/" + name;
  if (::mkdir(path.c_str(), kPrivateMode) == 0) {
    // The umask may have taken bits away; nobody else can reach the new directory meanwhile.
    ::chmod(path.c_str(), kPrivateMode);
  } else if (errno != EEXIST) {
    return std::nullopt;
  }
  if (!isPrivateDirectory(path)) return std::nullopt;
  return path;
}

std::string temporaryDirectory() {
  std::error_code ec;
  std::string dir = std::filesystem::temp_directory_path(ec).string();
  if (ec || dir.empty() || dir[0] != '/') dir = "/tmp";
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

std::optional<std::string> findDirectory() {
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
    std::string parent(runtime);
    while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
    if (auto dir = privateDirectoryIn(parent, "mirovia")) return dir;
  }
  const std::string tmp = temporaryDirectory();
  if (auto dir = privateDirectoryIn(tmp, "mirovia-" + std::to_string(::geteuid()))) return dir;

  // The usual name is taken by something we must not use: one unguessable directory instead.
  HandedOut& state = handedOut();
  std::lock_guard<std::mutex> g(state.lock);
  auto it = state.fallback.find(tmp);
  if (it != state.fallback.end() && isPrivateDirectory(it->second)) return it->second;
  std::string pattern = tmp + "/mirovia-XXXXXX";
  if (!::mkdtemp(pattern.data())) return std::nullopt;
  ::chmod(pattern.c_str(), kPrivateMode);  // as above: whatever the umask left
  state.fallback[tmp] = pattern;
  return pattern;
}

}  // namespace

std::optional<std::string> MRVTemporaryPictureDirectory() {
  std::optional<std::string> dir = findDirectory();
  if (!dir) return std::nullopt;
  HandedOut& state = handedOut();
  std::lock_guard<std::mutex> g(state.lock);
  state.directories.insert(*dir);
  return dir;
}

std::optional<std::string> MRVTemporaryPictureFilePath(const std::string& email) {
  std::optional<std::string> dir = MRVTemporaryPictureDirectory();
  if (!dir) return std::nullopt;
  return *dir + "/" + EGOCache::fileNameForKey(email);
}

bool MRVRemoveTemporaryPictureFile(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return false;
  const std::string dir = path.substr(0, slash);
  const std::string name = path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return false;
  {
    HandedOut& state = handedOut();
    std::lock_guard<std::mutex> g(state.lock);
    if (!state.directories.count(dir)) return false;
  }
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  return ::unlink(path.c_str()) == 0;
}
