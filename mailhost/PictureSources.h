#pragma once
// Which source a shown picture came from. The plug-in says it with each picture it announces
// (MRVHost::kPictureSourceNotification); the namer listens from its creation, so create it
// before the plug-in starts looking. A picture it did not hear of is looked up in the disk
// caches (~/Library/Caches/<bundle id>/<cache>/<key>): the source is the cache whose copy for
// the address (or its domain, for company icons) has the very pixels the host shows.
//
// Threads: announcements arrive on the main thread; sourceOf and nameOfCache from any threads
// at once (the mail window's drawing threads ask), once setPlugin was called.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "appkit/NSImage.h"
#include "runtime/Runtime.h"

namespace mailhost {

class PictureSourceNamer {
 public:
  // `cachesDirectory`: the plug-in's caches, ~/Library/Caches/<bundle id>. `plugin`: the
  // plug-in's principal class, which names its sources (may be null).
  explicit PictureSourceNamer(std::string cachesDirectory, RTClass* plugin = nullptr);
  ~PictureSourceNamer();
  PictureSourceNamer(const PictureSourceNamer&) = delete;
  PictureSourceNamer& operator=(const PictureSourceNamer&) = delete;

  // The plug-in's principal class, once the bundle is loaded.
  void setPlugin(RTClass* plugin) { plugin_ = plugin; }

  // A readable name for the source ("Address Book", "Gravatar", "AvatarsIo", ...), or empty
  // when the plug-in announced no source for this picture and no cache holds it for the address.
  std::string sourceOf(const NSImageRef& picture, const std::string& address) const;

  // The readable name of a cache identifier, as the plug-in names it; without a name from the
  // plug-in, the identifier without "MRV" and "Cache": "MRVGravatarCache" -> "Gravatar".
  std::string nameOfCache(const std::string& cacheIdentifier) const;

 private:
  struct Announced {
    std::weak_ptr<NSImage> picture;
    std::string cacheIdentifier;
  };
  // Shared with the observer, which is removed in the destructor.
  struct Heard {
    std::mutex lock;  // guards byAddress
    std::map<std::string, Announced> byAddress;
  };
  std::string cachesDirectory_;
  RTClass* plugin_;
  std::shared_ptr<Heard> heard_ = std::make_shared<Heard>();
  std::uint64_t observer_ = 0;
};

}  // namespace mailhost
