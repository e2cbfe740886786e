#pragma once
// The state one loader's work shares: what queued lookups, late deliveries and main-queue
// blocks use, held by them through shared_ptr so it outlives all of them. Core's own; sources
// never see it (they get an MRVLookupContext or an MRVPictureSink).
//
// Threads: the fields are safe from any thread (atomics, or fieldsLock as a leaf lock); the
// queue pointer is guarded by queueLock, which is never held while work runs.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/EGOCache.h"
#include "core/MRVAvatar.h"
#include "core/MRVAvatarSource.h"
#include "core/MRVLookupWork.h"
#include "core/MRVServiceHealth.h"
#include "foundation/NSOperationQueue.h"

class MRVAvatarLoaderDelegate;

class MRVLookupPipeline : public std::enable_shared_from_this<MRVLookupPipeline> {
 public:
  MRVLookupPipeline(std::shared_ptr<const MRVAvatarSource> source, std::string logName);

  // Fixed at creation.
  const std::shared_ptr<const MRVAvatarSource> source;
  const std::string logName;
  // Which of the source's services could not be reached lately; the lookups watch their loads.
  MRVServiceHealth health{logName};

  std::atomic<std::int32_t> priority{-1};
  MRVAvatarDictionary checkedAvatars{50};

  std::shared_ptr<MRVAvatarLoaderDelegate> delegate() const;
  void setDelegate(std::shared_ptr<MRVAvatarLoaderDelegate> delegate);
  std::shared_ptr<EGOCache> cache() const;
  void setCache(std::shared_ptr<EGOCache> cache);
  NSImageRef overlayImage() const;
  void setOverlayImage(NSImageRef image);

  // Forgetting: work begun before it is dropped.
  std::uint64_t generation() const { return generation_.load(std::memory_order_acquire); }
  bool isCurrent(std::uint64_t generation) const { return generation == this->generation(); }
  void forget() { generation_.fetch_add(1, std::memory_order_acq_rel); }

  // The loader's queue. Closing forgets, and later work is never queued.
  void attachQueue(NSOperationQueue* queue);
  void close();
  bool enqueue(std::function<void()> block);
  bool isOpen() const;

  // The start sequence after the tried check (see MRVAvatarLoader::loadImageForEmail).
  bool start(const std::string& email, std::int64_t size);
  // The cache read path: answers whether a cached picture is on its way to the main queue.
  // `work` is held until the picture is merged (or the work ends without one).
  bool deliverCached(const std::string& email, MRVLookupWorkHold work = nullptr);
  // Runs one of the source's lookups (loader queue).
  void runLookup(const std::string& email, std::int64_t size, std::size_t which, std::uint64_t generation,
                 MRVLookupWorkHold work);
  // Decode, resize, badge, the cache file, then the hop to the main thread (loader queue).
  void finish(const std::string& email, MRVFoundPicture found, std::uint64_t generation, MRVLookupWorkHold work);
  // The merge rule (main thread).
  void merge(NSImageRef image, const std::string& email, std::int32_t priority);
  // Upload completion (main thread): see MRVAvatarLoader::didUploadImageForEmail.
  void uploadFinished(const std::string& email);
  void log(const std::string& email, const std::string& what) const;

 private:
  mutable std::mutex fieldsLock_;  // leaf lock for delegate, cache and overlay image
  std::shared_ptr<MRVAvatarLoaderDelegate> delegate_;
  std::shared_ptr<EGOCache> cache_;
  NSImageRef overlayImage_;
  std::atomic<std::uint64_t> generation_{0};
  mutable std::mutex queueLock_;
  NSOperationQueue* queue_ = nullptr;
  bool open_ = true;
};
