#include "core/EGOCache.h"

#include <stdexcept>

#include "foundation/NSFileManager.h"
#include "foundation/NSUserDefaults.h"
#include "util/MRVPluginBundle.h"
#include "util/NSString+VLAdditions.h"

namespace {

// Escaped names start with this character; plain keys that start with it are escaped too,
// so a plain name and an escaped name never meet.
constexpr char kEscape = '%';
// Escaped names longer than a file name may be are cut into levels under this directory.
// "%%" never starts an escaped name below the top level, and "%%l" is no escape sequence.
constexpr const char* kLongKeyDirectory = "%%long";
// Names stay well below the file system's 255 bytes: the atomic write puts its temporary
// file next to the target under a longer name.
constexpr std::size_t kMaxFileName = 200;
constexpr std::size_t kLevelLength = 200;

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

}  // namespace

std::string EGOCache::fileNameForKey(const std::string& key) {
  if (isPlainFileName(key)) return key;
  std::string escaped = escapeKey(key);
  if (escaped.size() <= kMaxFileName) return escaped;
  // Directory levels of exactly kLevelLength bytes, then the rest as "%%<rest>": a file name
  // never equals a directory name at the same level, and no level is "." or "..".
  std::string path = kLongKeyDirectory;
  std::size_t pos = 0;
  while (escaped.size() - pos > kLevelLength) {
    path += "/" + escaped.substr(pos, kLevelLength);
    pos += kLevelLength;
  }
  path += "/%%" + escaped.substr(pos);
  return path;
}

std::string EGOCache::directoryFor(const std::string& identifier) {
  std::string h = home();
  if (h.empty()) return {};
  // An identifier is a name the code chooses; still, never let it climb out of Caches.
  return NSPathJoin(NSPathJoin(NSPathJoin(h, "Library/Caches"), MRVBundleIdentifier()),
                    fileNameForKey(identifier));
}

EGOCache::EGOCache(std::string identifier) : identifier_(std::move(identifier)) {
  std::optional<PlistValue> stored = NSUserDefaults::standardUserDefaults().objectForKey(identifier_);
  if (stored) {
    if (const PlistDict* dict = stored->get<PlistDict>()) {
      for (const auto& [key, value] : *dict)
        if (value.is<NSDate>()) cacheDictionary_.emplace_hint(cacheDictionary_.end(), key, value);
    }
  }
  const std::string dir = directoryFor(identifier_);
  if (dir.empty()) return;
  auto& fm = NSFileManager::defaultManager();
  fm.createDirectoryAtPath(dir, true);
  const double t = now();
  for (const auto& [key, date] : cacheDictionary_)
    if (date.get<NSDate>()->timeIntervalSince1970 <= t)
      fm.removeItemAtPath(NSPathJoin(dir, fileNameForKey(key)));
}

std::string EGOCache::identifier() const {
  std::lock_guard<std::mutex> g(lock_);
  return identifier_;
}

void EGOCache::setIdentifier(std::string identifier) {
  std::lock_guard<std::mutex> g(lock_);
  identifier_ = std::move(identifier);
}

std::string EGOCache::cacheDirectory() const { return directoryFor(identifier()); }

std::string EGOCache::pathForKey(const std::string& key) const {
  std::string dir = cacheDirectory();
  if (dir.empty()) return {};
  return NSPathJoin(dir, fileNameForKey(key));
}

std::optional<NSDate> EGOCache::expiryDateForKey(const std::string& key) const {
  std::lock_guard<std::mutex> g(lock_);
  auto it = cacheDictionary_.find(key);
  if (it == cacheDictionary_.end()) return std::nullopt;
  return *it->second.get<NSDate>();
}

bool EGOCache::hasCacheForKey(const std::string& key) const {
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

void EGOCache::setData(const NSData& data, const std::string& key, double timeoutInterval) {
  const std::string path = pathForKey(key);
  if (!path.empty() && !NSDataWriteToFile(data, path, true, /*durable=*/false)) {
    // The directory may be gone (HOME moved, or a long key's levels do not exist yet).
    std::string parent = path.substr(0, path.rfind('/'));
    if (NSFileManager::defaultManager().createDirectoryAtPath(parent, true))
      NSDataWriteToFile(data, path, true, /*durable=*/false);
  }
  PlistValue index;
  std::string identifier;
  {
    std::lock_guard<std::mutex> g(lock_);
    cacheDictionary_.insert_or_assign(key, PlistValue(NSDate{now() + timeoutInterval}));
    index = PlistValue(cacheDictionary_);
    identifier = identifier_;
  }
  NSUserDefaults::standardUserDefaults().setObject(std::move(index), identifier);
}

std::optional<std::string> EGOCache::stringForKey(const std::string& key) const {
  std::optional<NSData> data = dataForKey(key);
  if (!data) return std::nullopt;
  // Text that is not UTF-8 reads as absent rather than as mangled characters.
  return stringWithBytesInEncoding(NSStringFromData(*data), NSUTF8StringEncoding);
}

void EGOCache::setString(const std::string& value, const std::string& key, double timeoutInterval) {
  setData(NSDataFromString(value), key, timeoutInterval);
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
  const std::string id = identifier();
  const std::string dir = directoryFor(id);
  auto& fm = NSFileManager::defaultManager();
  if (!dir.empty()) fm.removeItemAtPath(dir);
  NSUserDefaults::standardUserDefaults().removeObjectForKey(id);
  if (!dir.empty()) fm.createDirectoryAtPath(dir, true);
}
