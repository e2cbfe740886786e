#pragma once
// A disk cache of byte values with expiry dates, one directory per identifier:
// ~/Library/Caches/<bundle id>/<identifier>/<key>. The expiry index (key -> date) lives in the
// user defaults under the identifier. No memory copy of the values, no thread of its own: file
// work happens on the caller's thread, and every file failure reads as "absent".
//
// Keys are file names. A key that is not a plain single file name ("a/b", "..", "", a NUL, more
// than 200 bytes, or starting with "%") is stored under an escaped name that can never leave
// the cache directory nor collide with another key; ordinary addresses keep their plain name.
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "appkit/NSImage.h"
#include "foundation/Clock.h"
#include "foundation/NSData.h"
#include "foundation/PropertyList.h"

class EGOCache {
 public:
  static constexpr double kDefaultTimeoutInterval = 86400;  // one day

  // Reads the index from the settings, creates the directory and deletes the files of keys
  // that have expired (their index entries stay).
  explicit EGOCache(std::string identifier = "EGOCache");
  EGOCache(const EGOCache&) = delete;
  EGOCache& operator=(const EGOCache&) = delete;

  // The index holds a date later than now for the key and the key's file exists.
  bool hasCacheForKey(const std::string& key) const;
  std::optional<NSData> dataForKey(const std::string& key) const;
  void setData(const NSData& data, const std::string& key,
               double timeoutInterval = kDefaultTimeoutInterval);

  // UTF-8 text; nullopt when absent or not valid UTF-8.
  std::optional<std::string> stringForKey(const std::string& key) const;
  void setString(const std::string& value, const std::string& key,
                 double timeoutInterval = kDefaultTimeoutInterval);

  // Pictures are stored as their TIFF representation; nullptr when absent or undecodable.
  NSImageRef imageForKey(const std::string& key) const;
  void setImage(const NSImageRef& image, const std::string& key,
                double timeoutInterval = kDefaultTimeoutInterval);

  // Deletes every file of this cache and the settings index; the in-memory index stays and is
  // written back by the next store.
  void clear();

  std::string identifier() const;
  void setIdentifier(std::string identifier);

  // Where values live (computed from the current HOME at each use).
  std::string cacheDirectory() const;
  std::string pathForKey(const std::string& key) const;
  // The file name (relative path inside the cache directory) a key is stored under.
  static std::string fileNameForKey(const std::string& key);
  // The index entry of a key, if any.
  std::optional<NSDate> expiryDateForKey(const std::string& key) const;

 private:
  static std::string directoryFor(const std::string& identifier);
  mutable std::mutex lock_;  // guards cacheDictionary_ and identifier_, held only briefly
  // Kept in its settings form (key -> date), so a store hands it over without rebuilding it.
  PlistDict cacheDictionary_;
  std::string identifier_;
};
