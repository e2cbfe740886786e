#pragma once
// One address's picture, and the locked address -> avatar tables built from it (the process-wide
// registry and each loader's checked addresses).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "appkit/NSImage.h"

class MRVAvatar;
using MRVAvatarRef = std::shared_ptr<MRVAvatar>;

// Every accessor is safe from any thread. The record's own lock is a leaf: it guards only the
// four fields and nothing is called while it is held.
class MRVAvatar {
 public:
  // Sets image, email and priority, then emailDomain from domainForEmail(email).
  MRVAvatar(NSImageRef image, std::string email, std::int32_t priority);

  // The text after the "@" when the address splits at "@" into exactly two pieces (possibly
  // empty: "a@" gives ""); std::nullopt for "a" or "a@b@c".
  static std::optional<std::string> domainForEmail(std::string_view email);
  // No picture, priority -1: only marks an address as tried.
  static MRVAvatarRef emptyAvatarForEmail(const std::string& email);
  static MRVAvatarRef avatarWithImage(NSImageRef image, const std::string& email,
                                      std::int32_t priority);

  std::int32_t priority() const;
  void setPriority(std::int32_t priority);
  std::string email() const;
  void setEmail(std::string email);
  std::optional<std::string> emailDomain() const;
  void setEmailDomain(std::optional<std::string> domain);
  NSImageRef image() const;
  void setImage(NSImageRef image);

  // Replaces image and priority together unless the record holds a higher priority (signed
  // comparison; equal priorities go to the later arrival). Answers whether it replaced them.
  bool replaceImageUnlessHigherPriority(NSImageRef image, std::int32_t priority);

 private:
  mutable std::mutex lock_;
  std::int32_t priority_;
  std::string email_;
  std::optional<std::string> emailDomain_;
  NSImageRef image_;
};

// A dictionary address -> avatar guarded by its own reader/writer lock. Lookups take a
// string_view and allocate nothing; the lock is held only for the table operation itself, so
// callers never hold it while they call out.
class MRVAvatarDictionary {
 public:
  explicit MRVAvatarDictionary(std::size_t capacity = 0);
  // Moves on after every removal from any dictionary of the process, so a summary of what the
  // tables hold (core/MRVSourceTable's addresses tried everywhere) knows when to start over.
  static std::uint64_t removalEpoch();
  MRVAvatarDictionary(const MRVAvatarDictionary&) = delete;
  MRVAvatarDictionary& operator=(const MRVAvatarDictionary&) = delete;

  // The picture registered for the address, or nullptr (also for an empty avatar).
  NSImageRef imageForEmail(std::string_view email) const;
  MRVAvatarRef avatarForEmail(std::string_view email) const;
  bool contains(std::string_view email) const;
  std::size_t count() const;
  std::vector<std::string> allEmails() const;  // a snapshot, in no particular order

  void setAvatar(const std::string& email, MRVAvatarRef avatar);
  // Stores the avatar only when the address is absent; answers whether it stored it. One
  // locked step, so two threads never both see an address as new.
  bool insertIfAbsent(const std::string& email, MRVAvatarRef avatar);
  bool removeAvatarForEmail(std::string_view email);
  void removeAllAvatars();
  // Replaces every entry with those of `other` (the records are shared, not copied).
  void assign(const MRVAvatarDictionary& other);
  // Removes the entries whose avatar has this priority; answers how many went.
  std::size_t removeAvatarsWithPriority(std::int32_t priority);

  // The registry's merge step: keeps `image` for the address unless an avatar of a higher
  // priority is registered; creates the entry when there is none. Answers whether the picture
  // was kept. (The record's leaf lock is taken inside the table lock; nothing else nests.)
  bool mergeImage(const NSImageRef& image, const std::string& email, std::int32_t priority);

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept {
      return std::hash<std::string_view>{}(s);
    }
  };
  mutable std::shared_mutex lock_;
  std::unordered_map<std::string, MRVAvatarRef, Hash, std::equal_to<>> table_;
};
