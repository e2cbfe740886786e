/*
 * Gives the test process private XDG data and config folders and installs or removes desktop
 * entries in them, then waits until the workspace notices the change. The folders and the four
 * environment variables are set up once, by a function-local static in usePrivateDesktop. Both
 * entry functions call it first, so whichever of the three runs first creates the desktop. The
 * static's destructor removes the folder when the process exits.
 */
#include "PrivateDesktop.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "TestEnvironment.h"
#include "appkit/NSWorkspace.h"
#include "foundation/NSFileManager.h"

namespace fs = std::filesystem;

namespace {

struct PrivateDesktop {
  std::string root;
  std::string applications;

  PrivateDesktop() {
    root = NSFileManager::defaultManager().createPrivateTemporaryDirectory("mrv-desktop");
    // Throwing from inside a static's initialization leaves it uninitialized, so a later call to
    // usePrivateDesktop tries again.
    if (root.empty()) throw std::runtime_error("could not create a private desktop folder");
    for (const char* dir : {"data/applications", "dirs", "config", "config-dirs"}) fs::create_directories(fs::path(root) / dir);
    // The final argument 1 overwrites any value the process inherited, so no folder of the machine
    // is searched.
    setenv("XDG_DATA_HOME", (root + "/data").c_str(), 1);
    setenv("XDG_DATA_DIRS", (root + "/dirs").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root + "/config").c_str(), 1);
    setenv("XDG_CONFIG_DIRS", (root + "/config-dirs").c_str(), 1);
    applications = root + "/data/applications";
  }
  ~PrivateDesktop() { NSFileManager::defaultManager().removeItemAtPath(root); }
};

// Pumps the main run loop for up to 10 seconds until the identifier's presence in the workspace
// matches present.
bool waitForWorkspace(const std::string& identifier, bool present) {
  return pumpMainUntil(
      [&] {
        return NSWorkspace::sharedWorkspace().absolutePathForAppBundleWithIdentifier(identifier).has_value() == present;
      },
      10);
}

}  // namespace

const std::string& usePrivateDesktop() {
  static PrivateDesktop desktop;
  return desktop.applications;
}

bool installDesktopEntry(const std::string& identifier) {
  fs::path entry = fs::path(usePrivateDesktop()) / (identifier + ".desktop");
  // The temporary stream is closed, and so flushed, at the end of this statement, before the wait
  // starts.
  std::ofstream(entry) << "[Desktop Entry]\nType=Application\nName=" << identifier << "\nExec=true\n";
  return waitForWorkspace(identifier, true);
}

bool removeDesktopEntry(const std::string& identifier) {
  std::error_code ec;
  // The error_code form means a missing entry does not throw; the call still waits for the
  // workspace to report it absent.
  fs::remove(fs::path(usePrivateDesktop()) / (identifier + ".desktop"), ec);
  return waitForWorkspace(identifier, false);
}
