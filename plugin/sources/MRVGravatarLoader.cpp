#include "sources/MRVGravatarLoader.h"

#include "appkit/NSImage.h"
#include "foundation/NSURLConnection.h"
#include "foundation/NSUserDefaults.h"
#include "util/NSString+VLAdditions.h"

namespace {
// Bodies this short are the service's way of saying "nothing here", never a picture.
constexpr std::size_t kMinPictureBytes = 21;
}  // namespace

MRVGravatarLoader& MRVGravatarLoader::sharedLoader() { return sharedLoaderOf<MRVGravatarLoader>(); }

MRVGravatarLoader::MRVGravatarLoader(std::shared_ptr<MRVAvatarLoaderDelegate> delegate)
    : MRVAvatarLoader(std::move(delegate)) {
  setUpSource(kPriority, "MRVGravatarLoaderQueue", "MRVGravatarCache", "gravatar_overlay");
}

std::optional<std::string> MRVGravatarLoader::avatarURLForEmail(const std::string& email,
                                                                std::int64_t size) {
  std::optional<std::string> base = NSUserDefaults::standardUserDefaults().stringForKey(kMRVGravatarURLKey);
  // Without a configured service there is nobody to ask.
  if (!base || base->empty()) return std::nullopt;
  return *base + "/avatar/" + MD5Email(email) + "?s=" + std::to_string(size) + "&d=404";
}

bool MRVGravatarLoader::loadImageForEmail(const std::optional<std::string>& email, std::int64_t size) {
  if (!email) return false;
  return startLookup(email, size, [this, address = *email, size] { lookUp(address, size); });
}

void MRVGravatarLoader::lookUp(const std::string& email, std::int64_t size) {
  std::optional<std::string> url = avatarURLForEmail(email, size);
  if (!url) return;
  std::optional<NSData> body = NSDataWithContentsOfURL(*url);
  if (!body || body->size() < kMinPictureBytes) return;
  NSImageRef picture = NSImage::imageWithData(*body, static_cast<int>(kAvatarSide));
  if (!picture) return;
  deliverFoundPicture(std::move(picture), email, email);
}
