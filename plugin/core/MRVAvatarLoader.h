#pragma once
// The lookup pipeline every picture source runs on, and the loader class that the sources and
// the host see around it: the process-wide avatar registry, the per-loader set of addresses already tried
// (checkedAvatars), the per-source disk cache with its read and store paths, the queue of
// width 5, decode, resize, badge, the hop to the main thread, the merge rule that keeps the
// best picture per address and announces it, and the debug log. A source only says how to find
// a picture (core/MRVAvatarSource.h, which also tells how to write one).
//
// Ownership: the loader owns its queue; everything a queued lookup or a main-queue block uses
// lives in a pipeline object they hold by shared_ptr, so no work outlives what it touches and
// no destruction order matters. A loader that goes away closes its pipeline (queued lookups
// end unrun, late deliveries are dropped) and waits for the lookups still running.
//
// Threads: loadImageForEmail runs on the caller's thread (the host may call from any thread);
// lookups and all work on a found picture (decode, resize, badge, the cache file) run on the
// loader queue; the main thread only records the expiry, merges and notifies, each O(1). The
// registry, each checkedAvatars and each cache index have their own lock, and no code path
// holds two of them. Finished pictures waiting for the main thread are bounded: a loader queue
// waits while too many are.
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
#include "core/MRVAvatarSource.h"
#include "foundation/NSOperationQueue.h"
#include "host/MRVHostInterface.h"

// Notifications posted on the main thread when the registry got a picture. Object: the picture
// (NSImageRef in the std::any); userInfo: {"Email": address}.
inline constexpr const char* kMRVPhotoAvailableInMainThreadNotification =
    MRVHost::kPhotoAvailableInMainThreadNotification;
inline constexpr const char* kMRVPhotoAvailableNotification = MRVHost::kPhotoAvailableNotification;
inline constexpr const char* kMRVPhotoAvailableEmailKey = MRVHost::kPhotoAvailableEmailKey;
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

// Draws `overlay` stretched over the whole of `image`.
void MRVDrawOverlay(NSImage& image, const NSImage& overlay);

class MRVLookupPipeline;
struct MRVSourceRow;  // host/MRVSourceTable.h

class MRVAvatarLoader : public MRVAvatarLoaderDelegate,
                        public std::enable_shared_from_this<MRVAvatarLoader> {
 public:
  static constexpr std::int32_t kNoPriority = -1;
  static constexpr int kLoaderQueueWidth = 5;
  static constexpr double kAvatarSide = 100;             // every source's avatar is 100 x 100
  static constexpr double kAvatarCacheInterval = 604800;  // seven days

  // checkedAvatars empty, priority -1, no cache, no overlay image, no loader queue, no source.
  explicit MRVAvatarLoader(std::shared_ptr<MRVAvatarLoaderDelegate> delegate = nullptr);
  // A source's loader: priority, a loader queue named MRVQueueName(queueSuffix) running
  // kLoaderQueueWidth lookups at once, an EGOCache with the cache identifier, and the overlay
  // image resource of the plug-in bundle (any image type), all from the source's row.
  MRVAvatarLoader(const MRVSourceRow& row, std::shared_ptr<const MRVAvatarSource> source,
                  std::shared_ptr<MRVAvatarLoaderDelegate> delegate);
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

  // With a source: the start sequence. No address -> false; already tried -> false (checked
  // before anything is built, so a repeated miss allocates nothing); mark it tried; cached
  // picture -> delivered on the main queue, true; otherwise the source's lookups are queued,
  // true. Without a source: only the cache read path.
  virtual bool loadImageForEmail(const std::optional<std::string>& email, std::int64_t size);
  // Whether this loader already tried the address (no allocation).
  bool hasTriedEmail(std::string_view email) const;

  // The merge rule (main thread). With a delegate that responds, the call is passed on and the
  // registry is untouched. Otherwise the picture is registered unless a higher priority holds
  // the address, and then the two notifications are posted.
  void didLoadImage(NSImageRef image, const std::string& email, std::int32_t priority) override;
  // Upload completion (main thread): forgets the address in checkedAvatars, then tells the
  // delegate (with this loader's priority) or removes the address from the registry.
  void didUploadImageForEmail(const std::string& email, std::int32_t priority) override;

  // Forgetting: both also cancel the lookups in flight (their pictures are dropped).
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
  MRVAvatarDictionary& checkedAvatars();
  const MRVAvatarDictionary& checkedAvatars() const;
  // Replaces the tried addresses with a copy of `avatars`' entries.
  void setCheckedAvatars(const MRVAvatarDictionary& avatars);
  std::shared_ptr<EGOCache> cache() const;
  void setCache(std::shared_ptr<EGOCache> cache);
  NSImageRef overlayImage() const;
  void setOverlayImage(NSImageRef image);
  // nullptr without a source.
  NSOperationQueue* loaderQueue() const { return loaderQueue_.get(); }

 protected:
  // A source initialiser may set the priority directly.
  void setPriority(std::int32_t priority);
  // What this loader's lookups hand late answers to (see MRVPictureSink), for the current
  // state of its tried addresses.
  MRVPictureSink pictureSink() const;

 private:
  std::shared_ptr<MRVLookupPipeline> pipeline_;
  std::unique_ptr<NSOperationQueue> loaderQueue_;
};
