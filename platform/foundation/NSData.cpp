#include "foundation/NSData.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <limits>
#include <mutex>

namespace {

bool writeAll(int fd, const NSData& data) {
  const std::uint8_t* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

// The mode a newly created file would get (0666 less the umask), read without changing the
// process's umask.
mode_t defaultFileMode() {
  static mode_t mode = [] {
    mode_t mask = 022;
    if (FILE* f = fopen("/proc/self/status", "r")) {
      char line[256];
      while (fgets(line, sizeof line, f)) {
        unsigned value = 0;
        if (sscanf(line, "Umask: %o", &value) == 1) {
          mask = static_cast<mode_t>(value);
          break;
        }
      }
      fclose(f);
    }
    return static_cast<mode_t>(0666 & ~mask);
  }();
  return mode;
}

// Reads an open file to its end and closes it; nothing when reading fails or the file holds
// more than `limit` bytes (also when it grew past it while it was read).
std::optional<NSData> readToEnd(int fd, const struct stat& st, std::size_t limit) {
  NSData data;
  if (st.st_size > 0) data.reserve(std::min<std::size_t>(static_cast<std::size_t>(st.st_size), limit));
  std::uint8_t buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || data.size() + static_cast<std::size_t>(n) > limit) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    data.insert(data.end(), buffer, buffer + n);
  }
  ::close(fd);
  return data;
}

}  // namespace

std::optional<NSData> NSDataWithContentsOfFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st{};
  if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  return readToEnd(fd, st, std::numeric_limits<std::size_t>::max());
}

std::optional<NSData> NSDataWithContentsOfRegularFile(const std::string& path, std::size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > limit) {
    ::close(fd);
    return std::nullopt;
  }
  return readToEnd(fd, st, limit);
}

bool NSDataWriteToFile(const NSData& data, const std::string& path, bool atomically, bool durable) {
  if (path.empty()) return false;
  if (!atomically) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    bool ok = writeAll(fd, data);
    ok = (::close(fd) == 0) && ok;
    return ok;
  }

  std::string dir, name;
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    dir = ".";
    name = path;
  } else {
    dir = slash == 0 ? "/" : path.substr(0, slash);
    name = path.substr(slash + 1);
  }
  if (name.empty()) return false;

  // mkstemp makes a fresh file that only we can open; it lives next to the target so the
  // rename stays within one file system.
  std::string tmpl = (dir == "/" ? std::string() : dir) + "/." + name + ".XXXXXX";
  int fd = mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return false;

  struct stat existing{};
  mode_t mode = (::stat(path.c_str(), &existing) == 0) ? (existing.st_mode & 07777) : defaultFileMode();
  bool ok = writeAll(fd, data) && fchmod(fd, mode) == 0 && (!durable || fsync(fd) == 0);
  ok = (::close(fd) == 0) && ok;
  if (ok && ::rename(tmpl.c_str(), path.c_str()) == 0) {
    int dfd = durable ? ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
    if (dfd >= 0) {
      fsync(dfd);
      ::close(dfd);
    }
    return true;
  }
  ::unlink(tmpl.c_str());
  return false;
}
