/*
 * Implements the three picture lookups that are exchanged into the host's address manager. Each
 * one first calls the host's own lookup through its "_mirovia" selector, so the host's lookup runs
 * on every call, even when the registry answers. Then it asks the registry. On a hit the registry
 * picture is returned and sized, and for two of the variants it is also pushed into the host's
 * cache. On a miss the sources are started and the host's answer is returned unchanged.
 * MRVAddressManagerClass builds the holder class once.
 */
#include "host/MRVAddressManager.h"

#include <mutex>

#include "appkit/NSGeometry.h"
#include "core/MRVAvatarLoader.h"
#include "host/MRVSourceTable.h"

namespace {

// The full variant uses the 26×26 size only when photoSize is 0; every other path uses 48×48.
constexpr NSSize kDisplaySize{48, 48};
constexpr NSSize kSmallDisplaySize{26, 26};

// The registry's picture for the address, or nullptr; starts the sources on a miss.
NSImageRef registryPictureOrStartSources(const std::string& address) {
  NSImageRef picture = MRVAvatarLoader::allAvatars().imageForEmail(address);
  // A miss only starts the sources; this call still returns nullptr, so the caller falls back to
  // the host's answer.
  if (!picture) MRVStartSourcesForEmail(address);
  return picture;
}

NSImageRef imageForMailAddressFull(RTObject* self, SEL, const std::string& address,
                                   const std::string& displayName, std::uint64_t photoSize,
                                   bool selected, std::uint64_t* fetchState) {
  // After the exchange this selector runs the host's original lookup, and fetchState is handed to
  // it on every call.
  NSImageRef hostAnswer = msgSend<MRVHost::ImageForMailAddressFull>(
      self, MRVHost::selMiroviaImageForMailAddressFull(), address, displayName, photoSize, selected,
      fetchState);
  NSImageRef picture = registryPictureOrStartSources(address);
  if (!picture) return hostAnswer;
  // The cache is written only when the host answered a different object; if it already returned
  // the registry picture, the write is skipped.
  if (picture != hostAnswer) {
    msgSend<MRVHost::SetCachedImage>(self, MRVHost::selSetCachedImage(), picture, address,
                                     displayName, photoSize, selected);
  }
  // The registry's own object: the host may hold the same one in its cache.
  picture->setSize(photoSize != 0 ? kDisplaySize : kSmallDisplaySize);
  return picture;
}

NSImageRef imageForMailAddressFetchState(RTObject* self, SEL, const std::string& address,
                                         std::uint64_t* fetchState) {
  NSImageRef hostAnswer = msgSend<MRVHost::ImageForMailAddressFetchState>(
      self, MRVHost::selMiroviaImageForMailAddressFetchState(), address, fetchState);
  NSImageRef picture = registryPictureOrStartSources(address);
  if (!picture) return hostAnswer;
  // This variant never writes the host's cache. It only resizes the registry picture, always to
  // 48×48.
  picture->setSize(kDisplaySize);
  return picture;
}

NSImageRef imageForMailAddress(RTObject* self, SEL, const std::string& address) {
  NSImageRef hostAnswer = msgSend<MRVHost::ImageForMailAddress>(
      self, MRVHost::selMiroviaImageForMailAddress(), address);
  NSImageRef picture = registryPictureOrStartSources(address);
  if (!picture) return hostAnswer;
  if (picture != hostAnswer) {
    // The single-argument variant uses the host's two-argument cache call, which carries no
    // display name or size.
    msgSend<MRVHost::CacheImage>(self, MRVHost::selCacheImage(), picture, address);
  }
  picture->setSize(kDisplaySize);
  return picture;
}

}  // namespace

RTClass* MRVAddressManagerClass() {
  static RTClass* const cls = [] {
    RTClass* c = objc_createClass(RTRootClass(), kMRVAddressManagerClass);
    // If the class already exists, the existing one is fetched and the methods are still added to
    // it.
    if (c == nullptr) c = objc_getClass(kMRVAddressManagerClass);
    class_addMethod(c, MRVHost::selMiroviaImageForMailAddressFull(),
                    static_cast<MRVHost::ImpOf<MRVHost::ImageForMailAddressFull>>(&imageForMailAddressFull));
    class_addMethod(c, MRVHost::selMiroviaImageForMailAddressFetchState(),
                    static_cast<MRVHost::ImpOf<MRVHost::ImageForMailAddressFetchState>>(&imageForMailAddressFetchState));
    class_addMethod(c, MRVHost::selMiroviaImageForMailAddress(),
                    static_cast<MRVHost::ImpOf<MRVHost::ImageForMailAddress>>(&imageForMailAddress));
    return c;
  }();
  return cls;
}
