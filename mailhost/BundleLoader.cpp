#include "BundleLoader.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>

#include "ExitCodes.h"
#include "foundation/NSFileManager.h"
#include "host/MRVHostInterface.h"

namespace mailhost {
namespace {

namespace fs = std::filesystem;

constexpr const char* kBundleName = "Mirovia.mailbundle";

}  // namespace

std::vector<std::string> bundleSearchPath() {
  std::vector<std::string> places;
  // Beside the program: the build directory keeps mailhost/mailhost next to the bundle, so a
  // moved clone still finds its own build.
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    places.push_back((self.parent_path().parent_path() / kBundleName).string());
    // Installed under any prefix: <prefix>/bin/mailhost, <prefix>/share/mirovia/.
    places.push_back((self.parent_path().parent_path() / "share/mirovia" / kBundleName).string());
  }
  // Installed: mirovia/ in the XDG data directories.
  auto env = [](const char* name) -> std::string {
    const char* v = std::getenv(name);
    return v ? v : "";
  };
  std::string dataHome = env("XDG_DATA_HOME");
  if (dataHome.empty() || dataHome[0] != '/') {
    const std::string home = env("HOME");
    dataHome = home.empty() ? "" : home + "/.local/share";
  }
  if (!dataHome.empty()) places.push_back(dataHome + "/mirovia/" + kBundleName);
  std::string dataDirs = env("XDG_DATA_DIRS");
  if (dataDirs.empty()) dataDirs = "/usr/local/share:/usr/share";
  for (std::size_t start = 0; start <= dataDirs.size();) {
    const std::size_t end = std::min(dataDirs.find(':', start), dataDirs.size());
    const std::string dir = dataDirs.substr(start, end - start);
    if (!dir.empty() && dir[0] == '/') places.push_back(dir + "/mirovia/" + kBundleName);
    start = end + 1;
  }
  places.push_back(MRV_DEFAULT_BUNDLE_PATH);
  return places;
}

std::string chooseBundlePath(const std::string& explicitPath) {
  if (!explicitPath.empty()) return explicitPath;
  if (const char* env = std::getenv("MIROVIA_BUNDLE"); env && *env) return env;
  const std::vector<std::string> places = bundleSearchPath();
  std::error_code ec;
  for (const auto& place : places) {
    if (fs::is_regular_file(fs::path(place) / "Contents/Info.plist", ec)) return place;
  }
  return places.back();
}

LoadedBundle loadBundle(const std::string& path) {
  auto& files = NSFileManager::defaultManager();
  auto bundle = NSBundle::bundleWithPath(path);
  if (!bundle) throw BundleLoadError{kExitBundleMissing, "no bundle at " + path};
  if (!files.fileExistsAtPath(joinPath(path, "Contents/Info.plist")) || bundle->infoDictionary().empty()) {
    throw BundleLoadError{kExitBundleMissing, "not a bundle (no readable Contents/Info.plist): " + path};
  }
  auto principal = bundle->objectForInfoDictionaryKey("NSPrincipalClass");
  if (!principal || principal->empty()) {
    throw BundleLoadError{kExitPrincipalClass, "the bundle names no principal class (NSPrincipalClass): " + path};
  }
  // The executable is a plain file name inside Contents/Linux; a name with a path in it could
  // point the host at code outside the bundle.
  auto name = bundle->objectForInfoDictionaryKey("CFBundleExecutable");
  if (!name || name->empty() || name->find('/') != std::string::npos || *name == "." || *name == "..") {
    throw BundleLoadError{kExitBundleLoad, "the bundle names no usable executable (CFBundleExecutable): " + path};
  }
  auto executable = std::optional<std::string>(joinPath(path, "Contents/Linux/" + *name));
  if (!files.fileExistsAtPath(*executable)) {
    throw BundleLoadError{kExitBundleLoad, "the bundle's executable is missing: " + *executable};
  }
  // Loaded for the life of the process: the plug-in's classes and patches stay in use.
  void* handle = dlopen(executable->c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = dlerror();
    throw BundleLoadError{kExitBundleLoad, "cannot load " + *executable + ": " + (why ? why : "unknown error")};
  }
  auto entry = reinterpret_cast<MRVHost::PluginLoadFunction>(dlsym(handle, MRVHost::kPluginLoadSymbol));
  if (!entry) {
    throw BundleLoadError{kExitBundleLoad,
                          std::string("the bundle's code has no entry point ") + MRVHost::kPluginLoadSymbol};
  }
  entry();

  RTClass* cls = NSClassFromString(*principal);
  if (!cls) {
    throw BundleLoadError{kExitPrincipalClass, "the bundle's principal class " + *principal + " is not known"};
  }
  // The runtime starts a class on its first use; the host's first use is this message.
  if (RTRespondsToSelector(cls, MRVHost::selInitialize())) {
    try {
      msgSendClass<MRVHost::Initialize>(cls, MRVHost::selInitialize());
    } catch (const std::logic_error& e) {
      throw BundleLoadError{kExitBundleLoad, std::string("the bundle failed to start: ") + e.what()};
    }
  }
  return LoadedBundle{std::move(bundle), cls};
}

}  // namespace mailhost
