/*
 * Looks up bundle contents: an NSBundle reads Info.plist once when constructed, then answers
 * resource paths by searching Contents/Resources through a folder list rebuilt from the
 * environment on every lookup. Bundles registered by identifier live in one process-wide map
 * guarded by a single mutex. Nib loading is sent through the runtime class, so an exchanged
 * implementation replaces loadNibDefault. Image and localized-string lookups both go through
 * pathForResource.
 */
#include "foundation/NSBundle.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>

#include "appkit/NSNib.h"
#include "foundation/NSFileManager.h"
#include "foundation/StringsTable.h"

namespace {

struct BundleRegistry {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<NSBundle>> bundles;
};

BundleRegistry& registry() {
  // Heap-allocated and never deleted, so the registry is never destroyed at exit and stays usable
  // from other static destructors.
  static BundleRegistry* r = new BundleRegistry;
  return *r;
}

// Folders searched for a resource: the unlocalised one, the preferred languages' ones, then
// the English ones.
std::vector<std::string> resourceFolders() {
  // The empty entry stands for Resources/ itself, searched before any language folder.
  std::vector<std::string> folders{""};
  for (const auto& lang : NSPreferredLocalizations()) folders.push_back(lang + ".lproj");
  for (const char* english : {"en.lproj", "English.lproj", "Base.lproj"}) {
    // Appended only when absent, so a user who prefers "en" does not have en.lproj searched twice.
    if (std::find(folders.begin(), folders.end(), english) == folders.end()) folders.push_back(english);
  }
  return folders;
}

// "de_DE.UTF-8@euro" -> "de_DE"; "C" and "POSIX" name no language.
std::string languageOf(std::string value) {
  // find_first_of answers npos when neither character occurs, and substr(0, npos) keeps the whole
  // value.
  value = value.substr(0, value.find_first_of(".@"));
  if (value == "C" || value == "POSIX") return "";
  return value;
}

bool loadNibDefault(RTObject* self, SEL, const std::string& name, RTObject* owner,
                    std::vector<NSObjectRef>* topLevelObjects) {
  return NSNibLoadFromBundle(*static_cast<NSBundle*>(self), name, owner, topLevelObjects);
}

bool isPlainName(const std::string& s) {
  // Rejects any slash, "." and "..", so the name stays one entry inside the folder it is joined
  // to.
  return !s.empty() && s != "." && s != ".." && s.find('/') == std::string::npos;
}

bool isFile(const std::string& path) {
  auto& fm = NSFileManager::defaultManager();
  return fm.fileExistsAtPath(path) && !fm.isDirectoryAtPath(path);
}

}  // namespace

std::vector<std::string> NSPreferredLocalizations() {
  std::vector<std::string> out;
  auto add = [&](const std::string& lang) {
    if (lang.empty()) return;
    if (std::find(out.begin(), out.end(), lang) == out.end()) out.push_back(lang);
    // "de_AT" adds "de_AT" then "de"; a name without '_' is its own base, already present, so
    // nothing is added twice.
    std::string base = lang.substr(0, lang.find('_'));
    if (std::find(out.begin(), out.end(), base) == out.end()) out.push_back(base);
  };
  if (const char* list = std::getenv("LANGUAGE"); list && *list) {
    std::string all = list;
    // The <= bound visits a trailing empty segment ("fr:" gives "fr" then ""), which add ignores;
    // start passing the size ends the loop.
    for (std::size_t start = 0; start <= all.size();) {
      std::size_t end = all.find(':', start);
      if (end == std::string::npos) end = all.size();
      add(languageOf(all.substr(start, end - start)));
      start = end + 1;
    }
    // When LANGUAGE names only "C", "POSIX" or empty entries, the locale variables are consulted
    // instead.
    if (!out.empty()) return out;
  }
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(var);
    // Only the first set variable counts: LC_ALL=C with LANG=de_DE answers an empty list, and LANG
    // is never read.
    if (v && *v) {
      add(languageOf(v));
      return out;
    }
  }
  return out;
}

RTClass* NSBundle::runtimeClass() {
  static RTClass* const cls = [] {
    RTClass* c = objc_createClass(RTRootClass(), "NSBundle");
    // When creation yields null, the class already registered under that name is used and no
    // method is added to it.
    if (c == nullptr) return objc_getClass("NSBundle");
    class_addMethod(c, selLoadNibNamed(), &loadNibDefault);
    return c;
  }();
  return cls;
}

SEL NSBundle::selLoadNibNamed() {
  static const SEL sel = sel_registerName("loadNibNamed:owner:topLevelObjects:");
  return sel;
}

bool NSBundle::loadNibNamed(const std::string& name, RTObject* owner, std::vector<NSObjectRef>* topLevelObjects) {
  return msgSend<NSLoadNibSignature>(this, selLoadNibNamed(), name, owner, topLevelObjects);
}

std::string NSBundle::localizedStringForKey(const std::string& key, const std::string& value,
                                            const std::string& table) const {
  const std::string name = table.empty() ? "Localizable" : table;
  if (auto path = pathForResource(name, "strings")) {
    if (auto found = NSStringsTableLookup(*path, key)) return *found;
  }
  // A missing table file and a missing key both end here.
  return value.empty() ? key : value;
}

NSBundle::NSBundle(std::string path) : RTObject(runtimeClass()), path_(std::move(path)) {
  auto info = PlistFromFile(joinPath(path_, "Contents/Info.plist"));
  // A missing file or a top-level value that is not a dictionary leaves info_ empty.
  if (info && info->is<PlistDict>()) info_ = std::move(*info->get<PlistDict>());
}

std::shared_ptr<NSBundle> NSBundle::bundleWithPath(const std::string& path) {
  if (!NSFileManager::defaultManager().isDirectoryAtPath(path)) return nullptr;
  return std::make_shared<NSBundle>(path);
}

void NSBundle::registerBundle(const std::string& identifier, std::shared_ptr<NSBundle> bundle) {
  std::lock_guard<std::mutex> lock(registry().mutex);
  // A null bundle unregisters the identifier.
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
  // A value that is not a string answers nullopt, like a missing key.
  if (auto s = it->second.get<std::string>()) return *s;
  return std::nullopt;
}

std::optional<std::string> NSBundle::executablePath() const {
  auto name = objectForInfoDictionaryKey("CFBundleExecutable");
  // The same plain-name check keeps the executable inside Contents/Linux.
  if (!name || !isPlainName(*name)) return std::nullopt;
  return joinPath(path_, "Contents/Linux/" + *name);
}

std::optional<std::string> NSBundle::pathForResource(const std::string& name,
                                                     const std::string& type) const {
  // Resource names come from code, but a name never reaches outside the Resources folder.
  if (!isPlainName(name) || (!type.empty() && type.find('/') != std::string::npos)) {
    return std::nullopt;
  }
  std::string resources = joinPath(path_, "Contents/Resources");
  for (const auto& folder : resourceFolders()) {
    std::string dir = folder.empty() ? resources : joinPath(resources, folder);
    // With a type, only the exact file is tried in each folder before moving to the next.
    if (!type.empty()) {
      std::string candidate = joinPath(dir, name + "." + type);
      if (isFile(candidate)) return candidate;
      continue;
    }
    std::string exact = joinPath(dir, name);
    if (isFile(exact)) return exact;
    // "icon" matches "icon.png" but neither "icon." nor "iconic.png"; the first match in listing
    // order wins.
    for (const auto& entry : NSFileManager::defaultManager().contentsOfDirectoryAtPath(dir)) {
      if (entry.size() > name.size() + 1 && entry.compare(0, name.size(), name) == 0 &&
          entry[name.size()] == '.' && isFile(joinPath(dir, entry))) {
        return joinPath(dir, entry);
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
  // dot > 0 lets a name like ".png" fall through to the loop as a plain name; "logo.png" first
  // tries logo with type png.
  if (dot != std::string::npos && dot > 0) {
    std::string ext = name.substr(dot + 1);
    for (const char* t : kImageTypes) {
      if (ext == t) {
        // When that file is absent, the loop below still tries the full name with each image type.
        if (auto p = pathForResource(name.substr(0, dot), ext)) return p;
      }
    }
  }
  for (const char* t : kImageTypes) {
    if (auto p = pathForResource(name, t)) return p;
  }
  return std::nullopt;
}
