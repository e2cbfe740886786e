/*
 * Opens URLs with the desktop's default handler through GIO and finds an application's desktop
 * entry by identifier. Gets file icons from a bundle's own resources, or else from the window
 * toolkit. A single shared instance records every URL it was asked to open, under a mutex.
 */
#include "appkit/NSWorkspace.h"

#include <gio/gdesktopappinfo.h>

#include <cstring>

#include "appkit/LaunchServices.h"
#include "appkit/WindowToolkit.h"
#include "foundation/NSBundle.h"
#include "foundation/NSLog.h"

namespace {

constexpr int kIconPixels = 64;

}  // namespace

NSWorkspace& NSWorkspace::sharedWorkspace() {
  static NSWorkspace* workspace = new NSWorkspace;
  return *workspace;
}

bool NSWorkspace::openURL(const NSURL& url) {
  {
    std::lock_guard<std::mutex> lock(openedMutex_);
    // Recorded before any check, so openedURLs also lists URLs that no handler took.
    opened_.push_back(url.absoluteString());
  }
  // GIO would read the handler lists whole and blocking.
  if (!handlerListsAreSafeToRead()) return false;
  GError* error = nullptr;
  gboolean ok = g_app_info_launch_default_for_uri(url.absoluteString().c_str(), nullptr, &error);
  if (!ok) {
    NSLog("Cannot open %s: %s", url.absoluteString().c_str(), error ? error->message : "no handler");
    g_clear_error(&error);
  }
  return ok;
}

std::vector<std::string> NSWorkspace::openedURLs() const {
  std::lock_guard<std::mutex> lock(openedMutex_);
  return opened_;
}

std::optional<std::string> NSWorkspace::absolutePathForAppBundleWithIdentifier(const std::string& identifier) {
  // An identifier that is empty or holds a slash is refused, so the desktop id stays a plain file
  // name: "a.b" looks up "a.b.desktop".
  if (identifier.empty() || identifier.find('/') != std::string::npos) return std::nullopt;
  if (!handlerListsAreSafeToRead()) return std::nullopt;  // GIO reads them with the applications
  std::string desktopId = identifier + ".desktop";
  GDesktopAppInfo* info = g_desktop_app_info_new(desktopId.c_str());
  if (!info) return std::nullopt;
  std::optional<std::string> path;
  if (const char* file = g_desktop_app_info_get_filename(info)) path = file;
  g_object_unref(info);
  return path;
}

NSImageRef NSWorkspace::iconForFile(const std::string& path) {
  // A bundle shows its own icon, the resource its Info.plist names, as the platform's Finder does.
  if (auto bundle = NSBundle::bundleWithPath(path)) {
    if (std::optional<std::string> name = bundle->objectForInfoDictionaryKey("CFBundleIconFile"); name && !name->empty()) {
      std::string base = *name, type = "icns";
      // The extension, if any, becomes the resource type: "App.png" looks up App of type png,
      // while "App" looks up App of type icns.
      if (auto dot = base.rfind('.'); dot != std::string::npos) {
        type = base.substr(dot + 1);
        base.resize(dot);
      }
      if (auto file = bundle->pathForResource(base, type))
        if (NSImageRef image = NSImage::imageWithContentsOfFile(*file)) return image;
    }
  }
  // The desktop's icon needs its icon theme, which only the window toolkit reads.
  WindowToolkit* toolkit = windowtoolkit::started();
  // started() may start the toolkit here, on this thread.
  return toolkit ? toolkit->iconForFile(path, kIconPixels) : nullptr;
}
