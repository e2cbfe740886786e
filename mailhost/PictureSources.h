#pragma once
// Which source a shown picture came from. The plug-in says it with each picture it announces
// (MRVHost::kPictureSourceNotification); the namer listens from its creation, so
// create it before the plug-in starts looking. A picture it did not hear of is looked up in the
// disk caches (~/Library/Caches/<bundle id>/<cache>/<key>): the source is the cache whose copy
// for the address (or its domain, for company icons) has the very pixels the host shows.
//
// Threads: announcements arrive on the main thread; sourceOf from any thread.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "appkit/NSImage.h"

namespace mailhost {

class PictureSourceNamer {
 public:
  // `cachesDirectory`: the plug-in's caches, ~/Library/Caches/<bundle id>.
  explicit PictureSourceNamer(std::string cachesDirectory);
  ~PictureSourceNamer();
  PictureSourceNamer(const PictureSourceNamer&) = delete;
  PictureSourceNamer& operator=(const PictureSourceNamer&) = delete;

  // A readable name for the source ("Address Book", "Gravatar", "AvatarsIo", ...), or empty
  // when no cache holds this picture for the address.
  std::string sourceOf(const NSImageRef& picture, const std::string& address) const;

  // The readable name of a cache identifier: "MRVGravatarCache" -> "Gravatar".
  static std::string nameOfCache(const std::string& cacheIdentifier);

 private:
  struct Announced {
    std::weak_ptr<NSImage> picture;
    std::string cacheIdentifier;
  };
  std::string cachesDirectory_;
  // Shared with the observer, which may outlive nothing but is removed in the destructor.
  struct Heard {
    std::mutex lock;  // guards byAddress
    std::map<std::string, Announced> byAddress;
  };
  std::shared_ptr<Heard> heard_ = std::make_shared<Heard>();
  std::uint64_t observer_ = 0;
};

}  // namespace mailhost
