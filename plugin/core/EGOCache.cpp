#include "core/EGOCache.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <stdexcept>
#include <unordered_set>

#include "foundation/NSFileManager.h"
#include "foundation/NSLog.h"
#include "foundation/NSUserDefaults.h"
#include "util/MRVPluginBundle.h"
#include "util/NSString+VLAdditions.h"

namespace {

// Escaped names start with this character; plain keys that start with it are escaped too,
// so a plain name and an escaped name never meet.
constexpr char kEscape = '%';
// Keys too long for a file name are stored under this prefix and their digest. An escaped name
// starts "%%" only when the key starts with an escaped character, and then "%%" is followed by
// a hex digit, never by "-".
constexpr const char* kDigestPrefix = "%%-";
// Names stay well below the file system's 255 bytes: the atomic write puts its temporary
// file next to the target under a longer name.
constexpr std::size_t kMaxFileName = 200;

std::string sha256Hex(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr) != 1) length = 0;
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    out.push_back(hex[digest[i] >> 4]);
    out.push_back(hex[digest[i] & 0xF]);
  }
  return out;
}

bool isPlainFileName(const std::string& key) {
  if (key.empty() || key.size() > kMaxFileName || key == "." || key == "..") return false;
  if (key[0] == kEscape) return false;
  return key.find('/') == std::string::npos && key.find('\0') == std::string::npos;
}

// "%" followed by the key with "/", NUL and "%" written as "%XX": decoding is unique, so no two
// keys share an escaped form, and the result holds no "/" and no NUL.
std::string escapeKey(const std::string& key) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out(1, kEscape);
  out.reserve(key.size() + 8);
  for (unsigned char c : key) {
    if (c == '/' || c == '\0' || c == kEscape) {
      out.push_back(kEscape);
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0xF]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

std::string home() {
  try {
    return NSHomeDirectory();
  } catch (const std::exception&) {
    return {};  // no home: every path is empty and every file operation fails quietly
  }
}

double now() { return Clock::current().now(); }

// Live instances per cache directory. Files that no index names are deleted only by an
// instance that is alone with its directory: another live one may have stored them and not
// yet written its index.
std::mutex& liveLock() {
  static std::mutex* const m = new std::mutex;
  return *m;
}
std::map<std::string, int>& liveInstances() {
  static auto* const table = new std::map<std::string, int>;
  return *table;
}

// The cache folder itself, never a link: a folder that is a link (or no folder) is the user's,
// and nothing of it is read, listed or deleted. -1 when it cannot be opened so.
int openOwnFolder(const std::string& dir) {
  return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// The names in an opened folder ("." and ".." left out); the descriptor stays open.
std::vector<std::string> namesIn(int dirfd) {
  std::vector<std::string> names;
  int copy = ::dup(dirfd);
  if (copy < 0) return names;
  DIR* d = ::fdopendir(copy);
  if (!d) {
    ::close(copy);
    return names;
  }
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  ::closedir(d);
  return names;
}

bool isDigestName(const std::string& name) {
  const std::string prefix = kDigestPrefix;
  if (name.size() != prefix.size() + 64 || name.compare(0, prefix.size(), prefix) != 0) return false;
  for (std::size_t i = prefix.size(); i < name.size(); ++i)
    if (!std::isxdigit(static_cast<unsigned char>(name[i])) || std::isupper(static_cast<unsigned char>(name[i])))
      return false;
  return true;
}

// The key an escaped name stands for, if the name is one the escaping writes.
std::optional<std::string> unescapeName(const std::string& name) {
  if (name.empty() || name[0] != kEscape) return std::nullopt;
  std::string key;
  for (std::size_t i = 1; i < name.size(); ++i) {
    if (name[i] != kEscape) {
      key.push_back(name[i]);
      continue;
    }
    if (i + 2 >= name.size()) return std::nullopt;
    const std::string hex = name.substr(i + 1, 2);
    if (hex == "2F") key.push_back('/');
    else if (hex == "00") key.push_back('\0');
    else if (hex == "25") key.push_back(kEscape);
    else return std::nullopt;
    i += 2;
  }
  return key;
}

}  // namespace

bool EGOCache::isOwnFileName(const std::string& name) {
  if (name.empty()) return false;
  // A write's temporary file: "." + the value's name + "." + six random characters.
  if (name[0] == '.' && name.size() > 8 && name[name.size() - 7] == '.') {
    const std::string value = name.substr(1, name.size() - 8);
    if (!value.empty() && value[0] != '.' && isOwnFileName(value)) return true;
  }
  if (isDigestName(name)) return true;
  if (name[0] == kEscape) {
    std::optional<std::string> key = unescapeName(name);
    return key && fileNameForKey(*key) == name;
  }
  return fileNameForKey(name) == name;
}

std::string EGOCache::fileNameForKey(const std::string& key) {
  if (isPlainFileName(key)) return key;
  std::string escaped = escapeKey(key);
  if (escaped.size() <= kMaxFileName) return escaped;
  return kDigestPrefix + sha256Hex(key);
}

std::string EGOCache::directoryFor(const std::string& identifier) {
  std::string h = home();
  if (h.empty()) return {};
  // An identifier is a name the code chooses; still, never let it climb out of Caches.
  return joinPath(joinPath(joinPath(h, "Library/Caches"), MRVBundleIdentifier()),
                    fileNameForKey(identifier));
}

EGOCache::EGOCache(std::string identifier) {
  index_->identifier = std::move(identifier);
  std::optional<PlistValue> stored = NSUserDefaults::standardUserDefaults().objectForKey(index_->identifier);
  if (stored) {
    if (PlistDict* dict = stored->get<PlistDict>()) {
      for (auto it = dict->begin(); it != dict->end(); ++it)
        if (it->second.is<NSDate>())
          index_->entries.emplace_hint(index_->entries.end(), it->first, std::move(it->second));
    }
  }
  const std::string dir = directoryFor(index_->identifier);
  if (dir.empty()) return;
  NSFileManager::defaultManager().createDirectoryAtPath(dir.substr(0, dir.rfind('/')), true);
  ::mkdir(dir.c_str(), 0755);  // already there is fine; what is there is checked next
  const int fd = openOwnFolder(dir);
  if (fd < 0) {
    struct stat st;
    // Something of the user's in the folder's place (not a folder above it that is missing).
    if (::lstat(dir.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
      folderRefused_ = true;
      logString("Mirovia: " + dir + " is a link or not a folder; left alone, " + index_->identifier +
                " runs without a disk cache");
    }
    return;
  }
  bool alone = false;
  {
    std::lock_guard<std::mutex> g(liveLock());
    alone = ++liveInstances()[dir] == 1;
  }
  directoryAtCreation_ = dir;
  // A settings file that cannot be read leaves the index empty: its files are not orphans then.
  prune(fd, alone && NSUserDefaults::standardUserDefaults().fileIsUsable());
  ::close(fd);
}

EGOCache::~EGOCache() {
  if (directoryAtCreation_.empty()) return;
  std::lock_guard<std::mutex> g(liveLock());
  auto it = liveInstances().find(directoryAtCreation_);
  if (it != liveInstances().end() && --it->second == 0) liveInstances().erase(it);
}

namespace {
// Deletes a regular file this cache wrote, by its name in the opened folder; a link, a folder or
// a name the cache never writes stays.
void removeOwnFile(int dirfd, const std::string& name) {
  struct stat st;
  if (!EGOCache::isOwnFileName(name) || ::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(st.st_mode))
    return;
  ::unlinkat(dirfd, name.c_str(), 0);
}
}  // namespace

void EGOCache::prune(int dirfd, bool deleteUnnamedFiles) {
  const std::vector<std::string> names = namesIn(dirfd);
  std::unordered_set<std::string> onDisk(names.begin(), names.end());
  std::unordered_set<std::string> named;
  std::vector<std::string> doomed;
  std::vector<std::string> removed;
  const double t = now();
  {
    std::lock_guard<std::mutex> g(index_->lock);
    named.reserve(index_->entries.size());
    for (auto it = index_->entries.begin(); it != index_->entries.end();) {
      std::string name = fileNameForKey(it->first);
      const bool expired = it->second.get<NSDate>()->timeIntervalSince1970 <= t;
      if (expired || !onDisk.count(name)) {
        // An expired value's file goes with its entry; an entry without a file names nothing.
        if (expired && onDisk.count(name)) doomed.push_back(std::move(name));
        removed.push_back(it->first);
        it = index_->entries.erase(it);
      } else {
        named.insert(std::move(name));
        ++it;
      }
    }
  }
  // Everything else of ours in the folder is a value nobody indexes any more, or a write's
  // temporary file: gone too.
  for (const std::string& name : doomed) removeOwnFile(dirfd, name);
  if (deleteUnnamedFiles) {
    for (const std::string& name : names)
      if (!named.count(name)) removeOwnFile(dirfd, name);
  }
  if (!removed.empty())
    NSUserDefaults::standardUserDefaults().removeDictionaryEntriesLazily(removed, index_->identifier);
}

std::string EGOCache::identifier() const {
  std::lock_guard<std::mutex> g(index_->lock);
  return index_->identifier;
}

std::string EGOCache::cacheDirectory() const { return directoryFor(identifier()); }

std::string EGOCache::pathForKey(const std::string& key) const {
  std::string dir = cacheDirectory();
  if (dir.empty()) return {};
  return joinPath(dir, fileNameForKey(key));
}

std::optional<NSDate> EGOCache::expiryDateForKey(const std::string& key) const {
  std::lock_guard<std::mutex> g(index_->lock);
  auto it = index_->entries.find(key);
  if (it == index_->entries.end()) return std::nullopt;
  return *it->second.get<NSDate>();
}

bool EGOCache::hasDiskCache() const { return !folderRefused_; }

bool EGOCache::hasCacheForKey(const std::string& key) const {
  if (folderRefused_) return false;
  std::optional<NSDate> date = expiryDateForKey(key);
  // A value that expires at this very moment is already absent.
  if (!date || date->timeIntervalSince1970 <= now()) return false;
  std::string path = pathForKey(key);
  return !path.empty() && NSFileManager::defaultManager().fileExistsAtPath(path);
}

std::optional<NSData> EGOCache::dataForKey(const std::string& key) const {
  if (!hasCacheForKey(key)) return std::nullopt;
  return NSDataWithContentsOfFile(pathForKey(key));
}

bool EGOCache::writeValueForKey(const NSData& data, const std::string& key) const {
  if (folderRefused_) return false;
  const std::string path = pathForKey(key);
  if (path.empty()) return false;
  // A folder replaced by a link since start-up is not written through.
  struct stat st;
  if (::lstat(path.substr(0, path.rfind('/')).c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return false;
  if (NSDataWriteToFile(data, path, true, /*durable=*/false)) return true;
  // The directory may be gone (HOME moved, or the cache was cleared meanwhile).
  std::string parent = path.substr(0, path.rfind('/'));
  return NSFileManager::defaultManager().createDirectoryAtPath(parent, true) &&
         NSDataWriteToFile(data, path, true, /*durable=*/false);
}

void EGOCache::recordExpiryForKey(const std::string& key, double timeoutInterval) {
  const PlistValue date(NSDate{now() + timeoutInterval});
  PlistValue whole;
  std::string identifier;
  {
    std::lock_guard<std::mutex> g(index_->lock);
    index_->entries.insert_or_assign(key, date);
    identifier = index_->identifier;
    // After a clear the settings value is gone: the first store writes the whole index back
    // once, the others one entry each.
    if (index_->settingsValueGone) {
      index_->settingsValueGone = false;
      whole = PlistValue(index_->entries);
    }
  }
  auto& defaults = NSUserDefaults::standardUserDefaults();
  if (!whole.isNull()) {
    defaults.setObjectLazily(std::move(whole), identifier);
  } else {
    defaults.setDictionaryEntryLazily(date, key, identifier);
  }
}

void EGOCache::setData(const NSData& data, const std::string& key, double timeoutInterval) {
  writeValueForKey(data, key);
  recordExpiryForKey(key, timeoutInterval);
}

std::optional<std::string> EGOCache::stringForKey(const std::string& key) const {
  std::optional<NSData> data = dataForKey(key);
  if (!data) return std::nullopt;
  // Text that is not UTF-8 reads as absent rather than as mangled characters.
  return stringWithBytesInEncoding(NSStringFromData(*data), NSUTF8StringEncoding);
}

void EGOCache::setString(const std::string& value, const std::string& key, double timeoutInterval) {
  setData(dataFromString(value), key, timeoutInterval);
}

NSImageRef EGOCache::imageForKey(const std::string& key) const {
  std::optional<NSData> data = dataForKey(key);
  if (!data) return nullptr;
  return NSImage::imageWithData(*data);
}

void EGOCache::setImage(const NSImageRef& image, const std::string& key, double timeoutInterval) {
  if (!image) return;
  setData(image->TIFFRepresentation(), key, timeoutInterval);
}

void EGOCache::clear() {
  std::string id;
  {
    std::lock_guard<std::mutex> g(index_->lock);
    id = index_->identifier;
    index_->settingsValueGone = true;  // the next store writes the whole index again
  }
  const std::string dir = directoryFor(id);
  if (!dir.empty() && !folderRefused_) {
    const int fd = openOwnFolder(dir);
    if (fd >= 0) {
      for (const std::string& name : namesIn(fd)) removeOwnFile(fd, name);
      ::close(fd);
    }
  }
  NSUserDefaults::standardUserDefaults().removeObjectForKey(id);
}
