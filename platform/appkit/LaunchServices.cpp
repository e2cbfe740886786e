#include "appkit/LaunchServices.h"

#include <glib.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "appkit/NSWorkspace.h"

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

OSStatus LSSetDefaultHandlerForURLScheme(const std::string& scheme, const std::string& bundleIdentifier) {
  if (!isURLScheme(scheme)) return paramErr;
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
  std::unique_ptr<GKeyFile, KeyFileDeleter> list(g_key_file_new());
  const auto flags = static_cast<GKeyFileFlags>(G_KEY_FILE_KEEP_COMMENTS | G_KEY_FILE_KEEP_TRANSLATIONS);
  GError* error = nullptr;
  if (!g_key_file_load_from_file(list.get(), path.c_str(), flags, &error)) {
    const bool missing = g_error_matches(error, G_FILE_ERROR, G_FILE_ERROR_NOENT);
    g_clear_error(&error);
    // Rewriting a list we could not read would lose the user's entries.
    if (!missing) return kLSUnknownErr;
  }
  if (alreadyDefault(list.get(), key.c_str(), desktopId)) return noErr;

  g_key_file_set_string(list.get(), kDefaultsGroup, key.c_str(), desktopId.c_str());
  fs::create_directories(path.parent_path(), ec);
  // Written to a temporary file beside it and renamed into place.
  if (!g_key_file_save_to_file(list.get(), path.c_str(), &error)) {
    g_clear_error(&error);
    return kLSUnknownErr;
  }
  return noErr;
}
