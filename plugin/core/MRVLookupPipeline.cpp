/*
 * Implements one loader's lookup pipeline, plus the debug log helpers and the sink and context
 * that sources use. A start first tries the disk cache; on a miss it queues one block per source
 * lookup on the loader queue, and all of them share one lookup-work hold on the address. Each
 * lookup builds a context, asks the source, and hands any answer to finish. Finish decodes,
 * resizes, badges and stores the picture, then hops to the main queue to merge it. A generation
 * counter drops work begun before a forget, and a process-wide waiting room limits how many
 * finished pictures can pile up for the main thread.
 */
#include "core/MRVLookupPipeline.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>

#include "core/MRVAvatarLoader.h"
#include "foundation/NSLog.h"
#include "foundation/NSNotificationCenter.h"
#include "foundation/NSURLConnection.h"
#include "foundation/NSUserDefaults.h"
#include "foundation/RunLoop.h"

namespace {

// Finished pictures (each a 100 x 100 bitmap) waiting for the main thread, over all loaders.
// A loader queue that finds the limit reached waits, so memory stays bounded when the main
// thread falls behind. The wait gives up after a while rather than stall a main thread that
// is itself waiting for the queue.
constexpr int kMaxPicturesWaitingForMain = 32;
// When the deadline passes, the loader thread goes ahead even if the room is full, so the limit of
// 32 is soft and the count can briefly go above it.
constexpr auto kLongestWaitForMain = std::chrono::seconds(5);

// Shared by every pipeline. `waiting` counts pictures from a successful enterWaitingRoom on a
// loader thread until leaveWaitingRoom at the start of their main-queue block.
struct WaitingRoom {
  std::mutex lock;
  std::condition_variable changed;
  int waiting = 0;
};
WaitingRoom& waitingRoom() {
  // Allocated and never destroyed, so a main-queue block that runs during exit still finds a live
  // mutex.
  static WaitingRoom* const room = new WaitingRoom;
  return *room;
}

// Answers false when the work was forgotten while it waited.
bool enterWaitingRoom(const MRVLookupPipeline& pipeline, std::uint64_t generation) {
  WaitingRoom& room = waitingRoom();
  std::unique_lock<std::mutex> g(room.lock);
  // The deadline is computed once, so the whole wait is bounded at 5 seconds (at most about 100
  // slices of 50 ms), not 5 seconds per wake-up.
  const auto deadline = std::chrono::steady_clock::now() + kLongestWaitForMain;
  // The loop ends on whichever comes first: a free slot, a forget (a changed generation), or the
  // deadline.
  while (room.waiting >= kMaxPicturesWaitingForMain && pipeline.isCurrent(generation) &&
         std::chrono::steady_clock::now() < deadline) {
    // In slices: forgetting does not signal this condition.
    room.changed.wait_for(g, std::chrono::milliseconds(50));
  }
  // A forgotten wait returns without taking a slot, so the caller must not call leaveWaitingRoom.
  // Otherwise a slot is taken, even when the room is still full after the deadline.
  if (!pipeline.isCurrent(generation)) return false;
  ++room.waiting;
  return true;
}

void leaveWaitingRoom() {
  WaitingRoom& room = waitingRoom();
  {
    std::lock_guard<std::mutex> g(room.lock);
    --room.waiting;
  }
  // One slot was freed, so waking one waiter is enough. The notify happens after the lock is
  // released.
  room.changed.notify_one();
}

}  // namespace

// ---- Debug log --------------------------------------------------------------------------------

bool MRVDebugLogEnabled() {
  // The environment is read once per process, while the setting is read on every call, so toggling
  // the setting takes effect at once. For example, "0" and "" leave the log off, and "no" turns it
  // on.
  static const bool fromEnvironment = [] {
    const char* v = std::getenv("MIROVIA_DEBUG");
    return v != nullptr && *v != '\0' && std::strcmp(v, "0") != 0;
  }();
  return fromEnvironment || NSUserDefaults::standardUserDefaults().boolForKey(kMRVDebugLogKey);
}

void MRVDebugLog(const std::string& line) {
  if (MRVDebugLogEnabled()) logString("Mirovia debug: " + line);
}

std::string MRVURLForLog(const std::string& url) {
  std::size_t scheme = url.find("://");
  if (scheme == std::string::npos) return "(not a URL)";
  std::size_t end = url.find_first_of("/?#", scheme + 3);
  std::string authority = url.substr(0, end);
  // Credentials in the authority are keys too.
  if (std::size_t at = authority.rfind('@'); at != std::string::npos && at > scheme)
    authority = authority.substr(0, scheme + 3) + authority.substr(at + 1);
  return authority;
}

// ---- What sources see -------------------------------------------------------------------------

void MRVPictureSink::deliver(const std::string& email, MRVFoundPicture found) const {
  // This early check only avoids queueing stale work; finish checks the generation again on the
  // queue. If the loader is closed, enqueue drops the block, and with it this copy of the work
  // hold.
  if (!pipeline_ || !pipeline_->isCurrent(generation_)) return;
  pipeline_->enqueue(
      [pipeline = pipeline_, email, found = std::move(found), generation = generation_, work = work_]() mutable {
        pipeline->finish(email, std::move(found), generation, std::move(work));
      });
}

bool MRVPictureSink::enqueue(std::function<void()> block) const {
  return pipeline_ && pipeline_->enqueue(std::move(block));
}

void MRVPictureSink::deliverNow(const std::string& email, MRVFoundPicture found) const {
  // Runs finish synchronously on the caller's thread; finish does its own generation check.
  if (pipeline_) pipeline_->finish(email, std::move(found), generation_, work_);
}

void MRVPictureSink::forgetTried(const std::string& email) const {
  // Forgetting works straight on the pipeline's tried set, so it needs no queue and works from any
  // thread.
  if (pipeline_) pipeline_->checkedAvatars.removeAvatarForEmail(email);
}

void MRVPictureSink::uploadFinished(const std::string& email) const {
  if (!pipeline_) return;
  // isOpen is checked when the block runs, because close may happen between queueing and running.
  dispatch_async_main([pipeline = pipeline_, email] {
    if (pipeline->isOpen()) pipeline->uploadFinished(email);
  });
}

MRVLookupContext::MRVLookupContext(std::shared_ptr<MRVLookupPipeline> pipeline, std::string email,
                                   std::int64_t size, std::uint64_t generation, MRVLookupWorkHold work)
    : pipeline_(std::move(pipeline)), email_(std::move(email)), size_(size), generation_(generation),
      work_(std::move(work)) {}

std::optional<std::string> MRVSettings::text(const std::string& key) const {
  std::optional<std::string> value = NSUserDefaults::standardUserDefaults().stringForKey(key);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

bool MRVSettings::flag(const std::string& key) const { return NSUserDefaults::standardUserDefaults().boolForKey(key); }

std::optional<PlistValue> MRVSettings::value(const std::string& key) const {
  return NSUserDefaults::standardUserDefaults().objectForKey(key);
}

// Becomes true after any forget, including the one inside close.
bool MRVLookupContext::isCancelled() const { return !pipeline_->isCurrent(generation_); }

// Example: a 20-byte body counts as no picture, and a 21-byte body is returned. Each log line
// carries only MRVURLForLog's part of the URL.
std::optional<NSData> MRVLookupContext::fetchPicture(const std::string& url) {
  std::optional<NSData> body = NSDataWithContentsOfURL(url);
  if (!body) {
    note("asked " + MRVURLForLog(url) + ": no answer");
    return std::nullopt;
  }
  if (!MRVIsLongEnoughForAPicture(*body)) {
    note("asked " + MRVURLForLog(url) + ": " + std::to_string(body->size()) + " bytes, too short for a picture");
    return std::nullopt;
  }
  note("asked " + MRVURLForLog(url) + ": " + std::to_string(body->size()) + " bytes");
  return body;
}

void MRVLookupContext::note(const std::string& what) const { pipeline_->log(email_, what); }

// ---- The pipeline -----------------------------------------------------------------------------

MRVLookupPipeline::MRVLookupPipeline(std::shared_ptr<const MRVAvatarSource> s, std::string name)
    : source(std::move(s)), logName(std::move(name)) {
  // The callback captures raw `this`, which is safe only because health is a member that dies with
  // the pipeline. When a paused service answers again, addresses skipped during the pause leave
  // the tried set, so the next request looks them up again.
  health.onServiceReturned([this](const std::vector<std::string>& skipped) {
    for (const std::string& email : skipped) checkedAvatars.removeAvatarForEmail(email);
  });
}

std::shared_ptr<MRVAvatarLoaderDelegate> MRVLookupPipeline::delegate() const {
  std::lock_guard<std::mutex> g(fieldsLock_);
  return delegate_;
}
// The swap leaves the old value in the parameter, which is released after the guard, so no
// destructor runs under fieldsLock_. The same holds for the other setters.
void MRVLookupPipeline::setDelegate(std::shared_ptr<MRVAvatarLoaderDelegate> delegate) {
  std::lock_guard<std::mutex> g(fieldsLock_);
  delegate_.swap(delegate);
}
std::shared_ptr<EGOCache> MRVLookupPipeline::cache() const {
  std::lock_guard<std::mutex> g(fieldsLock_);
  return cache_;
}
void MRVLookupPipeline::setCache(std::shared_ptr<EGOCache> cache) {
  std::lock_guard<std::mutex> g(fieldsLock_);
  cache_.swap(cache);
}
NSImageRef MRVLookupPipeline::overlayImage() const {
  std::lock_guard<std::mutex> g(fieldsLock_);
  return overlayImage_;
}
void MRVLookupPipeline::setOverlayImage(NSImageRef image) {
  std::lock_guard<std::mutex> g(fieldsLock_);
  overlayImage_.swap(image);
}

void MRVLookupPipeline::attachQueue(NSOperationQueue* queue) {
  std::lock_guard<std::mutex> g(queueLock_);
  queue_ = queue;
}

// Forgetting first makes queued blocks and pending main-queue blocks stale; clearing the queue
// then makes every later enqueue fail.
void MRVLookupPipeline::close() {
  forget();
  std::lock_guard<std::mutex> g(queueLock_);
  open_ = false;
  queue_ = nullptr;
}

// The lock only covers handing the block to the queue; the block itself runs later on a queue
// thread with no lock held.
bool MRVLookupPipeline::enqueue(std::function<void()> block) {
  std::lock_guard<std::mutex> g(queueLock_);
  if (!open_ || queue_ == nullptr) return false;
  queue_->addOperationWithBlock(std::move(block));
  return true;
}

bool MRVLookupPipeline::isOpen() const {
  std::lock_guard<std::mutex> g(queueLock_);
  return open_;
}

void MRVLookupPipeline::log(const std::string& email, const std::string& what) const {
  if (MRVDebugLogEnabled()) logString("Mirovia debug: " + logName + " " + email + ": " + what);
}

// Returns false when there is no cache, the source's key is nullopt (skip the cache), the entry is
// missing, or its data does not decode. The work hold rides in the main-queue block, so the
// address counts as being looked up until the merge.
bool MRVLookupPipeline::deliverCached(const std::string& email, MRVLookupWorkHold work) {
  std::shared_ptr<EGOCache> c = cache();
  if (!c) return false;
  std::optional<std::string> key = source ? source->cacheKeyForEmail(email) : std::optional<std::string>(email);
  if (!key) return false;
  std::optional<NSData> data = c->dataForKey(*key);
  if (!data) return false;
  NSImageRef image = NSImage::imageWithData(*data);
  if (!image) return false;
  // Kept for as long as the address is known; while not drawn the file is enough.
  image->setCompressedFile(c->pathForKey(*key), std::move(*data));
  log(email, "answered from the cache");
  // The generation is captured at read time, so a forget before the block runs drops the cached
  // picture.
  dispatch_async_main([self = shared_from_this(), image = std::move(image), email, generation = generation(),
                       work = std::move(work)] {
    if (!self->isCurrent(generation)) return;
    // The priority as it is when the block runs.
    self->merge(image, email, self->priority.load());
  });
  return true;
}

// The hold is made before the cache read, and each queued lookup copies it, so it ends only when
// the last lookup or the cached merge ends. With no cache hit and no source, the local hold drops
// on return and the finished notification follows. Example: lookupCount 3 queues lookups 0, 1 and
// 2, all sharing the same generation g. The function always returns true.
bool MRVLookupPipeline::start(const std::string& email, std::int64_t size) {
  MRVLookupWorkHold work = MRVBeginLookupWork(email);
  if (deliverCached(email, work)) return true;
  if (!source) return true;
  const std::uint64_t g = generation();
  const std::size_t count = source->lookupCount();
  for (std::size_t which = 0; which < count; ++which) {
    enqueue([self = shared_from_this(), email, size, which, g, work] { self->runLookup(email, size, which, g, work); });
  }
  return true;
}

void MRVLookupPipeline::runLookup(const std::string& email, std::int64_t size, std::size_t which,
                                  std::uint64_t generation, MRVLookupWorkHold work) {
  // Checking before building the context spares a network request for work that was forgotten
  // while queued.
  if (!isCurrent(generation)) {
    log(email, "ended: forgotten before it ran");
    return;
  }
  MRVLookupContext context(shared_from_this(), email, size, generation, work);
  MRVServiceHealth::Watch watch(health);
  std::optional<MRVFoundPicture> found = source->lookUp(context, which);
  // A found picture wins even if some service could not be reached. Only an empty answer with an
  // unreachable service is treated as "not an answer".
  if (!found && watch.sawUnreachable()) {
    // Not an answer about the address. One the paused service was not even asked about is asked
    // once the service answers again; one that waited out a failure is not waited for again.
    if (watch.onlySkippedWhilePaused()) health.rememberSkipped(email);
    log(email, "ended: the service could not be reached");
    return;
  }
  if (!found) {
    log(email, "ended: nothing found");
    return;
  }
  finish(email, std::move(*found), generation, std::move(work));
}

void MRVLookupPipeline::finish(const std::string& email, MRVFoundPicture found, std::uint64_t generation,
                               MRVLookupWorkHold work) {
  if (!isCurrent(generation)) {
    log(email, "ended: forgotten while it ran");
    return;
  }
  NSImageRef decoded = found.image;
  // A decoded image from the source takes precedence over bytes; bytes are decoded with
  // kAvatarSide as the size hint.
  if (!decoded && found.bytes)
    decoded = NSImage::imageWithData(*found.bytes, static_cast<int>(MRVAvatarLoader::kAvatarSide));
  if (!decoded) {
    log(email, "ended: the answer is not a picture");
    return;
  }
  const double side = MRVAvatarLoader::kAvatarSide;
  NSImageRef avatar = MRVAvatarLoader::resizedCleanImage(decoded, NSMakeSize(side, side), found.backgroundColor);
  // A failed resize ends the lookup without a log line.
  if (!avatar) return;
  decoded = nullptr;  // the full-size picture is not kept while waiting for the main thread
  // The badge setting is read for each picture, so a change applies to the next finish.
  if (NSUserDefaults::standardUserDefaults().boolForKey(kMRVShowBadgeKey)) {
    if (NSImageRef overlay = overlayImage()) MRVDrawOverlay(*avatar, *overlay);
  }
  std::optional<std::string> key = found.cacheKey;
  // Key precedence: the answer's own key, then the source's key for the address, then the address
  // itself when there is no source.
  if (!key) key = source ? source->cacheKeyForEmail(email) : std::optional<std::string>(email);
  std::shared_ptr<EGOCache> c = cache();
  // The same lossless bytes go to the disk cache, from where the picture, kept for as long as
  // the address is known, takes its bitmap again after a while undrawn; bytes that could not
  // be stored stay with the picture instead.
  NSData encoded = avatar->TIFFRepresentation();
  // `stored` is false when there is no cache, no key, or the write fails; in that case the path is
  // empty and the picture keeps the bytes.
  const bool stored = c && key && c->writeValueForKey(encoded, *key);
  avatar->setCompressedFile(stored ? c->pathForKey(*key) : std::string(), std::move(encoded));
  // The slot is taken only after the heavy work, so a waiting picture holds just the resized
  // avatar and its bytes.
  if (!enterWaitingRoom(*this, generation)) {
    log(email, "ended: forgotten while it ran");
    return;
  }
  log(email, "ended: found a picture");
  dispatch_async_main([self = shared_from_this(), avatar = std::move(avatar), email, generation,
                       c = std::move(c), key = stored ? std::move(key) : std::nullopt, work = std::move(work)] {
    // The slot is freed before the generation check, so a stale block still gives it back.
    leaveWaitingRoom();
    if (!self->isCurrent(generation)) return;
    if (c && key) c->recordExpiryForKey(*key, MRVAvatarLoader::kAvatarCacheInterval);
    self->merge(avatar, email, self->priority.load());
  });
}

// A delegate that answers didLoadImage takes the picture instead of the registry. Otherwise the
// three notifications are posted only when the registry's mergeImage accepts the picture at this
// priority; the source notification names the cache's identifier, or "" when there is no cache.
void MRVLookupPipeline::merge(NSImageRef image, const std::string& email, std::int32_t priority) {
  if (!image) return;
  if (auto d = delegate(); d && d->respondsToDidLoadImage()) {
    d->didLoadImage(std::move(image), email, priority);
    return;
  }
  if (!MRVAvatarLoader::allAvatars().mergeImage(image, email, priority)) return;
  auto& center = NSNotificationCenter::defaultCenter();
  const std::shared_ptr<EGOCache> c = cache();
  center.postNotificationName(MRVHost::kPictureSourceNotification, std::any(image),
                              {{kMRVPhotoAvailableEmailKey, email}, {MRVHost::kPictureSourceKey, c ? c->identifier() : ""}});
  center.postNotificationName(kMRVPhotoAvailableInMainThreadNotification, std::any(image),
                              {{kMRVPhotoAvailableEmailKey, email}});
  center.postNotificationName(kMRVPhotoAvailableNotification, std::any(image),
                              {{kMRVPhotoAvailableEmailKey, email}});
}

void MRVLookupPipeline::uploadFinished(const std::string& email) {
  // The address is forgotten as tried before anything else, so the next request looks it up again.
  // Without a delegate, the picture is also removed from the registry.
  checkedAvatars.removeAvatarForEmail(email);
  if (auto d = delegate(); d && d->respondsToDidUploadImage()) {
    d->didUploadImageForEmail(email, priority.load());
    return;
  }
  MRVAvatarLoader::allAvatars().removeAvatarForEmail(email);
}
