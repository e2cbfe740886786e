#pragma once
// Facebook profile pictures: the people-search page of the Facebook web site is read for the
// address, the profile name is taken from the link around the first result's picture, and
// that profile's picture is loaded from the Graph API, refusing the stock silhouette.
// Started by a lookup while MRVUseFacebook is on. The web site and Graph API base
// URLs are the settings MRVFacebookURL and MRVFacebookGraphURL, read per request.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/MRVAvatarLoader.h"
#include "foundation/NSData.h"

inline constexpr const char* kMRVFacebookURLKey = "MRVFacebookURL";
inline constexpr const char* kMRVFacebookGraphURLKey = "MRVFacebookGraphURL";
inline constexpr const char* kMRVUseFacebookKey = "MRVUseFacebook";

class MRVFacebookLoader : public MRVAvatarLoader {
 public:
  // A search page is a few hundred kilobytes.
  static constexpr std::size_t kSearchPageMaxBytes = 2 * 1024 * 1024;

  static MRVFacebookLoader& sharedLoader();
  explicit MRVFacebookLoader(std::shared_ptr<MRVAvatarLoaderDelegate> delegate = nullptr);

  // The profile name in a search page: the last path component (one trailing "/" ignored) of
  // the "href" of the parent of the first img element whose class is exactly "img". The page
  // is read by libxml2's HTML parser, which loads nothing. nullopt when there is none, and for a
  // page larger than kSearchPageMaxBytes or that asks more of the parser than pages do
  // (MRVMarkupWithinLimits).
  static std::optional<std::string> profileNameFromSearchPage(const NSData& page);

  // The lookup itself, self-contained: search page, profile name, picture. Answers the picture
  // body when it is longer than kMRVMaxEmptyBodyLength and not `stockPicture`; nullopt
  // otherwise. `note` hears why it ended (for the debug log).
  static std::optional<NSData> findPicture(const MRVSettings& settings, const std::string& email, std::int64_t size,
                                           const std::optional<NSData>& stockPicture, const std::function<void(const std::string&)>& note = nullptr);

  // The bytes of the bundle's "facebook-default.gif" (the Graph API's stock silhouette).
  const std::optional<NSData>& defaultImageData() const;

 private:
  MRVFacebookLoader(std::shared_ptr<const class FacebookSource> source,
                    std::shared_ptr<MRVAvatarLoaderDelegate> delegate);
  std::shared_ptr<const class FacebookSource> source_;
};
