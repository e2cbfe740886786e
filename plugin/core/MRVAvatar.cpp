/*
 * Implements the avatar record and the address-to-avatar table. Each MRVAvatar guards its fields
 * with its own mutex, while MRVAvatarDictionary guards its unordered_map with a shared_mutex:
 * shared for lookups, exclusive for changes. Records that are replaced or removed are moved into
 * locals declared before the lock guard, so they are destroyed after the guard and released
 * outside the lock. Every erasing call bumps a process-wide counter that removalEpoch reads. A
 * record's lock is taken inside the table lock only, never the other way round.
 */
#include "core/MRVAvatar.h"

#include <atomic>

// emailDomain_ is derived from email_, not from the moved-from parameter, which is correct only
// because email_ is declared before emailDomain_.
MRVAvatar::MRVAvatar(NSImageRef image, std::string email, std::int32_t priority)
    : priority_(priority),
      email_(std::move(email)),
      emailDomain_(domainForEmail(email_)),
      image_(std::move(image)) {}

std::optional<std::string> MRVAvatar::domainForEmail(std::string_view email) {
  // For "a@b", at is 1 and no second "@" follows, giving "b". For "a@b@c", a second "@" is found
  // at 3, giving nullopt.
  std::size_t at = email.find('@');
  if (at == std::string_view::npos || email.find('@', at + 1) != std::string_view::npos)
    return std::nullopt;
  return std::string(email.substr(at + 1));
}

MRVAvatarRef MRVAvatar::emptyAvatarForEmail(const std::string& email) {
  // Priority -1 loses to any merge of priority -1 or above, so a tried marker never blocks a real
  // picture.
  return std::make_shared<MRVAvatar>(nullptr, email, -1);
}

MRVAvatarRef MRVAvatar::avatarWithImage(NSImageRef image, const std::string& email,
                                        std::int32_t priority) {
  return std::make_shared<MRVAvatar>(std::move(image), email, priority);
}

std::int32_t MRVAvatar::priority() const {
  std::lock_guard<std::mutex> g(lock_);
  return priority_;
}
void MRVAvatar::setPriority(std::int32_t priority) {
  std::lock_guard<std::mutex> g(lock_);
  priority_ = priority;
}
std::string MRVAvatar::email() const {
  std::lock_guard<std::mutex> g(lock_);
  return email_;
}
void MRVAvatar::setEmail(std::string email) {
  std::lock_guard<std::mutex> g(lock_);
  email_ = std::move(email);
}
std::optional<std::string> MRVAvatar::emailDomain() const {
  std::lock_guard<std::mutex> g(lock_);
  return emailDomain_;
}
void MRVAvatar::setEmailDomain(std::optional<std::string> domain) {
  std::lock_guard<std::mutex> g(lock_);
  emailDomain_ = std::move(domain);
}
NSImageRef MRVAvatar::image() const {
  std::lock_guard<std::mutex> g(lock_);
  return image_;
}
void MRVAvatar::setImage(NSImageRef image) {
  // `old` is declared before the guard, so it is destroyed after the guard unlocks.
  NSImageRef old;
  std::lock_guard<std::mutex> g(lock_);
  old = std::move(image_);  // released after the lock, below
  image_ = std::move(image);
}

bool MRVAvatar::replaceImageUnlessHigherPriority(NSImageRef image, std::int32_t priority) {
  std::lock_guard<std::mutex> g(lock_);
  // The comparison is strict: holding 2, an incoming 1 is refused while an incoming 2 replaces.
  if (priority_ > priority) return false;
  // After the swap, the old image sits in the parameter, whose lifetime ends after the guard's.
  image_.swap(image);
  priority_ = priority;
  return true;
}

MRVAvatarDictionary::MRVAvatarDictionary(std::size_t capacity) {
  // A zero capacity skips reserve and leaves the map's default buckets.
  if (capacity) table_.reserve(capacity);
}

MRVAvatarRef MRVAvatarDictionary::avatarForEmail(std::string_view email) const {
  std::shared_lock<std::shared_mutex> g(lock_);
  // The transparent Hash with equal_to<> lets find take the string_view without building a
  // std::string.
  auto it = table_.find(email);
  return it == table_.end() ? nullptr : it->second;
}

NSImageRef MRVAvatarDictionary::imageForEmail(std::string_view email) const {
  // Copy the record out first so the table lock and the record's lock are never held together.
  MRVAvatarRef avatar = avatarForEmail(email);
  return avatar ? avatar->image() : nullptr;
}

namespace {
std::atomic<std::uint64_t> gRemovalEpoch{0};
// acq_rel pairs with the acquire load in removalEpoch.
void noteRemoval() { gRemovalEpoch.fetch_add(1, std::memory_order_acq_rel); }
}  // namespace

std::uint64_t MRVAvatarDictionary::removalEpoch() { return gRemovalEpoch.load(std::memory_order_acquire); }

bool MRVAvatarDictionary::contains(std::string_view email) const {
  std::shared_lock<std::shared_mutex> g(lock_);
  return table_.find(email) != table_.end();
}

std::size_t MRVAvatarDictionary::count() const {
  std::shared_lock<std::shared_mutex> g(lock_);
  return table_.size();
}

std::vector<std::string> MRVAvatarDictionary::allEmails() const {
  std::shared_lock<std::shared_mutex> g(lock_);
  std::vector<std::string> out;
  out.reserve(table_.size());
  for (const auto& entry : table_) out.push_back(entry.first);
  return out;
}

void MRVAvatarDictionary::setAvatar(const std::string& email, MRVAvatarRef avatar) {
  MRVAvatarRef old;  // the replaced record is released outside the lock
  std::unique_lock<std::shared_mutex> g(lock_);
  // On a fresh key the avatar is copied into the entry. On an existing key the entry is left alone
  // here and swapped below.
  auto [it, inserted] = table_.try_emplace(email, avatar);
  if (!inserted) {
    old = std::move(it->second);
    it->second = std::move(avatar);
  }
}

bool MRVAvatarDictionary::insertIfAbsent(const std::string& email, MRVAvatarRef avatar) {
  std::unique_lock<std::shared_mutex> g(lock_);
  // try_emplace leaves `avatar` untouched when the key exists, so the refused record is released
  // on return.
  return table_.try_emplace(email, std::move(avatar)).second;
}

bool MRVAvatarDictionary::removeAvatarForEmail(std::string_view email) {
  MRVAvatarRef old;
  std::unique_lock<std::shared_mutex> g(lock_);
  auto it = table_.find(email);
  if (it == table_.end()) return false;
  old = std::move(it->second);
  table_.erase(it);
  // The epoch moves only when an entry was actually erased.
  noteRemoval();
  return true;
}

void MRVAvatarDictionary::removeAllAvatars() {
  decltype(table_) old;
  {
    std::unique_lock<std::shared_mutex> g(lock_);
    old.swap(table_);
    // Reserving the old bucket count keeps the table's capacity for refilling.
    table_.reserve(old.bucket_count());
    // The epoch moves even when the table was already empty.
    noteRemoval();
  }
}

void MRVAvatarDictionary::assign(const MRVAvatarDictionary& other) {
  decltype(table_) copy;
  {
    std::shared_lock<std::shared_mutex> g(other.lock_);
    // Only `other`'s lock is held while copying, so the two tables' locks are never held together.
    // Assigning a table to itself therefore cannot deadlock.
    copy = other.table_;
  }
  std::unique_lock<std::shared_mutex> g(lock_);
  copy.swap(table_);  // the old entries are released with `copy`, after the lock
  noteRemoval();
}

std::size_t MRVAvatarDictionary::removeAvatarsWithPriority(std::int32_t priority) {
  std::vector<MRVAvatarRef> removed;
  std::unique_lock<std::shared_mutex> g(lock_);
  for (auto it = table_.begin(); it != table_.end();) {
    // Null entries are skipped. priority() takes each record's lock while the table lock is held.
    if (it->second && it->second->priority() == priority) {
      removed.push_back(std::move(it->second));
      it = table_.erase(it);
    } else {
      ++it;
    }
  }
  if (!removed.empty()) noteRemoval();
  return removed.size();
}

bool MRVAvatarDictionary::mergeImage(const NSImageRef& image, const std::string& email,
                                     std::int32_t priority) {
  std::unique_lock<std::shared_mutex> g(lock_);
  // The explicit string_view selects the heterogeneous find.
  auto it = table_.find(std::string_view(email));
  // An existing record is updated in place, so every holder of that shared record sees the new
  // image.
  if (it != table_.end() && it->second) return it->second->replaceImageUnlessHigherPriority(image, priority);
  MRVAvatarRef avatar = MRVAvatar::avatarWithImage(image, email, priority);
  // An entry holding a null avatar is overwritten with a new record, and an absent one is
  // inserted. Either way the picture is kept.
  if (it != table_.end())
    it->second = std::move(avatar);
  else
    table_.emplace(email, std::move(avatar));
  return true;
}
