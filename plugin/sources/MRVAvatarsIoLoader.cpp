#include "sources/MRVAvatarsIoLoader.h"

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

}  // namespace

class AvatarsIoSource : public MRVAvatarSource {
 public:
  AvatarsIoSource()
      : stock32_(bundleResourceBytes("default_avatar_32")), stock64_(bundleResourceBytes("default_avatar_64")) {}

  MRVSourceInfo info() const override {
    return {MRVAvatarsIoLoader::kPriority, "MRVAvatarsIoLoaderQueue", "MRVAvatarsIoCache", "velorim_overlay",
            "AvatarsIo"};
  }
  std::size_t lookupCount() const override { return 2; }

  // One namespace: the medium picture, else the large one.
  std::optional<MRVFoundPicture> lookUp(MRVLookupContext& context, std::size_t which) const override {
    const char* clientIdKey = which == 0 ? kMRVAvatarsIoClientIdAKey : kMRVAvatarsIoClientIdBKey;
    std::optional<std::string> clientId = context.textSetting(clientIdKey);
    if (!clientId) return std::nullopt;
    std::optional<std::string> medium = MRVAvatarsIoLoader::pictureURL(*clientId, context.email(), "?size=medium");
    if (!medium) return std::nullopt;
    std::optional<NSData> body = context.fetchPicture(*medium);
    if (!body && !context.isCancelled()) {
      if (auto large = MRVAvatarsIoLoader::pictureURL(*clientId, context.email(), "?size=large"))
        body = context.fetchPicture(*large);
    }
    if (!body) return std::nullopt;
    // The service answers an address without a picture with one of its stock pictures.
    if (isStockPicture(*body)) {
      context.note("the answer is the service's stock picture");
      return std::nullopt;
    }
    return MRVFoundPicture::withBytes(std::move(*body));
  }

  bool isStockPicture(const NSData& body) const {
    return (stock32_ && *stock32_ == body) || (stock64_ && *stock64_ == body);
  }

 private:
  const std::optional<NSData> stock32_;
  const std::optional<NSData> stock64_;
};

MRVAvatarsIoLoader& MRVAvatarsIoLoader::sharedLoader() { return sharedLoaderOf<MRVAvatarsIoLoader>(); }

MRVAvatarsIoLoader::MRVAvatarsIoLoader(std::shared_ptr<MRVAvatarLoaderDelegate> delegate)
    : MRVAvatarsIoLoader(std::make_shared<const AvatarsIoSource>(), std::move(delegate)) {}

MRVAvatarsIoLoader::MRVAvatarsIoLoader(std::shared_ptr<const AvatarsIoSource> source,
                                       std::shared_ptr<MRVAvatarLoaderDelegate> delegate)
    : MRVAvatarLoader(source, std::move(delegate)), source_(std::move(source)) {}

bool MRVAvatarsIoLoader::isStockPicture(const NSData& body) const { return source_->isStockPicture(body); }

std::optional<std::string> MRVAvatarsIoLoader::pictureURL(const std::string& clientId, const std::string& email,
                                                          const std::string& query) {
  std::optional<std::string> base = NSUserDefaults::standardUserDefaults().stringForKey(kMRVAvatarsIoURLKey);
  // Without a configured service there is nobody to ask.
  if (!base || base->empty()) return std::nullopt;
  return *base + "/" + clientId + "/" + MD5Email(email) + query;
}
