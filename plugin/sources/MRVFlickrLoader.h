#pragma once
// Flickr buddy icons: the REST API finds the account registered for an address
// (flickr.people.findByEmail, read through OFXMLMapper), and that account's buddy icon is the
// picture unless it is one of the service's stock icons. Started by a lookup while
// MRVUseFlickr is on. The API and web base URLs and the API key are the settings
// MRVFlickrAPIURL, MRVFlickrWebURL and MRVFlickrAPIKey, read per request.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/MRVAvatarLoader.h"
#include "foundation/NSData.h"

inline constexpr const char* kMRVFlickrAPIURLKey = "MRVFlickrAPIURL";
inline constexpr const char* kMRVFlickrWebURLKey = "MRVFlickrWebURL";
inline constexpr const char* kMRVFlickrAPIKeyKey = "MRVFlickrAPIKey";
inline constexpr const char* kMRVUseFlickrKey = "MRVUseFlickr";

class MRVFlickrLoader : public MRVAvatarLoader {
 public:
  static constexpr double kIconRequestTimeout = 5;
  // A REST reply is a few hundred bytes; more is not the service.
  static constexpr std::size_t kReplyMaxBytes = 64 * 1024;

  static MRVFlickrLoader& sharedLoader();
  explicit MRVFlickrLoader(std::shared_ptr<MRVAvatarLoaderDelegate> delegate = nullptr);

  // The REST request for an address: the address is escaped as a query value, so "+", "&",
  // "=" and "#" reach the service as themselves ("@" stays as it is). nullopt without a configured API URL.
  static std::optional<std::string> restURLForEmail(const MRVSettings& settings, const std::string& email);
  // The account identifier in a REST reply: rsp.stat is "ok" and rsp.user is a single element
  // with an nsid. nullopt otherwise, also for replies that do not map or ask more of the parser
  // than any reply does (MRVMarkupWithinLimits).
  static std::optional<std::string> accountIdentifierFromReply(const std::optional<NSData>& reply);
  // Whether the final location of an icon request names a personal icon: it contains
  // "buddyicon" and nowhere "buddyicon" followed by two digits (in any letter case).
  static bool isPersonalIconLocation(const std::string& location);

  // The lookup itself, self-contained: REST call, account, icon. Answers the icon body when
  // it is personal and longer than kMRVMaxEmptyBodyLength; nullopt otherwise. The size a
  // lookup is asked for is not used. `note` hears why it ended (for the debug log).
  static std::optional<NSData> findIcon(const MRVSettings& settings, const std::string& email, const std::function<void(const std::string&)>& note = nullptr);
};
