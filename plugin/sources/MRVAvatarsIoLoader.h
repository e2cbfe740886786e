#pragma once
// Pictures published at the AvatarsIo service under the MD5 of the normalised address, in the
// namespaces of the plug-in's two client identifiers; both are asked. Priority 5. The base URL
// and the identifiers are the settings MRVAvatarsIoURL, MRVAvatarsIoClientIdA and
// MRVAvatarsIoClientIdB, read per request. Each namespace is its own lookup: client A's first,
// then client B's.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/MRVAvatarLoader.h"
#include "foundation/NSData.h"

inline constexpr const char* kMRVAvatarsIoURLKey = "MRVAvatarsIoURL";
inline constexpr const char* kMRVAvatarsIoClientIdAKey = "MRVAvatarsIoClientIdA";
inline constexpr const char* kMRVAvatarsIoClientIdBKey = "MRVAvatarsIoClientIdB";

class MRVAvatarsIoLoader : public MRVAvatarLoader {
 public:
  static constexpr std::int32_t kPriority = 5;
  // A body of this many bytes or fewer counts as no answer (the pipeline's rule).
  static constexpr std::size_t kMaxEmptyBodyLength = kMRVMaxEmptyBodyLength;

  static MRVAvatarsIoLoader& sharedLoader();
  explicit MRVAvatarsIoLoader(std::shared_ptr<MRVAvatarLoaderDelegate> delegate = nullptr);

  // <MRVAvatarsIoURL>/<clientId>/<MD5Email><query>, or nullopt when no base URL is set.
  static std::optional<std::string> pictureURL(const std::string& clientId, const std::string& email,
                                               const std::string& query);

  // Whether `body` is byte for byte one of the service's stock pictures (the bundle resources
  // "default_avatar_32.png" and "default_avatar_64.png"; a missing resource matches nothing).
  bool isStockPicture(const NSData& body) const;

 private:
  explicit MRVAvatarsIoLoader(std::shared_ptr<const class AvatarsIoSource> source,
                              std::shared_ptr<MRVAvatarLoaderDelegate> delegate);
  std::shared_ptr<const class AvatarsIoSource> source_;
};
