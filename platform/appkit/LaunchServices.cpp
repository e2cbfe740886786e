#include "appkit/LaunchServices.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "appkit/NSWorkspace.h"
#include "foundation/NSLog.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kDefaultsGroup = "Default Applications";

// RFC 3986: a letter, then letters, digits, "+", "-" and ".". Nothing else may become a key.
bool isURLScheme(const std::string& scheme) {
  if (scheme.empty() || !std::isalpha(static_cast<unsigned char>(scheme[0]))) return false;
  for (char c : scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

// Read at every call (not cached), so a changed environment is followed.
fs::path userConfigDirectory() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  if (config && *config && fs::path(config).is_absolute()) return config;
  const char* home = std::getenv("HOME");
  return fs::path(home && *home ? home : g_get_home_dir()) / ".config";
}

fs::path userDataDirectory() {
  const char* data = std::getenv("XDG_DATA_HOME");
  if (data && *data && fs::path(data).is_absolute()) return data;
  const char* home = std::getenv("HOME");
  return fs::path(home && *home ? home : g_get_home_dir()) / ".local/share";
}

// Absent, or (through a link) a regular file of a sane size.
bool isSafeList(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errno == ENOENT || errno == ENOTDIR;
  return S_ISREG(st.st_mode) && static_cast<std::size_t>(st.st_size) <= kHandlerListMaxBytes;
}

// The list's text, read without blocking on whatever is there. nullopt when it is not a regular
// file of a sane size or cannot be read; "" with `missing` set when there is none.
std::optional<std::string> readList(const fs::path& path, bool& missing) {
  missing = false;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    missing = errno == ENOENT;
    return missing ? std::optional<std::string>("") : std::nullopt;
  }
  struct stat st {};
  std::optional<std::string> text;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::size_t>(st.st_size) <= kHandlerListMaxBytes) {
    std::string buffer(kHandlerListMaxBytes + 1, '\0');
    std::size_t got = 0;
    ssize_t n = 0;
    while (got < buffer.size() && (n = ::read(fd, buffer.data() + got, buffer.size() - got)) > 0) got += n;
    if (n >= 0 && got <= kHandlerListMaxBytes) text = buffer.substr(0, got);
  }
  ::close(fd);
  return text;
}

// Replaces the file at `path` with `text`: a temporary file beside it, given the old file's mode
// (0644 for a new one), then renamed into place.
bool replaceList(const fs::path& path, const std::string& text) {
  struct stat st {};
  const mode_t mode = ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;
  std::string tmpl = (path.parent_path() / ("." + path.filename().string() + ".XXXXXX")).string();
  const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::fchmod(fd, mode) == 0;
  for (std::size_t done = 0; ok && done < text.size();) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) ok = false;
    else done += n;
  }
  ok = ::fsync(fd) == 0 && ok;
  ok = ::close(fd) == 0 && ok;
  if (ok && ::rename(tmpl.c_str(), path.c_str()) == 0) return true;
  ::unlink(tmpl.c_str());
  return false;
}

struct KeyFileDeleter {
  void operator()(GKeyFile* f) const { g_key_file_free(f); }
};

// Whether the group already names exactly that one handler for the key.
bool alreadyDefault(GKeyFile* list, const char* key, const std::string& desktopId) {
  gsize count = 0;
  gchar** handlers = g_key_file_get_string_list(list, kDefaultsGroup, key, &count, nullptr);
  bool same = handlers != nullptr && count == 1 && desktopId == handlers[0];
  g_strfreev(handlers);
  return same;
}

}  // namespace

bool handlerListsAreSafeToRead() {
  // The lists GIO reads from the user's folders: the common one and one per current desktop.
  std::vector<std::string> names = {"mimeapps.list"};
  if (const char* desktops = std::getenv("XDG_CURRENT_DESKTOP")) {
    std::string all = desktops;
    for (std::size_t start = 0; start <= all.size();) {
      std::size_t end = std::min(all.find(':', start), all.size());
      std::string name = all.substr(start, end - start);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (!name.empty() && name.find('/') == std::string::npos) names.push_back(name + "-mimeapps.list");
      start = end + 1;
    }
  }
  std::vector<fs::path> paths;
  for (const std::string& name : names) {
    paths.push_back(userConfigDirectory() / name);
    paths.push_back(userDataDirectory() / "applications" / name);
  }
  for (const fs::path& path : paths) {
    if (isSafeList(path)) continue;
    static std::atomic<bool> said{false};
    if (!said.exchange(true))
      logString("Not reading " + path.string() + ": not a regular file of at most 1 MB; handler lookups skipped");
    return false;
  }
  return true;
}

OSStatus LSSetDefaultHandlerForURLScheme(const std::string& scheme, const std::string& bundleIdentifier) {
  if (!isURLScheme(scheme)) return paramErr;
  if (!handlerListsAreSafeToRead()) return kLSUnknownErr;
  if (!NSWorkspace::sharedWorkspace().absolutePathForAppBundleWithIdentifier(bundleIdentifier))
    return kLSApplicationNotFoundErr;
  const std::string desktopId = bundleIdentifier + ".desktop";
  const std::string key = "x-scheme-handler/" + std::string(scheme);

  fs::path path = userConfigDirectory() / "mimeapps.list";
  std::error_code ec;
  // A list kept elsewhere and linked here (a dotfiles checkout) is edited where it lives.
  if (fs::is_symlink(path, ec)) {
    fs::path target = fs::canonical(path, ec);
    if (ec) return kLSUnknownErr;
    path = target;
  }
  bool missing = false;
  std::optional<std::string> text = readList(path, missing);
  if (!text) return kLSUnknownErr;
  std::unique_ptr<GKeyFile, KeyFileDeleter> list(g_key_file_new());
  const auto flags = static_cast<GKeyFileFlags>(G_KEY_FILE_KEEP_COMMENTS | G_KEY_FILE_KEEP_TRANSLATIONS);
  GError* error = nullptr;
  if (!missing && !g_key_file_load_from_data(list.get(), text->data(), text->size(), flags, &error)) {
    g_clear_error(&error);
    // Rewriting a list we could not read would lose the user's entries.
    return kLSUnknownErr;
  }
  if (alreadyDefault(list.get(), key.c_str(), desktopId)) return noErr;

  g_key_file_set_string(list.get(), kDefaultsGroup, key.c_str(), desktopId.c_str());
  fs::create_directories(path.parent_path(), ec);
  gsize length = 0;
  gchar* data = g_key_file_to_data(list.get(), &length, nullptr);
  const bool written = data && replaceList(path, std::string(data, length));
  g_free(data);
  return written ? noErr : kLSUnknownErr;
}
