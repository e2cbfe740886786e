#pragma once
// Google+ profile photos for addresses of Google's mail service: the profile address of the
// mailbox name redirects to the Google+ profile, whose identifier is read from the final
// location, and the profile's photo is loaded at the requested size. Started by a lookup
// while MRVUseGooglePlus is on. The profile and Google+ base URLs are the settings
// MRVGoogleProfilesURL and MRVGooglePlusURL, read per request.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/MRVAvatarLoader.h"
#include "foundation/NSData.h"

inline constexpr const char* kMRVGoogleProfilesURLKey = "MRVGoogleProfilesURL";
inline constexpr const char* kMRVGooglePlusURLKey = "MRVGooglePlusURL";
inline constexpr const char* kMRVUseGooglePlusKey = "MRVUseGooglePlus";

class MRVGooglePlusLoader : public MRVAvatarLoader {
 public:
  static constexpr double kProfileRequestTimeout = 5;
  // The two domains under which Google's mail service hands out addresses.
  static constexpr std::string_view kMailDomains[] = {"gmail.com", "googlemail.com"};

  static MRVGooglePlusLoader& sharedLoader();
  explicit MRVGooglePlusLoader(std::shared_ptr<MRVAvatarLoaderDelegate> delegate = nullptr);

  // Addresses that do not end with one of kMailDomains (a plain, case-sensitive suffix test)
  // answer false before anything is touched; others take the start sequence.
  bool loadImageForEmail(const std::optional<std::string>& email, std::int64_t size) override;

  static bool isGoogleMailAddress(std::string_view email);
  // The profile identifier in a final location: after the first occurrence of the Google+
  // base URL (MRVGooglePlusURL and "/"), up to the next "/" or the end. nullopt when the
  // location does not contain the Google+ host name or no identifier follows.
  static std::optional<std::string> profileIdentifierFromLocation(const MRVSettings& settings,
                                                                   const std::string& location);

  // The lookup itself, self-contained: profile redirect, identifier, photo. Answers the photo
  // body; nullopt when any step fails. `note` hears why it ended (for the debug log).
  static std::optional<NSData> findPhoto(const MRVSettings& settings, const std::string& email, std::int64_t size, const std::function<void(const std::string&)>& note = nullptr);
};
