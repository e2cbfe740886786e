#pragma once
// What a picture source is: how to find a picture for an address, nothing more. The lookup
// pipeline (MRVAvatarLoader) owns everything around it: the queue of width 5, the tried
// addresses, the cache read and store, decode, resize, badge, the hop to the main thread, the
// merge rule, the notifications and the debug log.
//
// Threads: lookUp runs on the source's loader queue, several at once, so a source keeps no
// mutable state of its own (or guards it). Everything a lookup needs comes from its context.
//
// How to write a source (sources/MRVGravatarSource.cpp is the small model):
//   1. One file, sources/<Name>Source.cpp: a class deriving from MRVAvatarSource, and a maker
//      `std::shared_ptr<const MRVAvatarSource> MRVMake<Name>Source()`.
//   2. `lookUp(context, which)` asks the service for `context.email()` and answers what it
//      found: bytes (or a decoded image), optionally a background colour and a cache key
//      other than the address; nullopt when nothing was found. Read settings through the
//      context (`textSetting`, `flagSetting`) at run time, fetch with `context.fetchPicture`
//      (it applies the short-body rule and logs what was asked), and give up early when
//      `context.isCancelled()`. A source that asks several places independently answers
//      `lookupCount() > 1`; each `which` then runs as its own lookup.
//   3. One row in host/MRVSourceTable.cpp (name, priority, queue, cache, overlay, switch and
//      its default, what else forgets it, how it is made), and the maker declared above it.
//      A switch also needs its registered default in resources/MiroviaDefaults.plist.
// A source whose answer arrives later on another thread (the contacts database) keeps
// `context.sink()` and calls `deliver` on it when the answer comes.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "appkit/NSColor.h"
#include "core/MRVLookupWork.h"
#include "appkit/NSImage.h"
#include "foundation/NSData.h"
#include "foundation/PropertyList.h"

class MRVLookupPipeline;

// A body of this many bytes or fewer is a service's way of saying "nothing here".
inline constexpr std::size_t kMRVMaxEmptyBodyLength = 20;

// What a source hands back. Either bytes or image is set; the pipeline decodes the bytes.
struct MRVFoundPicture {
  std::optional<NSData> bytes;
  NSImageRef image;
  std::optional<NSColor> backgroundColor;       // what a transparent picture is drawn on
  std::optional<std::string> cacheKey;          // default: the source's key for the address

  static MRVFoundPicture withBytes(NSData bytes) {
    MRVFoundPicture found;
    found.bytes = std::move(bytes);
    return found;
  }
};


// Hands a picture to the pipeline from any thread, after the lookup that made it has ended.
// Holds the pipeline, not the loader: a loader that goes away drops late deliveries.
class MRVPictureSink {
 public:
  MRVPictureSink() = default;
  // `work`: the lookup's hold on its address (see core/MRVLookupWork.h); the address counts as
  // being looked up while any copy of this sink lives.
  MRVPictureSink(std::shared_ptr<MRVLookupPipeline> pipeline, std::uint64_t generation, MRVLookupWorkHold work = nullptr)
      : pipeline_(std::move(pipeline)), generation_(generation), work_(std::move(work)) {}
  // Decoded, resized and badged on the loader queue, then merged on the main thread. Dropped
  // when the tried addresses or the cache were forgotten since the lookup began.
  void deliver(const std::string& email, MRVFoundPicture found) const;
  explicit operator bool() const { return pipeline_ != nullptr; }

  // For work a loader runs on its queue beside its lookups (the AvatarsIo upload), which holds
  // this handle rather than the loader:
  // Queues `block` on the loader queue; false (and `block` dropped) when the loader has gone.
  bool enqueue(std::function<void()> block) const;
  // `deliver` done on the calling loader-queue thread: when it returns, the picture's cache
  // store and merge are queued on the main queue, so a block queued there next runs after them.
  void deliverNow(const std::string& email, MRVFoundPicture found) const;
  // Forgets that the loader tried `email` (any thread).
  void forgetTried(const std::string& email) const;
  // Queues the loader's upload completion for `email` on the main queue
  // (MRVAvatarLoader::didUploadImageForEmail); dropped when the loader has gone by then.
  void uploadFinished(const std::string& email) const;

 private:
  std::shared_ptr<MRVLookupPipeline> pipeline_;
  std::uint64_t generation_ = 0;
  MRVLookupWorkHold work_;
};

// The plug-in's settings as a source reads them: at the moment of use, so a change counts for
// the next lookup.
class MRVSettings {
 public:
  // A text setting; nullopt when it is absent or empty.
  std::optional<std::string> text(const std::string& key) const;
  bool flag(const std::string& key) const;
  // Any setting as stored (a list, a dictionary); nullopt when absent.
  std::optional<PlistValue> value(const std::string& key) const;
};

// The short-body rule: whether a service's answer is long enough to be a picture at all.
inline bool MRVIsLongEnoughForAPicture(const NSData& body) { return body.size() > kMRVMaxEmptyBodyLength; }

// One lookup's view of the world. Made by the pipeline; valid while lookUp runs.
class MRVLookupContext {
 public:
  MRVLookupContext(std::shared_ptr<MRVLookupPipeline> pipeline, std::string email,
                   std::int64_t size, std::uint64_t generation, MRVLookupWorkHold work = nullptr);

  const std::string& email() const { return email_; }
  std::int64_t size() const { return size_; }
  const MRVSettings& settings() const { return settings_; }
  // A text setting read now; nullopt when it is absent or empty.
  std::optional<std::string> textSetting(const std::string& key) const { return settings_.text(key); }
  bool flagSetting(const std::string& key) const { return settings_.flag(key); }
  // The lookup's address or cache were forgotten (or its loader went away): stop early.
  bool isCancelled() const;
  // A GET of `url`: the body, or nullopt on failure or when it is kMRVMaxEmptyBodyLength bytes
  // or shorter. Logs where it asked (scheme and host only: paths and queries carry keys).
  std::optional<NSData> fetchPicture(const std::string& url);
  // A line in the debug log for this lookup (never pass keys or tokens).
  void note(const std::string& what) const;
  MRVPictureSink sink() const { return MRVPictureSink(pipeline_, generation_, work_); }

 private:
  std::shared_ptr<MRVLookupPipeline> pipeline_;
  std::string email_;
  std::int64_t size_;
  std::uint64_t generation_;
  MRVLookupWorkHold work_;
  MRVSettings settings_;
};

class MRVAvatarSource {
 public:
  virtual ~MRVAvatarSource() = default;
  // The cache key for an address; nullopt skips the cache read. The address by default.
  virtual std::optional<std::string> cacheKeyForEmail(const std::string& email) const { return email; }
  virtual std::size_t lookupCount() const { return 1; }
  // Runs on the loader queue. nullopt: nothing found (the address stays tried).
  virtual std::optional<MRVFoundPicture> lookUp(MRVLookupContext& context, std::size_t which) const = 0;
};

// The debug log, the plug-in's one (the contacts database writes into it too): on when the
// setting "MRVDebugLog" is on or MIROVIA_DEBUG is set to anything but "0". Lines go to the
// system log prefixed "Mirovia debug:".
inline constexpr const char* kMRVDebugLogKey = "MRVDebugLog";
bool MRVDebugLogEnabled();
void MRVDebugLog(const std::string& line);
// The part of a URL that may be logged: scheme, host and port.
std::string MRVURLForLog(const std::string& url);
