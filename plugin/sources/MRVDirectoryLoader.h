#pragma once
// People's photos from the company directory (LDAP): the contacts search node is asked for
// the person whose mail is the address (escaped, so an address can never change the query),
// and the first record's jpegPhoto (inetOrgPerson), else its thumbnailPhoto (Active
// Directory), becomes the picture. Priority 6, cached as "MRVOpenDirectoryCache"; started
// after the address book while MRVUseDirectory is on. The directory is configured by the
// settings the directory service reads (MRVDirectoryURL, MRVDirectoryBaseDN,
// MRVDirectoryBindDN, MRVDirectoryBindPassword, MRVDirectoryStartTLS), at every lookup.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/MRVAvatarLoader.h"
#include "directory/ODDirectory.h"
#include "foundation/NSData.h"

inline constexpr const char* kMRVUseDirectoryKey = "MRVUseDirectory";

class MRVDirectoryLoader : public MRVAvatarLoader {
 public:
  static constexpr std::int32_t kPriority = 6;
  static inline const std::string kThumbnailPhotoAttribute = kODAttributeTypeNativePrefix + "thumbnailPhoto";

  static MRVDirectoryLoader& sharedLoader();
  explicit MRVDirectoryLoader(std::shared_ptr<MRVAvatarLoaderDelegate> delegate = nullptr);

  // The lookup itself, self-contained: one query for the address. Answers the first record's
  // photos, jpegPhoto values before thumbnailPhoto values; empty when there is no such
  // person, no photo, or the directory fails. The first that decodes is the picture. `note`
  // hears why it ended (for the debug log; never with the bind password).
  static std::vector<NSData> findPhotos(const std::string& email, const std::function<void(const std::string&)>& note = nullptr);
};
