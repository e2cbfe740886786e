#include "sources/MRVFlickrLoader.h"

#include <regex>

#include "foundation/NSURLConnection.h"
#include "foundation/NSUserDefaults.h"
#include "sources/OFXMLMapper.h"
#include "util/MRVURLPathSegment.h"
#include "util/NSString+VLAdditions.h"

namespace {

std::optional<std::string> settingText(const char* key) {
  std::optional<std::string> value = NSUserDefaults::standardUserDefaults().stringForKey(key);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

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
  MRVSourceInfo info() const override {
    return {MRVFlickrLoader::kPriority, "MRVFlickrLoaderQueue", "MRVFlickrCache", "flickr_overlay", "Flickr"};
  }
  std::optional<MRVFoundPicture> lookUp(MRVLookupContext& context, std::size_t) const override {
    std::optional<NSData> body = MRVFlickrLoader::findIcon(context.email());
    if (!body) return std::nullopt;
    return MRVFoundPicture::withBytes(std::move(*body));
  }
};

}  // namespace

MRVFlickrLoader& MRVFlickrLoader::sharedLoader() { return sharedLoaderOf<MRVFlickrLoader>(); }

MRVFlickrLoader::MRVFlickrLoader(std::shared_ptr<MRVAvatarLoaderDelegate> delegate)
    : MRVAvatarLoader(std::make_shared<FlickrSource>(), std::move(delegate)) {}

std::optional<std::string> MRVFlickrLoader::restURLForEmail(const std::string& email) {
  std::optional<std::string> base = settingText(kMRVFlickrAPIURLKey);
  if (!base) return std::nullopt;
  const std::string key = settingText(kMRVFlickrAPIKeyKey).value_or("");
  return *base + "/services/rest/?method=flickr.people.findByEmail&api_key=" + urlEncodedString(key) +
         "&find_email=" + MRVEscapedQueryValue(email) + "&format=rest";
}

std::optional<std::string> MRVFlickrLoader::accountIdentifierFromReply(const std::optional<NSData>& reply) {
  if (!reply) return std::nullopt;
  std::optional<PlistDict> mapped;
  try {
    mapped = OFXMLMapper::dictionaryMappedFromXMLData(reply);
  } catch (const OFXMLMapperException&) {
    return std::nullopt;  // a reply the tree cannot hold is no answer
  }
  if (!mapped) return std::nullopt;
  const PlistDict* rsp = memberDictionary(*mapped, "rsp");
  if (!rsp) return std::nullopt;
  const std::string* stat = memberText(*rsp, "stat");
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

std::optional<NSData> MRVFlickrLoader::findIcon(const std::string& email) {
  std::optional<std::string> restURL = restURLForEmail(email);
  std::optional<std::string> web = settingText(kMRVFlickrWebURLKey);
  if (!restURL || !web) return std::nullopt;
  std::optional<std::string> account = accountIdentifierFromReply(NSDataWithContentsOfURL(*restURL));
  if (!account) return std::nullopt;
  std::optional<std::string> segment = MRVEscapedPathSegment(*account);
  if (!segment) return std::nullopt;

  NSURLRequest request(*web + "/buddyicons/" + *segment + ".jpg");
  request.cachePolicy = NSURLRequestCachePolicy::ReloadIgnoringLocalCacheData;
  request.timeoutInterval = kIconRequestTimeout;
  NSHTTPURLResponse response;
  std::optional<NSData> body = NSURLConnection::sendSynchronousRequest(request, &response);
  if (!body) return std::nullopt;  // no response: no final location
  if (!isPersonalIconLocation(response.URL)) return std::nullopt;
  if (body->size() <= kMRVMaxEmptyBodyLength) return std::nullopt;
  return body;
}
