#pragma once
// Bundles: a directory with Contents/Info.plist, Contents/Linux/<executable> and
// Contents/Resources/.
//
// Resources are searched in Resources/ itself, then in the folders of the user's preferred
// languages ("de_DE.lproj", "de.lproj"), then in the English ones ("en.lproj",
// "English.lproj", "Base.lproj"). The preferred language comes from the first of LANGUAGE,
// LC_ALL, LC_MESSAGES and LANG that names one ("de_DE.UTF-8" names de_DE and de; "C" and
// "POSIX" name none), read at each lookup.
//
// A bundle is a runtime object of class "NSBundle", so its interface-file loading
// ("loadNibNamed:owner:topLevelObjects:", signature NSLoadNibSignature) can be exchanged.
//
// Threads: lookups are safe from any thread; interface files are loaded on the main thread.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/NSObject.h"
#include "foundation/PropertyList.h"
#include "runtime/Runtime.h"

// loadNibNamed:owner:topLevelObjects: — the name without extension, the owner (any runtime
// object, may be null), the place for the top-level objects (may be null) → loaded or not.
using NSLoadNibSignature = bool(const std::string& name, RTObject* owner, std::vector<NSObjectRef>* topLevelObjects);

// The language folders searched, most preferred first, without the English fallbacks:
// LANGUAGE "fr:de_AT" gives {"fr", "de_AT", "de"}.
std::vector<std::string> NSPreferredLocalizations();

class NSBundle : public RTObject {
 public:
  static RTClass* runtimeClass();
  static SEL selLoadNibNamed();  // "loadNibNamed:owner:topLevelObjects:"

  // nullptr when the path is not a directory.
  static std::shared_ptr<NSBundle> bundleWithPath(const std::string& path);
  // The plug-in registers its own bundle here once loaded, so its code can find resources.
  static void registerBundle(const std::string& identifier, std::shared_ptr<NSBundle> bundle);
  static std::shared_ptr<NSBundle> bundleWithIdentifier(const std::string& identifier);

  std::string bundlePath() const;
  const PlistDict& infoDictionary() const;  // empty when Info.plist is missing or damaged
  std::optional<std::string> bundleIdentifier() const;
  std::optional<std::string> objectForInfoDictionaryKey(const std::string& key) const;
  std::optional<std::string> executablePath() const;
  // Resources/<name>.<type>; with an empty type, the first file named <name> with any extension.
  std::optional<std::string> pathForResource(const std::string& name, const std::string& type) const;
  // An image resource of any image file type (png, tiff, gif, jpg, icns, ...).
  std::optional<std::string> pathForImageResource(const std::string& name) const;

  // The translation of `key` in <table>.strings (default table "Localizable") for the
  // preferred language, falling back to English; when there is none, `value`, or the key
  // itself when `value` is empty.
  std::string localizedStringForKey(const std::string& key, const std::string& value, const std::string& table) const;

  // Loads the interface file Resources/<name>.nib through the runtime (so an exchanged
  // implementation runs): creates its objects, connects outlets, actions and bindings to
  // them and the owner, sends awakeFromNib and stores the top-level objects in the given place.
  bool loadNibNamed(const std::string& name, RTObject* owner, std::vector<NSObjectRef>* topLevelObjects);

  explicit NSBundle(std::string path);
  NSBundle(const NSBundle&) = default;
  NSBundle& operator=(const NSBundle&) = default;

 private:
  std::string path_;
  PlistDict info_;
};
