/*
 * Looks up a Google+ profile photo for addresses of Google's mail service. The loader refuses
 * other domains before its base class starts anything. The source's lookUp calls findPhoto, which
 * requests the profiles URL for the mailbox name, reads the Google+ profile identifier from the
 * URL that request ended at, and fetches the photo at the requested size. Both base URLs are read
 * from the settings on every call, and each failing step ends the lookup with a reason passed to
 * the note.
 */
#include "sources/MRVGooglePlusLoader.h"

#include "foundation/NSURL.h"
#include "foundation/NSURLConnection.h"
#include "host/MRVSourceTable.h"
#include "util/MRVURLPathSegment.h"
#include "util/NSString+VLAdditions.h"

namespace {

class GooglePlusSource : public MRVAvatarSource {
 public:
  std::optional<MRVFoundPicture> lookUp(MRVLookupContext& context, std::size_t) const override {
    // Each reason findPhoto gives is handed straight to the lookup context's note.
    std::optional<NSData> body = MRVGooglePlusLoader::findPhoto(
        context.settings(), context.email(), context.size(), [&context](const std::string& why) { context.note(why); });
    // No bytes means no picture, so the source reports nothing rather than an empty picture.
    if (!body) return std::nullopt;
    return MRVFoundPicture::withBytes(std::move(*body));
  }
};

}  // namespace

MRVGooglePlusLoader& MRVGooglePlusLoader::sharedLoader() { return sharedLoaderOf<MRVGooglePlusLoader>(); }

MRVGooglePlusLoader::MRVGooglePlusLoader(std::shared_ptr<MRVAvatarLoaderDelegate> delegate)
    : MRVAvatarLoader(MRVSourceRowNamed("Google+"), std::make_shared<GooglePlusSource>(), std::move(delegate)) {}

bool MRVGooglePlusLoader::isGoogleMailAddress(std::string_view email) {
  for (std::string_view domain : kMailDomains)
    if (email.size() >= domain.size() && email.substr(email.size() - domain.size()) == domain) return true;
  return false;
}

std::optional<std::string> MRVGooglePlusLoader::profileIdentifierFromLocation(const MRVSettings& settings,
                                                                           const std::string& location) {
  std::optional<std::string> plus = settings.text(kMRVGooglePlusURLKey);
  if (!plus) return std::nullopt;
  std::optional<NSURL> plusURL = NSURL::URLWithString(*plus);
  // The final location must at least contain the configured Google+ host before the prefix search
  // is tried.
  if (!plusURL || !plusURL->host() || !containsString(location, *plusURL->host())) return std::nullopt;
  const std::string base = *plus + "/";
  const std::size_t at = location.find(base);
  if (at == std::string::npos) return std::nullopt;
  const std::size_t start = at + base.size();
  const std::size_t end = location.find('/', start);
  std::string identifier = location.substr(start, end == std::string::npos ? std::string::npos : end - start);
  if (identifier.empty()) return std::nullopt;
  return identifier;
}

std::optional<NSData> MRVGooglePlusLoader::findPhoto(const MRVSettings& settings, const std::string& email, std::int64_t size,
                                                     const std::function<void(const std::string&)>& note) {
  // ended tells the reason to the note, when one is given, and produces the nullopt that every
  // failing step returns.
  auto ended = [&note](const char* why) -> std::optional<NSData> {
    if (note) note(why);
    return std::nullopt;
  };
  std::optional<std::string> profiles = settings.text(kMRVGoogleProfilesURLKey);
  std::optional<std::string> plus = settings.text(kMRVGooglePlusURLKey);
  if (!profiles || !plus) return ended("no Google URL is configured");
  // The mailbox name is one path segment, whatever it holds.
  std::optional<std::string> mailbox = MRVEscapedPathSegment(email.substr(0, email.find('@')));
  if (!mailbox) return ended("the mailbox name is not a name");

  NSURLRequest request(*profiles + "/" + *mailbox);
  // Locally cached data is ignored, so every lookup asks the profile service again.
  request.cachePolicy = NSURLRequestCachePolicy::ReloadIgnoringLocalCacheData;
  request.timeoutInterval = kProfileRequestTimeout;
  NSHTTPURLResponse response;
  if (!NSURLConnection::sendSynchronousRequest(request, &response)) return ended("no answer to the profile request");
  // The identifier is read from the response's URL rather than from the request's, because the
  // redirect leads to the profile.
  std::optional<std::string> identifier = profileIdentifierFromLocation(settings, response.URL);
  if (!identifier) return ended("the profile request did not end at a Google+ profile");
  // The identifier comes from the service's redirect: it, too, stays one segment.
  std::optional<std::string> segment = MRVEscapedPathSegment(*identifier);
  if (!segment) return ended("the profile identifier is not a name");
  // The size goes unchanged into the sz parameter. lookUp wraps whatever body comes back as the
  // picture.
  return NSDataWithContentsOfURL(*plus + "/s2/photos/profile/" + *segment + "?sz=" + std::to_string(size));
}

bool MRVGooglePlusLoader::loadImageForEmail(const std::optional<std::string>& email, std::int64_t size) {
  // Other domains are refused before any table or cache is touched.
  if (!email || !isGoogleMailAddress(*email)) return false;
  // Accepted addresses take the base loader's usual start.
  return MRVAvatarLoader::loadImageForEmail(email, size);
}
