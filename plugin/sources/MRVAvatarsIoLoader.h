#pragma once
// Pictures published at the AvatarsIo service under the MD5 of the normalised address, in the
// namespaces of the plug-in's two client identifiers; both are asked. Priority 5. The base URL
// and the identifiers are the settings MRVAvatarsIoURL, MRVAvatarsIoClientIdA and
// MRVAvatarsIoClientIdB, read per request.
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
  // A body of this many bytes or fewer counts as no answer.
  static constexpr std::size_t kMaxEmptyBodyLength = 20;

  static MRVAvatarsIoLoader& sharedLoader();
  explicit MRVAvatarsIoLoader(std::shared_ptr<MRVAvatarLoaderDelegate> delegate = nullptr);

  // The start sequence; on a miss two lookups are queued, client A first, then client B. The
  // size is not used: the service is asked for its fixed sizes.
  bool loadImageForEmail(const std::optional<std::string>& email, std::int64_t size) override;

  // <MRVAvatarsIoURL>/<clientId>/<MD5Email><query>, or nullopt when no base URL is set.
  static std::optional<std::string> pictureURL(const std::string& clientId, const std::string& email,
                                               const std::string& query);

  // Whether `body` is byte for byte one of the service's stock pictures (the bundle resources
  // "default_avatar_32.png" and "default_avatar_64.png"; a missing resource matches nothing).
  bool isStockPicture(const NSData& body) const;

 private:
  struct StockPictures {
    std::optional<NSData> defaultImageData32;
    std::optional<NSData> defaultImageData64;
    bool matches(const NSData& body) const;
  };
  // One lookup on the loader queue, in the namespace of the client identifier stored under
  // the setting `clientIdKey`. Uses only base members and `stock`.
  void lookUp(const StockPictures& stock, const std::string& clientIdKey, const std::string& email);
  // Fixed at creation and shared with the queued lookups, which may still run while a loader
  // that is not the shared one goes away.
  std::shared_ptr<const StockPictures> stock_;
};
