#pragma once
// Loading the plug-in bundle: Info.plist, the shared object, the plug-in's registration entry
// point, the principal class and its `initialize`.
#include <memory>
#include <string>
#include <vector>

#include "foundation/NSBundle.h"
#include "runtime/Runtime.h"

namespace mailhost {

struct BundleLoadError {
  int exitCode;         // one of ExitCodes.h
  std::string message;  // one line for the user
};

struct LoadedBundle {
  std::shared_ptr<NSBundle> bundle;
  RTClass* principalClass = nullptr;
};

// Where mailhost looks for Mirovia.mailbundle, in order: beside the program (<dir>/../, the
// build layout, and <dir>/../share/mirovia/, an installed layout), mirovia/ in $XDG_DATA_HOME (~/.local/share) and in each of $XDG_DATA_DIRS
// (/usr/local/share:/usr/share), and last the path it was built at.
std::vector<std::string> bundleSearchPath();

// The bundle path to use: `explicitPath` when given, else $MIROVIA_BUNDLE, else the first place
// of bundleSearchPath() that holds a bundle (the built path when none does).
std::string chooseBundlePath(const std::string& explicitPath);

// Loads the bundle and starts it (sends `initialize` to its principal class). Must run on the
// main thread after the host's classes and application object exist. Throws BundleLoadError.
LoadedBundle loadBundle(const std::string& path);

}  // namespace mailhost
