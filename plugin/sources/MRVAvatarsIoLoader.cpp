#include "sources/MRVAvatarsIoLoader.h"

#include "appkit/NSImage.h"
#include "foundation/NSURLConnection.h"
#include "foundation/NSUserDefaults.h"
#include "util/MRVPluginBundle.h"
#include "util/NSString+VLAdditions.h"

namespace {

std::optional<NSData> bundleResourceBytes(const std::string& name) {
  auto bundle = MRVPluginBundle();
  if (!bundle) return std::nullopt;
  std::optional<std::string> path = bundle->pathForResource(name, "png");
  if (!path) return std::nullopt;
  return NSDataWithContentsOfFile(*path);
}

// The body of a GET, or nullopt when it is missing or too short to be a picture.
std::optional<NSData> fetchPictureBody(const std::string& url) {
  std::optional<NSData> body = NSURLConnection::sendSynchronousRequest(NSURLRequest(url));
  if (!body || body->size() <= MRVAvatarsIoLoader::kMaxEmptyBodyLength) return std::nullopt;
  return body;
}

}  // namespace

bool MRVAvatarsIoLoader::StockPictures::matches(const NSData& body) const {
  return (defaultImageData32 && *defaultImageData32 == body) ||
         (defaultImageData64 && *defaultImageData64 == body);
}

MRVAvatarsIoLoader& MRVAvatarsIoLoader::sharedLoader() { return sharedLoaderOf<MRVAvatarsIoLoader>(); }

MRVAvatarsIoLoader::MRVAvatarsIoLoader(std::shared_ptr<MRVAvatarLoaderDelegate> delegate)
    : MRVAvatarLoader(std::move(delegate)) {
  auto stock = std::make_shared<StockPictures>();
  stock->defaultImageData32 = bundleResourceBytes("default_avatar_32");
  stock->defaultImageData64 = bundleResourceBytes("default_avatar_64");
  stock_ = std::move(stock);
  setUpSource(kPriority, "MRVAvatarsIoLoaderQueue", "MRVAvatarsIoCache", "velorim_overlay");
}

bool MRVAvatarsIoLoader::isStockPicture(const NSData& body) const { return stock_->matches(body); }

std::optional<std::string> MRVAvatarsIoLoader::pictureURL(const std::string& clientId,
                                                          const std::string& email,
                                                          const std::string& query) {
  std::optional<std::string> base = NSUserDefaults::standardUserDefaults().stringForKey(kMRVAvatarsIoURLKey);
  // Without a configured service there is nobody to ask.
  if (!base || base->empty()) return std::nullopt;
  return *base + "/" + clientId + "/" + MD5Email(email) + query;
}

bool MRVAvatarsIoLoader::loadImageForEmail(const std::optional<std::string>& email, std::int64_t size) {
  if (!email) return false;
  // The start sequence, spelled out because this source queues two lookups.
  if (!checkedAvatars().insertIfAbsent(*email, MRVAvatar::emptyAvatarForEmail(*email))) return false;
  if (MRVAvatarLoader::loadImageForEmail(email, size)) return true;
  NSOperationQueue* queue = loaderQueue();
  if (!queue) return true;
  for (const char* clientIdKey : {kMRVAvatarsIoClientIdAKey, kMRVAvatarsIoClientIdBKey}) {
    queue->addOperationWithBlock([this, stock = stock_, clientIdKey, address = *email] {
      lookUp(*stock, clientIdKey, address);
    });
  }
  return true;
}

void MRVAvatarsIoLoader::lookUp(const StockPictures& stock, const std::string& clientIdKey,
                                const std::string& email) {
  std::optional<std::string> clientId = NSUserDefaults::standardUserDefaults().stringForKey(clientIdKey);
  if (!clientId || clientId->empty()) return;
  std::optional<std::string> medium = pictureURL(*clientId, email, "?size=medium");
  if (!medium) return;
  std::optional<NSData> body = fetchPictureBody(*medium);
  if (!body) {
    std::optional<std::string> large = pictureURL(*clientId, email, "?size=large");
    if (large) body = fetchPictureBody(*large);
    if (!body) return;
  }
  // The service answers an address without a picture with one of its stock pictures.
  if (stock.matches(*body)) return;
  NSImageRef picture = NSImage::imageWithData(*body, static_cast<int>(kAvatarSide));
  if (!picture) return;
  deliverFoundPicture(std::move(picture), email, email);
}
