#include "core/MRVAvatarLoader.h"

#include "foundation/NSNotificationCenter.h"
#include "foundation/NSUserDefaults.h"
#include "foundation/RunLoop.h"
#include "services/MRVPluginDelegate.h"
#include "util/MRVPluginBundle.h"

MRVAvatarLoader::MRVAvatarLoader(std::shared_ptr<MRVAvatarLoaderDelegate> delegate)
    : delegate_(std::move(delegate)) {}

MRVAvatarLoader::~MRVAvatarLoader() {
  // Running lookups use this loader's fields: let them finish before the fields go.
  loaderQueue_.reset();
}

MRVAvatarDictionary& MRVAvatarLoader::allAvatars() {
  // Created on first use (thread-safe static initialisation) and never destroyed, so host
  // threads still reading it while the process exits never see a dead table.
  static MRVAvatarDictionary* const registry = new MRVAvatarDictionary(200);
  return *registry;
}

std::int32_t MRVAvatarLoader::priority() const { return priority_.load(); }
void MRVAvatarLoader::setPriority(std::int32_t priority) { priority_.store(priority); }

std::shared_ptr<MRVAvatarLoaderDelegate> MRVAvatarLoader::delegate() const {
  std::lock_guard<std::mutex> g(fieldsLock_);
  return delegate_;
}
void MRVAvatarLoader::setDelegate(std::shared_ptr<MRVAvatarLoaderDelegate> delegate) {
  std::lock_guard<std::mutex> g(fieldsLock_);
  delegate_.swap(delegate);
}
std::shared_ptr<EGOCache> MRVAvatarLoader::cache() const {
  std::lock_guard<std::mutex> g(fieldsLock_);
  return cache_;
}
void MRVAvatarLoader::setCache(std::shared_ptr<EGOCache> cache) {
  std::lock_guard<std::mutex> g(fieldsLock_);
  cache_.swap(cache);
}
NSImageRef MRVAvatarLoader::overlayImage() const {
  std::lock_guard<std::mutex> g(fieldsLock_);
  return overlayImage_;
}
void MRVAvatarLoader::setOverlayImage(NSImageRef image) {
  std::lock_guard<std::mutex> g(fieldsLock_);
  overlayImage_.swap(image);
}

void MRVAvatarLoader::setUpSource(std::int32_t priority, const std::string& queueSuffix,
                                  const std::string& cacheIdentifier,
                                  const std::string& overlayResourceName) {
  setPriority(priority);
  auto queue = std::make_unique<NSOperationQueue>();
  queue->setName(MRVQueueName(queueSuffix));
  queue->setMaxConcurrentOperationCount(kLoaderQueueWidth);
  loaderQueue_ = std::move(queue);
  setCache(std::make_shared<EGOCache>(cacheIdentifier));
  NSImageRef overlay;
  if (auto bundle = MRVPluginBundle()) {
    if (auto path = bundle->pathForImageResource(overlayResourceName))
      overlay = NSImage::imageWithContentsOfFile(*path);
  }
  setOverlayImage(std::move(overlay));
}

void MRVAvatarLoader::dispatchToMainWhileAlive(std::function<void(MRVAvatarLoader&)> block) {
  std::weak_ptr<MRVAvatarLoader> weak = weak_from_this();
  if (weak.expired()) {
    // Not owned by a shared_ptr (a loader the caller keeps alive itself).
    dispatch_async_main([this, block = std::move(block)] { block(*this); });
    return;
  }
  dispatch_async_main([weak = std::move(weak), block = std::move(block)] {
    if (auto self = weak.lock()) block(*self);
  });
}

std::optional<std::string> MRVAvatarLoader::cacheKeyForEmail(const std::string& email) const {
  return email;
}

bool MRVAvatarLoader::deliverCachedPicture(const std::string& cacheKey, const std::string& email) {
  std::shared_ptr<EGOCache> c = cache();
  if (!c) return false;
  std::optional<NSData> data = c->dataForKey(cacheKey);
  if (!data) return false;
  NSImageRef image = NSImage::imageWithData(*data);
  if (!image) return false;
  dispatchToMainWhileAlive([image, email](MRVAvatarLoader& self) {
    // The priority as it is when the block runs.
    self.didLoadImage(image, email, self.priority());
  });
  return true;
}

bool MRVAvatarLoader::loadImageForEmail(const std::optional<std::string>& email, std::int64_t) {
  if (!email) return false;
  std::optional<std::string> key = cacheKeyForEmail(*email);
  return key && deliverCachedPicture(*key, *email);
}

bool MRVAvatarLoader::startLookup(const std::optional<std::string>& email, std::int64_t size,
                                  std::function<void()> lookup) {
  if (!email) return false;
  // Checking and marking are one locked step, so two host threads asking for the same new
  // address start one lookup between them.
  if (!checkedAvatars_.insertIfAbsent(*email, MRVAvatar::emptyAvatarForEmail(*email))) return false;
  if (MRVAvatarLoader::loadImageForEmail(email, size)) return true;
  if (loaderQueue_ && lookup) loaderQueue_->addOperationWithBlock(std::move(lookup));
  return true;
}

void MRVAvatarLoader::deliverFoundPicture(NSImageRef decoded, const std::string& email,
                                          const std::string& cacheKey,
                                          std::optional<NSColor> bgColor) {
  if (!decoded) return;
  NSImageRef avatar = resizedCleanImage(decoded, NSMakeSize(kAvatarSide, kAvatarSide), bgColor);
  if (!avatar) return;
  if (NSUserDefaults::standardUserDefaults().boolForKey(kMRVShowBadgeKey)) addOverlayToImage(avatar);
  dispatchToMainWhileAlive([avatar, email, cacheKey](MRVAvatarLoader& self) {
    if (auto c = self.cache()) c->setImage(avatar, cacheKey, kAvatarCacheInterval);
    self.didLoadImage(avatar, email, self.priority());
  });
}

void MRVAvatarLoader::didLoadImage(NSImageRef image, const std::string& email,
                                   std::int32_t priority) {
  if (!image) return;
  if (auto d = delegate(); d && d->respondsToDidLoadImage()) {
    d->didLoadImage(std::move(image), email, priority);
    return;
  }
  if (!allAvatars().mergeImage(image, email, priority)) return;
  auto& center = NSNotificationCenter::defaultCenter();
  center.postNotificationName(kMRVPhotoAvailableInMainThreadNotification, std::any(image),
                              {{kMRVPhotoAvailableEmailKey, email}});
  center.postNotificationName(kMRVPhotoAvailableNotification, std::any(image),
                              {{kMRVPhotoAvailableEmailKey, email}});
}

void MRVAvatarLoader::didUploadImageForEmail(const std::string& email, std::int32_t) {
  checkedAvatars_.removeAvatarForEmail(email);
  if (auto d = delegate(); d && d->respondsToDidUploadImage()) {
    d->didUploadImageForEmail(email, priority());
    return;
  }
  allAvatars().removeAvatarForEmail(email);
}

void MRVAvatarLoader::clearCheckedAvatars() { checkedAvatars_.removeAllAvatars(); }

void MRVAvatarLoader::clearCache() {
  if (auto c = cache()) c->clear();
}

NSImageRef MRVAvatarLoader::resizedCleanImage(const NSImageRef& image, NSSize size,
                                              std::optional<NSColor> bgColor) {
  if (!image) return nullptr;
  const double W = size.width, H = size.height;
  const NSSize source = image->size();
  const double w = source.width, h = source.height;
  double x = 0, y = 0, d = W, e = H;
  if (w > h) {
    d = W;
    e = h * (W / w);
    y = (H - e) * 0.5;
  } else if (h > w) {
    e = H;
    d = w * (H / h);
    x = (W - d) * 0.5;
  }

  NSImageRef canvas = NSImage::imageWithSize(size);
  if (!canvas) return nullptr;
  {
    NSGraphicsContext context(*canvas);
    if (MRVPluginDelegate::systemVersionMinor() >= 10)
      context.addClipRoundedRect(NSMakeRect(0, 0, W, H), W * 0.5, H * 0.5, NSWindingRule::EvenOdd);
    context.fillRect(NSMakeRect(0, 0, W, H), bgColor.value_or(NSColor::whiteColor()));
    image->setSize(NSMakeSize(d, e));
    context.setImageInterpolation(NSImageInterpolation::High);
    context.drawImage(*image, NSMakeRect(x, y, d, e), NSCompositingOperation::SourceOver, 1.0);
  }
  return canvas;
}

void MRVAvatarLoader::addOverlayToImage(const NSImageRef& image) const {
  NSImageRef overlay = overlayImage();
  if (!image || !overlay) return;
  const NSSize size = image->size();
  NSGraphicsContext context(*image);
  context.setImageInterpolation(NSImageInterpolation::High);
  context.drawImage(*overlay, NSMakeRect(0, 0, size.width, size.height),
                    NSCompositingOperation::SourceOver, 1.0);
}
