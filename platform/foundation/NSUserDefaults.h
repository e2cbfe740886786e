#pragma once
// User defaults: a registration domain (values used while the user has set none) and a
// persistent domain kept in ~/Library/Preferences/<domain>.plist (XML property list).
// - The user's own settings are written at once and flushed to the disk; bookkeeping that can
//   be rebuilt (the lazy setters) is coalesced into a later write without a flush of its own;
//   what is pending is written at exit.
// - Several processes share the file: a write locks the Preferences folder, reads the file
//   again when another process replaced it, and writes this process's changes (whole keys, or
//   single entries of a dictionary) onto what it holds, so no process loses another's change.
// - A file read whole that is not a property-list dictionary is set aside as
//   "<file>.damaged-<time>" and the store starts empty. A file that cannot be opened or read,
//   is not a regular file or is over 64 MB is left alone: the store works from memory and
//   never overwrites it. A temporary file left by an unfinished write is removed at start.
// Threads: reads are fast and safe from any thread; writers hold the value lock briefly and
// never while the file is read or written.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/PropertyList.h"

class NSUserDefaults {
 public:
  // The host's store: domain "com.apple.mail".
  static NSUserDefaults& standardUserDefaults();
  // A separate store (tests); its file is ~/Library/Preferences/<domain>.plist.
  explicit NSUserDefaults(std::string domain);
  ~NSUserDefaults();

  void registerDefaults(const PlistDict& defaults);

  std::optional<PlistValue> objectForKey(const std::string& key) const;
  bool boolForKey(const std::string& key) const;
  std::int64_t integerForKey(const std::string& key) const;
  double doubleForKey(const std::string& key) const;
  std::optional<std::string> stringForKey(const std::string& key) const;
  std::optional<PlistDict> dictionaryForKey(const std::string& key) const;

  void setObject(const PlistValue& value, const std::string& key);
  // Takes the value over without copying it (large dictionaries rewritten often).
  void setObject(PlistValue&& value, const std::string& key);
  void setBool(bool value, const std::string& key);
  void removeObjectForKey(const std::string& key);

  // Bookkeeping that can be rebuilt (a cache's expiry index), written lazily: coalesced with
  // other changes into a later file write that is never flushed to the disk on its own, and
  // written at exit. The user's own settings (the setters above) are written durably at once.
  // A null value removes the key.
  void setObjectLazily(PlistValue value, const std::string& key);
  // One entry of the dictionary under `key` (made when absent), in O(log n) without copying
  // the dictionary; a null value removes the entry. Another process's entries under the same
  // key are kept when the file is written.
  void setDictionaryEntryLazily(PlistValue value, const std::string& entry, const std::string& key);
  void removeDictionaryEntriesLazily(const std::vector<std::string>& entries, const std::string& key);

  // The user's own values (not the registered ones), as this process knows them.
  PlistDict persistentDomain() const;
  // False while the file exists but cannot be used (the store then works from memory, so what
  // the file indexes, such as cache files, must not be judged by the empty store).
  bool fileIsUsable() const;

  // Writes pending changes now. Answers false when the file could not be written.
  bool synchronize();
  // Forgets the in-memory state and reads the file again (tests that point HOME elsewhere).
  void reload();
  std::string path() const;
  // How many times the file was written since the store was made (tests check coalescing).
  std::uint64_t fileWriteCount() const;

  // Observers of a key run on the writing thread after the value changed (also when a
  // reload, registerDefaults or another process's write changed what the key reads). An empty
  // key observes every key. Once removeObserver returns the observer is never called again: it
  // waits for calls in progress on other threads (an observer may remove itself).
  using Token = std::uint64_t;
  Token addObserverForKey(const std::string& key, std::function<void(const std::string& key)> observer);
  void removeObserver(Token token);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
