#pragma once
// Which source a shown picture came from. The host only ever receives a picture; but the
// plug-in keeps each source's pictures in a disk cache of its own
// (~/Library/Caches/<bundle id>/<cache>/<key>), so the source is the cache whose copy for the
// address (or its domain, for company icons) has the very pixels the host shows.
//
// Threads: any one thread at a time.
#include <string>

#include "appkit/NSImage.h"

namespace mailhost {

class PictureSourceNamer {
 public:
  // `cachesDirectory`: the plug-in's caches, ~/Library/Caches/<bundle id>.
  explicit PictureSourceNamer(std::string cachesDirectory);

  // A readable name for the source ("Address Book", "Gravatar", "AvatarsIo", ...), or empty
  // when no cache holds this picture for the address.
  std::string sourceOf(const NSImageRef& picture, const std::string& address) const;

  // The readable name of a cache identifier: "MRVGravatarCache" -> "Gravatar".
  static std::string nameOfCache(const std::string& cacheIdentifier);

 private:
  std::string cachesDirectory_;
};

}  // namespace mailhost
