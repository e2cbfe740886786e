#pragma once
// The desktop's services: opening a URL with the user's default handler (GIO), finding an
// application by its bundle identifier among the desktop entries (an entry named
// "<identifier>.desktop" in the XDG application directories), and a file's icon.
//
// Threads: any thread may open URLs and find applications; iconForFile is main thread only.
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "appkit/NSImage.h"
#include "foundation/NSURL.h"

class NSWorkspace {
 public:
  static NSWorkspace& sharedWorkspace();

  // Hands the URL to the desktop's default handler for its scheme. False when none took it.
  bool openURL(const NSURL& url);
  // Every URL given to openURL so far in this process, in order, whether a handler took it or
  // not (tests read what the user was shown).
  std::vector<std::string> openedURLs() const;
  // The desktop entry file of the application with that identifier, or none.
  std::optional<std::string> absolutePathForAppBundleWithIdentifier(const std::string& identifier);
  // The icon the desktop shows for the file (by its content type), 64 pixels wide; a generic
  // document icon when the theme has none for the type. Null only without a window toolkit or
  // display.
  NSImageRef iconForFile(const std::string& path);

 private:
  mutable std::mutex openedMutex_;
  std::vector<std::string> opened_;
};
