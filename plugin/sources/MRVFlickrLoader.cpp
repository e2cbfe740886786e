/*
 * Finds a Flickr buddy icon for an address. findIcon builds the findByEmail REST URL with
 * restURLForEmail and reads the account nsid from the XML reply through
 * accountIdentifierFromReply. It then fetches that account's icon from the web base URL and keeps
 * it only if the final response location names a personal icon and the body is long enough.
 * FlickrSource adapts findIcon to the avatar source interface and ignores the requested size.
 * memberDictionary and memberText read the mapped reply tree and answer null for a missing key or
 * for a value of another type.
 */
#include "sources/MRVFlickrLoader.h"

#include <regex>

#include "foundation/NSURLConnection.h"
#include "host/MRVSourceTable.h"
#include "sources/OFXMLMapper.h"
#include "util/MRVMarkupLimits.h"
#include "util/MRVURLPathSegment.h"
#include "util/NSString+VLAdditions.h"

namespace {

const PlistDict* memberDictionary(const PlistDict& d, const std::string& key) {
  auto it = d.find(key);
  return it == d.end() ? nullptr : it->second.get<PlistDict>();
}

const std::string* memberText(const PlistDict& d, const std::string& key) {
  auto it = d.find(key);
  return it == d.end() ? nullptr : it->second.get<std::string>();
}

class FlickrSource : public MRVAvatarSource {
 public:
  std::optional<MRVFoundPicture> lookUp(MRVLookupContext& context, std::size_t) const override {
    std::optional<NSData> body =
        MRVFlickrLoader::findIcon(context.settings(), context.email(), [&context](const std::string& why) { context.note(why); });
    if (!body) return std::nullopt;
    return MRVFoundPicture::withBytes(std::move(*body));
  }
};

}  // namespace

MRVFlickrLoader& MRVFlickrLoader::sharedLoader() { return sharedLoaderOf<MRVFlickrLoader>(); }

MRVFlickrLoader::MRVFlickrLoader(std::shared_ptr<MRVAvatarLoaderDelegate> delegate)
    : MRVAvatarLoader(MRVSourceRowNamed("Flickr"), std::make_shared<FlickrSource>(), std::move(delegate)) {}

std::optional<std::string> MRVFlickrLoader::restURLForEmail(const MRVSettings& settings, const std::string& email) {
  std::optional<std::string> base = settings.text(kMRVFlickrAPIURLKey);
  if (!base) return std::nullopt;
  // A missing API key is sent as an empty api_key; it does not stop the request.
  const std::string key = settings.text(kMRVFlickrAPIKeyKey).value_or("");
  // The key goes through urlEncodedString, while the address goes through MRVEscapedQueryValue so
  // that its own '+', '&', '=' or '#' cannot change the query.
  return *base + "/services/rest/?method=flickr.people.findByEmail&api_key=" + urlEncodedString(key) +
         "&find_email=" + MRVEscapedQueryValue(email) + "&format=rest";
}

std::optional<std::string> MRVFlickrLoader::accountIdentifierFromReply(const std::optional<NSData>& reply) {
  // A missing reply, a reply over kReplyMaxBytes, or one past the markup limits is refused before
  // mapping.
  if (!reply || reply->size() > kReplyMaxBytes ||
      !MRVMarkupWithinLimits(std::string_view(reinterpret_cast<const char*>(reply->data()), reply->size())))
    return std::nullopt;
  std::optional<PlistDict> mapped;
  // A mapping failure arrives either as an exception or as an empty result, and both mean no
  // account.
  try {
    mapped = OFXMLMapper::dictionaryMappedFromXMLData(reply);
  } catch (const OFXMLMapperException&) {
    return std::nullopt;  // a reply the tree cannot hold is no answer
  }
  if (!mapped) return std::nullopt;
  const PlistDict* rsp = memberDictionary(*mapped, "rsp");
  if (!rsp) return std::nullopt;
  const std::string* stat = memberText(*rsp, "stat");
  // stat must be exactly "ok", so "fail" replies stop here.
  if (!stat || *stat != "ok") return std::nullopt;
  const PlistDict* user = memberDictionary(*rsp, "user");  // an array (repeated user) is no answer
  if (!user) return std::nullopt;
  const std::string* nsid = memberText(*user, "nsid");
  if (!nsid) return std::nullopt;
  return *nsid;
}

bool MRVFlickrLoader::isPersonalIconLocation(const std::string& location) {
  static const std::regex stockIcon("buddyicon\\d{2}", std::regex::icase | std::regex::optimize);
  return containsString(location, "buddyicon") && !std::regex_search(location, stockIcon);
}

std::optional<NSData> MRVFlickrLoader::findIcon(const MRVSettings& settings, const std::string& email,
                                                 const std::function<void(const std::string&)>& note) {
  auto ended = [&note](const char* why) -> std::optional<NSData> {
    if (note) note(why);
    return std::nullopt;
  };
  std::optional<std::string> restURL = restURLForEmail(settings, email);
  std::optional<std::string> web = settings.text(kMRVFlickrWebURLKey);
  if (!restURL || !web) return ended("no Flickr URL is configured");
  NSURLRequest rest(*restURL);
  rest.maxResponseBytes = kReplyMaxBytes;
  std::optional<std::string> account = accountIdentifierFromReply(NSURLConnection::sendSynchronousRequest(rest));
  if (!account) return ended("the REST reply names no account");
  std::optional<std::string> segment = MRVEscapedPathSegment(*account);
  if (!segment) return ended("the account identifier is not a name");

  NSURLRequest request(*web + "/buddyicons/" + *segment + ".jpg");
  // The icon bypasses the local cache so each lookup sees where the request ends now. response is
  // needed for that final URL.
  request.cachePolicy = NSURLRequestCachePolicy::ReloadIgnoringLocalCacheData;
  request.timeoutInterval = kIconRequestTimeout;
  NSHTTPURLResponse response;
  std::optional<NSData> body = NSURLConnection::sendSynchronousRequest(request, &response);
  if (!body) return ended("no answer to the icon request");
  // The test runs on response.URL, the location the request ended at, because a stock icon is told
  // apart only by that location.
  if (!isPersonalIconLocation(response.URL)) return ended("the icon is the service's stock icon");
  if (!MRVIsLongEnoughForAPicture(*body)) return ended("the icon is too short for a picture");
  return body;
}
