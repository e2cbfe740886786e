/*
 * Implements the loader as a thin shell over a shared MRVLookupPipeline. Almost every accessor and
 * operation forwards to the pipeline, so lookups that hold the pipeline outlive the loader safely.
 * The source constructor builds the queue, cache and overlay from the source's row.
 * loadImageForEmail admits an address once through checkedAvatars before starting a lookup. The
 * drawing helpers fit a picture onto a background and stretch a badge over it.
 */
#include "core/MRVAvatarLoader.h"

#include "core/MRVLookupPipeline.h"
#include "foundation/NSNotificationCenter.h"
#include "foundation/NSUserDefaults.h"
#include "foundation/RunLoop.h"
#include "host/MRVSourceTable.h"
#include "services/MRVPluginDelegate.h"
#include "util/MRVPluginBundle.h"

MRVAvatarLoader::MRVAvatarLoader(std::shared_ptr<MRVAvatarLoaderDelegate> delegate)
    : pipeline_(std::make_shared<MRVLookupPipeline>(nullptr, "loader")) {
  pipeline_->setDelegate(std::move(delegate));
}

MRVAvatarLoader::MRVAvatarLoader(const MRVSourceRow& row, std::shared_ptr<const MRVAvatarSource> source,
                                 std::shared_ptr<MRVAvatarLoaderDelegate> delegate)
    : pipeline_(std::make_shared<MRVLookupPipeline>(source, row.name)) {
  pipeline_->setDelegate(std::move(delegate));
  // A null source leaves the row's priority unapplied and builds no queue, cache or overlay.
  if (!source) return;
  pipeline_->priority.store(row.priority);
  loaderQueue_ = std::make_unique<NSOperationQueue>();
  loaderQueue_->setName(MRVQueueName(row.queueSuffix));
  loaderQueue_->setMaxConcurrentOperationCount(kLoaderQueueWidth);
  pipeline_->attachQueue(loaderQueue_.get());
  // A null or empty identifier leaves the pipeline without a cache.
  if (row.cacheIdentifier != nullptr && *row.cacheIdentifier != '\0') pipeline_->setCache(std::make_shared<EGOCache>(row.cacheIdentifier));
  NSImageRef overlay;
  // When the bundle or the resource is missing, the overlay stays null and is still set, clearing
  // any earlier one.
  if (auto bundle = MRVPluginBundle()) {
    if (auto path = bundle->pathForImageResource(row.overlayResource))
      overlay = NSImage::imageWithContentsOfFile(*path);
  }
  pipeline_->setOverlayImage(std::move(overlay));
}

MRVAvatarLoader::~MRVAvatarLoader() {
  // Queued lookups end unrun and late deliveries are dropped; the queue's destruction waits
  // for the lookups still running. They hold the pipeline, not this object.
  pipeline_->close();
  // close runs before the reset, so queued lookups are already cancelled when the queue's
  // destruction waits for the running ones.
  loaderQueue_.reset();
}

MRVAvatarDictionary& MRVAvatarLoader::allAvatars() {
  // Created on first use (thread-safe static initialisation) and never destroyed, so host
  // threads still reading it while the process exits never see a dead table.
  static MRVAvatarDictionary* const registry = new MRVAvatarDictionary(200);
  return *registry;
}

std::int32_t MRVAvatarLoader::priority() const { return pipeline_->priority.load(); }
void MRVAvatarLoader::setPriority(std::int32_t priority) { pipeline_->priority.store(priority); }
std::shared_ptr<MRVAvatarLoaderDelegate> MRVAvatarLoader::delegate() const { return pipeline_->delegate(); }
void MRVAvatarLoader::setDelegate(std::shared_ptr<MRVAvatarLoaderDelegate> delegate) {
  pipeline_->setDelegate(std::move(delegate));
}
MRVAvatarDictionary& MRVAvatarLoader::checkedAvatars() { return pipeline_->checkedAvatars; }
const MRVAvatarDictionary& MRVAvatarLoader::checkedAvatars() const { return pipeline_->checkedAvatars; }
void MRVAvatarLoader::setCheckedAvatars(const MRVAvatarDictionary& avatars) {
  // Passing the loader's own table returns early instead of copying it onto itself.
  if (&avatars == &pipeline_->checkedAvatars) return;
  pipeline_->checkedAvatars.assign(avatars);
}
std::shared_ptr<EGOCache> MRVAvatarLoader::cache() const { return pipeline_->cache(); }
void MRVAvatarLoader::setCache(std::shared_ptr<EGOCache> cache) { pipeline_->setCache(std::move(cache)); }
NSImageRef MRVAvatarLoader::overlayImage() const { return pipeline_->overlayImage(); }
void MRVAvatarLoader::setOverlayImage(NSImageRef image) { pipeline_->setOverlayImage(std::move(image)); }

MRVPictureSink MRVAvatarLoader::pictureSink() const {
  // The sink captures the pipeline's generation at the moment of this call.
  return MRVPictureSink(pipeline_, pipeline_->generation());
}

bool MRVAvatarLoader::hasTriedEmail(std::string_view email) const {
  return pipeline_->checkedAvatars.contains(email);
}

bool MRVAvatarLoader::loadImageForEmail(const std::optional<std::string>& email, std::int64_t size) {
  if (!email) return false;
  // Without a source, the answer comes from the cached delivery, and checkedAvatars is not
  // touched.
  if (!pipeline_->source) return pipeline_->deliverCached(*email);
  // The tried check comes first and allocates nothing: the host repeats misses constantly.
  if (pipeline_->checkedAvatars.contains(*email)) return false;
  // Checking and marking are one locked step, so two host threads asking for the same new
  // address start one lookup between them.
  if (!pipeline_->checkedAvatars.insertIfAbsent(*email, MRVAvatar::emptyAvatarForEmail(*email))) return false;
  // Only the thread whose insert succeeded reaches this point.
  return pipeline_->start(*email, size);
}

void MRVAvatarLoader::didLoadImage(NSImageRef image, const std::string& email, std::int32_t priority) {
  pipeline_->merge(std::move(image), email, priority);
}

void MRVAvatarLoader::didUploadImageForEmail(const std::string& email, std::int32_t) {
  pipeline_->uploadFinished(email);
}

void MRVAvatarLoader::clearCheckedAvatars() {
  // forget runs before the tried set is emptied.
  pipeline_->forget();
  pipeline_->checkedAvatars.removeAllAvatars();
}

void MRVAvatarLoader::clearCache() {
  pipeline_->forget();
  // Without a cache, only the pipeline is told to forget.
  if (auto c = cache()) c->clear();
}

NSImageRef MRVAvatarLoader::resizedCleanImage(const NSImageRef& image, NSSize size,
                                              std::optional<NSColor> bgColor) {
  if (!image) return nullptr;
  const double W = size.width, H = size.height;
  const NSSize source = image->size();
  const double w = source.width, h = source.height;
  double x = 0, y = 0, d = W, e = H;
  // This fits the source into the canvas. For a 200x100 source on a 100x100 canvas: d=100, e=50,
  // y=25, x=0. A square source keeps d=W, e=H and no offset.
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
  // If no canvas can be made, nullptr is returned and nothing is drawn.
  if (!canvas) return nullptr;
  {
    // The context lives only inside this block, so it has ended before the canvas is returned.
    NSGraphicsContext context(*canvas);
    if (MRVPluginDelegate::systemVersionMinor() >= 10)
      context.addClipRoundedRect(NSMakeRect(0, 0, W, H), W * 0.5, H * 0.5, NSWindingRule::EvenOdd);
    // The fill comes before the draw, so the background shows through transparent parts and the
    // letterbox bands.
    context.fillRect(NSMakeRect(0, 0, W, H), bgColor.value_or(NSColor::whiteColor()));
    image->setSize(NSMakeSize(d, e));
    context.setImageInterpolation(NSImageInterpolation::High);
    context.drawImage(*image, NSMakeRect(x, y, d, e), NSCompositingOperation::SourceOver, 1.0);
  }
  return canvas;
}

void MRVDrawOverlay(NSImage& image, const NSImage& overlay) {
  const NSSize size = image.size();
  NSGraphicsContext context(image);
  context.setImageInterpolation(NSImageInterpolation::High);
  // The overlay is drawn at the image's full size, whatever its own aspect ratio.
  context.drawImage(overlay, NSMakeRect(0, 0, size.width, size.height), NSCompositingOperation::SourceOver, 1.0);
}

void MRVAvatarLoader::addOverlayToImage(const NSImageRef& image) const {
  NSImageRef overlay = overlayImage();
  // Nothing is drawn when either the image or this loader's overlay is null.
  if (image && overlay) MRVDrawOverlay(*image, *overlay);
}
