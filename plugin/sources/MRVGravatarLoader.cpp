/*
 * Builds the Gravatar avatar URL for an address and fetches it through the lookup context. lookUp
 * asks avatarURLForEmail, which reads the base URL and the hash choice from the standard user
 * defaults on every call. Having no URL or no body means no picture.
 */
#include "sources/MRVGravatarLoader.h"

#include "foundation/NSUserDefaults.h"
#include "util/NSString+VLAdditions.h"

namespace {

class GravatarSource : public MRVAvatarSource {
 public:
  MRVSourceInfo info() const override {
    return {MRVGravatarLoader::kPriority, "MRVGravatarLoaderQueue", "MRVGravatarCache", "gravatar_overlay",
            "Gravatar"};
  }
  std::optional<MRVFoundPicture> lookUp(MRVLookupContext& context, std::size_t) const override {
    // nullopt here means that no base URL is configured.
    std::optional<std::string> url = MRVGravatarLoader::avatarURLForEmail(context.email(), context.size());
    if (!url) return std::nullopt;
    std::optional<NSData> body = context.fetchPicture(*url);
    if (!body) return std::nullopt;
    return MRVFoundPicture::withBytes(std::move(*body));
  }
};

}  // namespace

MRVGravatarLoader& MRVGravatarLoader::sharedLoader() { return sharedLoaderOf<MRVGravatarLoader>(); }

MRVGravatarLoader::MRVGravatarLoader(std::shared_ptr<MRVAvatarLoaderDelegate> delegate)
    : MRVAvatarLoader(std::make_shared<GravatarSource>(), std::move(delegate)) {}

std::optional<std::string> MRVGravatarLoader::avatarURLForEmail(const std::string& email, std::int64_t size) {
  std::optional<std::string> base = NSUserDefaults::standardUserDefaults().stringForKey(kMRVGravatarURLKey);
  // Without a configured service there is nobody to ask.
  if (!base || base->empty()) return std::nullopt;
  std::string hashName = NSUserDefaults::standardUserDefaults().stringForKey(kMRVGravatarHashKey).value_or("MD5");
  // Dashes are removed and case is ignored, so "SHA-256", "sha256" and "Sha-256" all select
  // SHA-256. Any other value, or none, falls back to MD5.
  std::erase(hashName, '-');
  const bool sha256 = lowercaseString(hashName) == "sha256";
  // d=404 asks the service to answer 404 rather than a default image when it has no picture for
  // the hash.
  return *base + "/avatar/" + (sha256 ? SHA256Email(email) : MD5Email(email)) + "?s=" + std::to_string(size) + "&d=404";
}
