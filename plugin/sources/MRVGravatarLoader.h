#pragma once
// Pictures published at the Gravatar avatar service, asked for by the MD5 of the normalised
// address. Priority 4. The service's base URL is the setting MRVGravatarURL, read per request.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/MRVAvatarLoader.h"

inline constexpr const char* kMRVGravatarURLKey = "MRVGravatarURL";
// Which hash of the address Gravatar is asked with: "MD5" (the default) or "SHA256".
inline constexpr const char* kMRVGravatarHashKey = "MRVGravatarHash";

class MRVGravatarLoader : public MRVAvatarLoader {
 public:
  static constexpr std::int32_t kPriority = 4;

  static MRVGravatarLoader& sharedLoader();
  explicit MRVGravatarLoader(std::shared_ptr<MRVAvatarLoaderDelegate> delegate = nullptr);

  // <MRVGravatarURL>/avatar/<hash>?s=<size>&d=404, or nullopt when no base URL is set. The hash
  // is MD5Email, or SHA256Email when MRVGravatarHash says "SHA256" (or "SHA-256", any case).
  static std::optional<std::string> avatarURLForEmail(const std::string& email, std::int64_t size);
};
