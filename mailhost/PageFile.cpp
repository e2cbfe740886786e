#include "PageFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

namespace mailhost {
namespace {

namespace fs = std::filesystem;

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Whether `path` (an existing regular file) starts like an HTML page, so writing over it
// replaces an earlier page rather than something the user keeps. An empty file holds nothing.
bool looksLikeHtml(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string head(512, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<std::size_t>(in.gcount()));
  if (head.rfind("\xEF\xBB\xBF", 0) == 0) head.erase(0, 3);
  const auto start = std::find_if(head.begin(), head.end(), [](unsigned char c) { return !std::isspace(c); });
  if (start == head.end()) return true;
  std::string lower(start, head.end());
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower.rfind("<!doctype html", 0) == 0 || lower.rfind("<html", 0) == 0;
}

// Whether `inner` lies inside the directory `outer` (both absolute and without links).
bool isInside(const fs::path& inner, const fs::path& outer) {
  auto [o, i] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
  return o == outer.end();
}

// Whether a file of the Maildir (a message, or anything else in it) is the very file `page`.
bool isFileOfMaildir(const struct stat& page, const fs::path& maildir) {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(maildir, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    struct stat st{};
    if (::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode) && sameFile(st, page)) return true;
  }
  return false;
}

// The process's umask, read without changing it (umask() would, for a moment, for every thread).
mode_t processUmask() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Umask:", 0) == 0) return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
  }
  return 022;
}

}  // namespace

std::optional<std::string> whyPageCannotBeWritten(const std::string& page, const std::string& mailbox, bool force) {
  std::error_code ec;
  struct stat box{};
  const bool boxExists = ::stat(mailbox.c_str(), &box) == 0;
  if (boxExists && S_ISDIR(box.st_mode)) {
    const fs::path dir = fs::weakly_canonical(fs::absolute(mailbox, ec), ec);
    const fs::path target = fs::weakly_canonical(fs::absolute(page, ec), ec);
    if (!dir.empty() && !target.empty() && isInside(target, dir)) return "it is inside the Maildir being viewed";
  }
  struct stat st{};
  if (::stat(page.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return "it is a directory";
    if (boxExists && sameFile(st, box)) return "it is the mailbox being viewed";
    if (boxExists && S_ISDIR(box.st_mode) && S_ISREG(st.st_mode) && isFileOfMaildir(st, mailbox))
      return "it is a message of the Maildir being viewed (by another path or link)";
    if (!S_ISREG(st.st_mode)) return "it is not a regular file";
    if (::access(page.c_str(), W_OK) != 0) return std::strerror(errno);
    if (!force && !looksLikeHtml(page)) return "it exists and is not an HTML page (--force writes over it)";
  }
  // The page is renamed into its place, so its directory must take new files.
  fs::path parent = fs::weakly_canonical(fs::absolute(page, ec), ec).parent_path();
  if (parent.empty()) parent = ".";
  if (!fs::is_directory(parent, ec)) return "no directory " + fs::path(page).parent_path().string();
  if (::access(parent.c_str(), W_OK | X_OK) != 0) return parent.string() + ": " + std::strerror(errno);
  return std::nullopt;
}

std::optional<std::string> writePageFile(const std::string& page, const std::string& content) {
  std::error_code ec;
  // Through a link to the page's real place, so the link stays a link.
  const fs::path target = fs::weakly_canonical(fs::absolute(page, ec), ec);
  if (ec || target.empty()) return "cannot find where " + page + " is: " + ec.message();
  std::string temp = (target.parent_path() / ("." + target.filename().string() + ".XXXXXX")).string();
  std::vector<char> name(temp.begin(), temp.end());
  name.push_back('\0');
  const int fd = ::mkstemp(name.data());
  if (fd < 0) return std::string("cannot create a temporary file beside it: ") + std::strerror(errno);
  temp.assign(name.data());
  auto fail = [&](const char* what) {
    const std::string why = std::string(what) + ": " + std::strerror(errno);
    ::close(fd);
    ::unlink(temp.c_str());
    return why;
  };
  for (std::size_t done = 0; done < content.size();) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("cannot write");
    }
    done += static_cast<std::size_t>(n);
  }
  // The page gets the mode an earlier page had, else what a new file would get.
  struct stat old{};
  mode_t mode;
  if (::stat(target.c_str(), &old) == 0) {
    mode = old.st_mode & 07777;
  } else {
    mode = 0666 & ~processUmask();
  }
  if (::fchmod(fd, mode) != 0) return fail("cannot set the mode");
  if (::fsync(fd) != 0) return fail("cannot write");
  if (::close(fd) != 0) {
    const std::string why = std::string("cannot write: ") + std::strerror(errno);
    ::unlink(temp.c_str());
    return why;
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    const std::string why = std::string("cannot rename into place: ") + std::strerror(errno);
    ::unlink(temp.c_str());
    return why;
  }
  return std::nullopt;
}

}  // namespace mailhost
