#pragma once
// The base of every picture source: the process-wide avatar registry, the per-loader set of
// addresses already tried (checkedAvatars), the per-source disk cache with its read path, the
// merge rule that keeps the best picture per address and announces it, and the image
// processing every source applies (clean resize, badge).
//
// Threads: loadImageForEmail runs on the caller's thread (the host may call from any thread);
// lookups run on the source's loader queue; didLoadImage and didUploadImageForEmail run on the
// main thread. The registry, each checkedAvatars and each cache index have their own lock, and
// no code path holds two of them.
//
// Writing a source (subclass):
//   class MRVGravatarLoader : public MRVAvatarLoader {
//    public:
//     static MRVGravatarLoader& sharedLoader() { return sharedLoaderOf<MRVGravatarLoader>(); }
//     explicit MRVGravatarLoader(std::shared_ptr<MRVAvatarLoaderDelegate> d = nullptr)
//         : MRVAvatarLoader(std::move(d)) {
//       setUpSource(4, "MRVGravatarLoaderQueue", "MRVGravatarCache", "gravatar_overlay");
//     }
//     bool loadImageForEmail(const std::optional<std::string>& email, std::int64_t size) override {
//       return startLookup(email, size, [this, e = email.value_or(""), size] {
//         ... fetch and decode on the loader queue ...
//         if (decoded) deliverFoundPicture(decoded, e, e);
//       });
//     }
//   };
// A loader that is not the shared one should be created with std::make_shared, so the blocks
// it dispatches to the main queue can tell whether it still exists.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "appkit/NSColor.h"
#include "appkit/NSGeometry.h"
#include "appkit/NSImage.h"
#include "core/EGOCache.h"
#include "core/MRVAvatar.h"
#include "foundation/NSOperationQueue.h"

// Notifications posted on the main thread when the registry got a picture. Object: the picture
// (NSImageRef in the std::any); userInfo: {"Email": address}.
inline constexpr const char* kMRVPhotoAvailableInMainThreadNotification =
    "PhotoAvailableNotification_inMainThread_";
inline constexpr const char* kMRVPhotoAvailableNotification = "PhotoAvailableNotification";
inline constexpr const char* kMRVPhotoAvailableEmailKey = "Email";
// Setting read when a found picture is processed: stamp the source's badge on it.
inline constexpr const char* kMRVShowBadgeKey = "MRVShowBadge";

// Where results go instead of the registry. Both operations are called on the main thread.
// A delegate that does not want one of them answers false to its respondsTo query; the loader
// then treats it as having no delegate for that operation.
class MRVAvatarLoaderDelegate {
 public:
  virtual ~MRVAvatarLoaderDelegate() = default;
  virtual void didLoadImage(NSImageRef image, const std::string& email, std::int32_t priority) = 0;
  virtual void didUploadImageForEmail(const std::string& email, std::int32_t priority) = 0;
  virtual bool respondsToDidLoadImage() const { return true; }
  virtual bool respondsToDidUploadImage() const { return true; }
};

class MRVAvatarLoader : public MRVAvatarLoaderDelegate,
                        public std::enable_shared_from_this<MRVAvatarLoader> {
 public:
  static constexpr std::int32_t kNoPriority = -1;
  static constexpr int kLoaderQueueWidth = 5;
  static constexpr double kAvatarSide = 100;             // every source's avatar is 100 x 100
  static constexpr double kAvatarCacheInterval = 604800;  // seven days

  // checkedAvatars empty, priority -1, no cache, no overlay image, no loader queue.
  explicit MRVAvatarLoader(std::shared_ptr<MRVAvatarLoaderDelegate> delegate = nullptr);
  ~MRVAvatarLoader() override;
  MRVAvatarLoader(const MRVAvatarLoader&) = delete;
  MRVAvatarLoader& operator=(const MRVAvatarLoader&) = delete;

  // The one registry of the process (address exactly as the host passed it -> best avatar);
  // created on first use, never destroyed.
  static MRVAvatarDictionary& allAvatars();

  // The one shared instance of a source class: created on the first call (safe when first
  // calls race), owned by a std::shared_ptr, never destroyed.
  template <class T>
  static T& sharedLoaderOf() {
    static std::shared_ptr<T>* const holder = new std::shared_ptr<T>(std::make_shared<T>());
    return **holder;
  }

  // The base answers the cache read path: the cached picture for the address is delivered on
  // the main queue with this loader's priority (answer true), or false. Sources override it
  // with startLookup.
  virtual bool loadImageForEmail(const std::optional<std::string>& email, std::int64_t size);

  // The merge rule (main thread). With a delegate that responds, the call is passed on and the
  // registry is untouched. Otherwise the picture is registered unless a higher priority holds
  // the address, and then the two notifications are posted.
  void didLoadImage(NSImageRef image, const std::string& email, std::int32_t priority) override;
  // Upload completion (main thread): forgets the address in checkedAvatars, then tells the
  // delegate (with this loader's priority) or removes the address from the registry.
  void didUploadImageForEmail(const std::string& email, std::int32_t priority) override;

  void clearCheckedAvatars();
  void clearCache();

  // Draws this loader's overlay image stretched over the whole image (nothing without one).
  void addOverlayToImage(const NSImageRef& image) const;
  // A new size.width x size.height picture: the source fitted and centred on the background
  // colour (white when none), cut to the inscribed ellipse on system minor version 10 or later.
  // Sets the source's display size to the drawn size.
  static NSImageRef resizedCleanImage(const NSImageRef& image, NSSize size,
                                      std::optional<NSColor> bgColor = std::nullopt);

  std::int32_t priority() const;
  std::shared_ptr<MRVAvatarLoaderDelegate> delegate() const;
  void setDelegate(std::shared_ptr<MRVAvatarLoaderDelegate> delegate);
  MRVAvatarDictionary& checkedAvatars() { return checkedAvatars_; }
  const MRVAvatarDictionary& checkedAvatars() const { return checkedAvatars_; }
  std::shared_ptr<EGOCache> cache() const;
  void setCache(std::shared_ptr<EGOCache> cache);
  NSImageRef overlayImage() const;
  void setOverlayImage(NSImageRef image);
  // nullptr in the base; a source's queue once setUpSource ran.
  NSOperationQueue* loaderQueue() const { return loaderQueue_.get(); }

 protected:
  void setPriority(std::int32_t priority);
  // What every source initialiser does: priority, a loader queue named
  // MRVQueueName(queueSuffix) running kLoaderQueueWidth operations at once, an EGOCache with
  // cacheIdentifier, and the overlay image resource of the plug-in bundle (any image type).
  void setUpSource(std::int32_t priority, const std::string& queueSuffix,
                   const std::string& cacheIdentifier, const std::string& overlayResourceName);

  // The start sequence: no address -> false; address already checked -> false; mark it
  // checked; cached picture -> delivered, true; otherwise `lookup` is added to the loader
  // queue, true. The size is passed on to nothing here; capture it in `lookup`.
  bool startLookup(const std::optional<std::string>& email, std::int64_t size,
                   std::function<void()> lookup);
  // The cache key for an address (the address itself; the company icon source keys by
  // domain). std::nullopt skips the cache read.
  virtual std::optional<std::string> cacheKeyForEmail(const std::string& email) const;
  // The cache read path for one key: decodes the cached value and, when it is a picture,
  // dispatches didLoadImage(picture, email, priority()) to the main queue. Answers whether it
  // did.
  bool deliverCachedPicture(const std::string& cacheKey, const std::string& email);
  // What a source does with a decoded picture it found (on any thread): resize to 100 x 100,
  // badge when MRVShowBadge is on now, then one main-queue block that stores it in the cache
  // under cacheKey for seven days and calls didLoadImage with this loader's priority.
  void deliverFoundPicture(NSImageRef decoded, const std::string& email,
                           const std::string& cacheKey,
                           std::optional<NSColor> bgColor = std::nullopt);
  // Runs `block` on the main queue while this loader still exists (shared loaders always do).
  void dispatchToMainWhileAlive(std::function<void(MRVAvatarLoader&)> block);

 private:
  mutable std::mutex fieldsLock_;  // leaf lock for delegate, cache and overlay image
  std::atomic<std::int32_t> priority_{kNoPriority};
  NSImageRef overlayImage_;
  std::shared_ptr<MRVAvatarLoaderDelegate> delegate_;
  MRVAvatarDictionary checkedAvatars_{50};
  std::shared_ptr<EGOCache> cache_;
  // Last member: destroyed first, so queued lookups never outlive the fields they use.
  std::unique_ptr<NSOperationQueue> loaderQueue_;
};
