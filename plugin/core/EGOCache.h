#pragma once
// A disk cache of byte values with expiry dates, one directory per identifier:
// ~/Library/Caches/<bundle id>/<identifier>/<key>. The expiry index (key -> date) lives in the
// user defaults under the identifier. No memory copy of the values, no thread of its own: file
// work happens on the caller's thread, and every file failure reads as "absent".
//
// Keys are file names. A key that is not a plain single file name ("a/b", "..", "", a NUL, more
// than 200 bytes, or starting with "%") is stored under an escaped name that can never leave
// the cache directory nor collide with another key; ordinary addresses keep their plain name.
// A key whose escaped name would be too long for a file name is stored under "%%-" and the
// SHA-256 of the key in hex (no escaped name starts with "%%-"), so any key can be cached.
//
// Cost: a store changes one index entry, here and in the settings (a lazy, coalesced write
// without a flush of its own), and never copies the index. Creation prunes: expired
// entries go with their files, entries whose file is gone are dropped, and files that no entry
// names (left by a settings file that was set aside, or by a write cut short) are deleted.
//
// Only what the cache wrote is ever deleted: regular files with names its key encoding (or its
// atomic write) produces, in the folder opened without following a link, removed by name in
// that folder. A cache folder that is a link or not a folder belongs to the user: it is left
// alone (one log line) and the cache works without a disk, every value absent.
//
// Threads: every operation is safe from any thread; the index has its own lock, held only
// for the index operation itself.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "appkit/NSImage.h"
#include "foundation/Clock.h"
#include "foundation/NSData.h"
#include "foundation/PropertyList.h"

class EGOCache {
 public:
  // Reads the index from the settings, creates the directory and prunes (see above).
  explicit EGOCache(std::string identifier = "EGOCache");
  ~EGOCache();
  EGOCache(const EGOCache&) = delete;
  EGOCache& operator=(const EGOCache&) = delete;

  // The index holds a date later than now for the key and the key's file exists.
  bool hasCacheForKey(const std::string& key) const;
  std::optional<NSData> dataForKey(const std::string& key) const;
  // Every store names how long the value lives (seconds from now).
  void setData(const NSData& data, const std::string& key, double timeoutInterval);

  // UTF-8 text; nullopt when absent or not valid UTF-8.
  std::optional<std::string> stringForKey(const std::string& key) const;
  void setString(const std::string& value, const std::string& key, double timeoutInterval);

  // Pictures are stored as their TIFF representation; nullptr when absent or undecodable.
  NSImageRef imageForKey(const std::string& key) const;
  void setImage(const NSImageRef& image, const std::string& key, double timeoutInterval);

  // The two halves of a store, for callers that do the file work on a worker thread and the
  // bookkeeping on the main thread: the value's file (answers whether it was written), then the
  // index entry (O(log n), here and in the settings).
  bool writeValueForKey(const NSData& data, const std::string& key) const;
  void recordExpiryForKey(const std::string& key, double timeoutInterval);

  // False when the cache folder was a link or not a folder at creation: nothing is stored.
  bool hasDiskCache() const;

  // Deletes every file of this cache and the settings index; the in-memory index stays and is
  // written back by the next store.
  void clear();

  std::string identifier() const;

  // Where values live (computed from the current HOME at each use).
  std::string cacheDirectory() const;
  std::string pathForKey(const std::string& key) const;
  // The file name (relative path inside the cache directory) a key is stored under.
  static std::string fileNameForKey(const std::string& key);
  // Whether a file name is one this cache writes: a key's file name or a write's temporary file.
  static bool isOwnFileName(const std::string& name);
  // The index entry of a key, if any.
  std::optional<NSDate> expiryDateForKey(const std::string& key) const;

 private:
  struct Index {
    std::mutex lock;  // guards the fields below, held only briefly
    // Kept in its settings form (key -> date), so the write hands it over without rebuilding.
    PlistDict entries;
    std::string identifier;
    bool settingsValueGone = false;  // cleared since the last store
  };
  static std::string directoryFor(const std::string& identifier);
  void prune(int dirfd, bool deleteUnnamedFiles);
  std::unique_ptr<Index> index_ = std::make_unique<Index>();
  bool folderRefused_ = false;       // set once at creation
  std::string directoryAtCreation_;  // counts this instance among the live ones of its directory
};
