/*
 * Locates the plug-in's bundle directory from the path of the shared object that holds this code,
 * then derives from it a bundle identifier and queue names. Both lookups run once and are cached
 * in function statics.
 */
#include "util/MRVPluginBundle.h"

#include <dlfcn.h>

#include <filesystem>

namespace {

constexpr const char* kFallbackIdentifier = "com.velorim.mirovia";

// <bundle>/Contents/Linux/<object> -> <bundle>
std::shared_ptr<NSBundle> findOwnBundle() {
  Dl_info info{};
  // dladdr on a function defined in this library yields the file that library was loaded from.
  if (dladdr(reinterpret_cast<void*>(&MRVPluginBundle), &info) == 0 || !info.dli_fname)
    return nullptr;
  std::error_code ec;
  std::filesystem::path object = std::filesystem::canonical(info.dli_fname, ec);
  // If canonicalising fails, the path is used as dladdr reported it, unresolved.
  if (ec) object = info.dli_fname;
  std::filesystem::path linuxDir = object.parent_path();
  std::filesystem::path contents = linuxDir.parent_path();
  // Only this exact layout is accepted: "/x/A.mailbundle/Contents/Linux/A.so" gives
  // "/x/A.mailbundle", and anything else gives nullptr.
  if (linuxDir.filename() != "Linux" || contents.filename() != "Contents") return nullptr;
  return NSBundle::bundleWithPath(contents.parent_path().string());
}

}  // namespace

std::shared_ptr<NSBundle> MRVPluginBundle() {
  static const std::shared_ptr<NSBundle> bundle = findOwnBundle();
  return bundle;
}

std::string MRVBundleIdentifier() {
  static const std::string identifier = [] {
    auto bundle = MRVPluginBundle();
    std::optional<std::string> id = bundle ? bundle->bundleIdentifier() : std::nullopt;
    // An empty identifier counts as none, so the fallback is used.
    std::string chosen = (id && !id->empty()) ? *id : std::string(kFallbackIdentifier);
    // Lets code that only knows the identifier find the bundle's resources.
    if (bundle) NSBundle::registerBundle(chosen, bundle);
    return chosen;
  }();
  return identifier;
}

// A suffix "cache" gives the identifier followed by ".cache".
std::string MRVQueueName(const std::string& suffix) { return MRVBundleIdentifier() + "." + suffix; }
