#pragma once
// The settings someone reads, with their registered defaults: the plug-in's (the bundle
// resource MiroviaDefaults.plist, read from the bundle mailhost would load, without loading its
// code), the stand-in platform's own and mailhost's (its accounts and its list option).
// `mailhost defaults` uses them to show effective values, to type-check what is written and to
// catch misspelt keys.
//
// Threads: any.
#include <optional>
#include <set>
#include <string>

#include "foundation/PropertyList.h"

namespace mailhost {

class KnownSettings {
 public:
  // The defaults of the bundle at `bundlePath` plus the platform's.
  static KnownSettings load(const std::string& bundlePath);

  std::optional<PlistValue> registeredDefault(const std::string& key) const;
  bool isKnown(const std::string& key) const {
    return defaults_.contains(key) || withoutDefault_.contains(key);
  }
  // The known key closest to `key` by edit distance (ignoring case), when it is close enough to
  // be a likely misspelling.
  std::optional<std::string> nearestKey(const std::string& key) const;

  // A cache's index of expiry dates (a dictionary of dates), kept in the settings under the
  // cache's name; listed only when asked.
  static bool isCacheIndex(const PlistValue& value);
  // The type of a value as the defaults command's options name it: "boolean", "integer", ...
  static const char* typeName(const PlistValue& value);

 private:
  PlistDict defaults_;
  // Read, but with no single default value (one of several types is accepted).
  std::set<std::string> withoutDefault_;
};

}  // namespace mailhost
