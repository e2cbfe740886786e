#include "foundation/NSBundle.h"

#include <map>
#include <mutex>

#include "foundation/NSFileManager.h"

namespace {

struct BundleRegistry {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<NSBundle>> bundles;
};

BundleRegistry& registry() {
  static BundleRegistry* r = new BundleRegistry;
  return *r;
}

// Folders searched for a resource: the unlocalised ones first, then the English ones.
const char* const kResourceFolders[] = {"", "en.lproj", "English.lproj", "Base.lproj"};

bool isPlainName(const std::string& s) {
  return !s.empty() && s != "." && s != ".." && s.find('/') == std::string::npos;
}

bool isFile(const std::string& path) {
  auto& fm = NSFileManager::defaultManager();
  return fm.fileExistsAtPath(path) && !fm.isDirectoryAtPath(path);
}

}  // namespace

NSBundle::NSBundle(std::string path) : path_(std::move(path)) {
  auto info = PlistFromFile(NSPathJoin(path_, "Contents/Info.plist"));
  if (info && info->is<PlistDict>()) info_ = std::move(*info->get<PlistDict>());
}

std::shared_ptr<NSBundle> NSBundle::bundleWithPath(const std::string& path) {
  if (!NSFileManager::defaultManager().isDirectoryAtPath(path)) return nullptr;
  return std::make_shared<NSBundle>(path);
}

void NSBundle::registerBundle(const std::string& identifier, std::shared_ptr<NSBundle> bundle) {
  std::lock_guard<std::mutex> lock(registry().mutex);
  if (bundle) {
    registry().bundles[identifier] = std::move(bundle);
  } else {
    registry().bundles.erase(identifier);
  }
}

std::shared_ptr<NSBundle> NSBundle::bundleWithIdentifier(const std::string& identifier) {
  std::lock_guard<std::mutex> lock(registry().mutex);
  auto it = registry().bundles.find(identifier);
  return it == registry().bundles.end() ? nullptr : it->second;
}

std::string NSBundle::bundlePath() const { return path_; }

const PlistDict& NSBundle::infoDictionary() const { return info_; }

std::optional<std::string> NSBundle::bundleIdentifier() const {
  return objectForInfoDictionaryKey("CFBundleIdentifier");
}

std::optional<std::string> NSBundle::objectForInfoDictionaryKey(const std::string& key) const {
  auto it = info_.find(key);
  if (it == info_.end()) return std::nullopt;
  if (auto s = it->second.get<std::string>()) return *s;
  return std::nullopt;
}

std::optional<std::string> NSBundle::executablePath() const {
  auto name = objectForInfoDictionaryKey("CFBundleExecutable");
  if (!name || !isPlainName(*name)) return std::nullopt;
  return NSPathJoin(path_, "Contents/Linux/" + *name);
}

std::optional<std::string> NSBundle::pathForResource(const std::string& name,
                                                     const std::string& type) const {
  // Resource names come from code, but a name never reaches outside the Resources folder.
  if (!isPlainName(name) || (!type.empty() && type.find('/') != std::string::npos)) {
    return std::nullopt;
  }
  std::string resources = NSPathJoin(path_, "Contents/Resources");
  for (const char* folder : kResourceFolders) {
    std::string dir = *folder ? NSPathJoin(resources, folder) : resources;
    if (!type.empty()) {
      std::string candidate = NSPathJoin(dir, name + "." + type);
      if (isFile(candidate)) return candidate;
      continue;
    }
    std::string exact = NSPathJoin(dir, name);
    if (isFile(exact)) return exact;
    for (const auto& entry : NSFileManager::defaultManager().contentsOfDirectoryAtPath(dir)) {
      if (entry.size() > name.size() + 1 && entry.compare(0, name.size(), name) == 0 &&
          entry[name.size()] == '.' && isFile(NSPathJoin(dir, entry))) {
        return NSPathJoin(dir, entry);
      }
    }
  }
  return std::nullopt;
}

std::optional<std::string> NSBundle::pathForImageResource(const std::string& name) const {
  static const char* const kImageTypes[] = {"png", "tiff", "tif", "gif", "jpg", "jpeg",
                                            "bmp", "ico", "webp", "icns"};
  // A name that already carries its extension.
  size_t dot = name.rfind('.');
  if (dot != std::string::npos && dot > 0) {
    std::string ext = name.substr(dot + 1);
    for (const char* t : kImageTypes) {
      if (ext == t) {
        if (auto p = pathForResource(name.substr(0, dot), ext)) return p;
      }
    }
  }
  for (const char* t : kImageTypes) {
    if (auto p = pathForResource(name, t)) return p;
  }
  return std::nullopt;
}
