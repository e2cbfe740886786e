#pragma once
// The plug-in's own bundle, found from the path of the loaded shared object
// (.../Mirovia.mailbundle/Contents/Linux/Mirovia.so -> .../Mirovia.mailbundle).
#include <memory>
#include <string>

#include "foundation/NSBundle.h"

// The bundle this code was loaded from; looked up once and cached. nullptr only when the
// shared object does not sit inside a bundle directory.
std::shared_ptr<NSBundle> MRVPluginBundle();
// CFBundleIdentifier of the bundle's Info.plist, "com.velorim.mirovia" when it has none.
std::string MRVBundleIdentifier();
// identifier + "." + suffix, the name of a source's operation queue.
std::string MRVQueueName(const std::string& suffix);
