#pragma once
// Loading the plug-in bundle: Info.plist, the shared object, the plug-in's registration entry
// point, the principal class and its `initialize`.
#include <memory>
#include <string>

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

// The bundle path to use: `explicitPath` when given, else $MIROVIA_BUNDLE, else the built bundle.
std::string chooseBundlePath(const std::string& explicitPath);

// Loads the bundle and starts it (sends `initialize` to its principal class). Must run on the
// main thread after the host's classes and application object exist. Throws BundleLoadError.
LoadedBundle loadBundle(const std::string& path);

}  // namespace mailhost
