#pragma once
// Bundles: a directory with Contents/Info.plist, Contents/Linux/<executable> and
// Contents/Resources/.
#include <memory>
#include <optional>
#include <string>

#include "foundation/PropertyList.h"

class NSBundle {
 public:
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

  explicit NSBundle(std::string path);

 private:
  std::string path_;
  PlistDict info_;
};
