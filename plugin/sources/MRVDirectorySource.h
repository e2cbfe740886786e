#pragma once
// People's photos from the company directory (LDAP): the contacts search node is asked for
// the person whose mail is the address (escaped, so an address can never change the query),
// and the first record's jpegPhoto (inetOrgPerson), else its thumbnailPhoto (Active
// Directory), becomes the picture. Started while MRVUseDirectory is on. The directory is the
// one the settings name at every lookup:
//   MRVDirectoryURL, MRVDirectoryBaseDN, MRVDirectoryBindDN, MRVDirectoryStartTLS, and
//   MRVDirectoryAllowPlainBind (send the password over an unencrypted connection anyway).
// The bind password comes from the desktop's secret store (util/MRVSecretStore.h); the
// setting MRVDirectoryBindPassword is read only when the store holds none.
//
// Threads: any.
#include <functional>
#include <string>
#include <vector>

#include "core/MRVAvatarSource.h"
#include "directory/ODDirectory.h"
#include "foundation/NSData.h"

inline constexpr const char* kMRVDirectoryURLKey = "MRVDirectoryURL";
inline constexpr const char* kMRVDirectoryBaseDNKey = "MRVDirectoryBaseDN";
inline constexpr const char* kMRVDirectoryBindDNKey = "MRVDirectoryBindDN";
inline constexpr const char* kMRVDirectoryBindPasswordKey = "MRVDirectoryBindPassword";
inline constexpr const char* kMRVDirectoryStartTLSKey = "MRVDirectoryStartTLS";
inline constexpr const char* kMRVDirectoryAllowPlainBindKey = "MRVDirectoryAllowPlainBind";
inline const std::string kMRVThumbnailPhotoAttribute = kODAttributeTypeNativePrefix + "thumbnailPhoto";

// The directory the settings name now, with its bind password.
ODConfiguration MRVDirectoryConfiguration(const MRVSettings& settings);

// One query for the address. Answers the first record's photos, jpegPhoto values before
// thumbnailPhoto values; empty when there is no such person, no photo, or the directory
// fails (`error`, when given, then says why). `note` hears why it ended (for the debug log;
// never with the bind password).
std::vector<NSData> MRVDirectoryFindPhotos(const ODConfiguration& directory, const std::string& email,
                                           const std::function<void(const std::string&)>& note = nullptr,
                                           NSError* error = nullptr);
