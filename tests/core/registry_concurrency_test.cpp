// Host-like threads read the registry and a loader's checked addresses, and run the start
// sequence, while the main thread merges pictures, removes entries and clears.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "TestEnvironment.h"
#include "core/MRVAvatarLoader.h"
#include "foundation/NSNotificationCenter.h"
#include "foundation/RunLoop.h"
#include "host/MRVSourceTable.h"

namespace {

// Loader whose only source counts each lookup and never finds a picture, so every lookup the
// loader starts shows in `lookups` and ends without a result.
class CountingSource : public MRVAvatarLoader {
 public:
  // Delegates so that one counter, created before the base class is built, can be handed both to
  // the source and bound to `lookups`.
  CountingSource() : CountingSource(std::make_shared<std::atomic<int>>(0)) {}
  // Refers to the counter that `count_` and the source keep alive, so it stays valid as long as
  // this loader.
  std::atomic<int>& lookups;

 private:
  explicit CountingSource(std::shared_ptr<std::atomic<int>> n)
      : MRVAvatarLoader({"Counting", 4, "ConcurrencyQueue", "ConcurrencyCache", "none", nullptr, true, {}, false, false,
                         nullptr, nullptr},
                        std::make_shared<Counter>(n), nullptr),
        lookups(*n),
        count_(n) {}
  struct Counter : MRVAvatarSource {
    explicit Counter(std::shared_ptr<std::atomic<int>> n) : count(std::move(n)) {}
    // Each call is one lookup: the count rises and nothing is found.
    std::optional<MRVFoundPicture> lookUp(MRVLookupContext&, std::size_t) const override {
      ++*count;
      return std::nullopt;
    }
    std::shared_ptr<std::atomic<int>> count;
  };
  std::shared_ptr<std::atomic<int>> count_;
};

TEST(RegistryConcurrency, ReadersOnHostThreadsWhileTheMainThreadMerges) {
  ScopedTempHome home;
  NSRunLoop::setMainThreadToCurrent();
  auto& registry = MRVAvatarLoader::allAvatars();
  registry.removeAllAvatars();
  auto source = std::make_shared<CountingSource>();
  // A few pictures already cached, so some starts deliver from disk on the main queue.
  NSImageRef picture = imageWithPixels(2, 2, std::vector<std::uint32_t>(4, NSPremultipliedPixel(9, 9, 9, 255)));
  // Every fifth address (0, 5, …, 45: ten in all) gets a cached picture that outlives the test, so
  // starts for these can be answered from disk.
  for (int i = 0; i < 50; i += 5) source->cache()->setImage(picture, "user" + std::to_string(i) + "@x", 1e6);

  // Counts the photo-available notifications, which arrive through the main run loop.
  std::atomic<int> posts{0};
  auto token = NSNotificationCenter::defaultCenter().addObserverForName(
      kMRVPhotoAvailableNotification, [&](const NSNotification&) { ++posts; });

  constexpr int kAddresses = 50;
  std::atomic<bool> stop{false};
  std::atomic<long> seen{0}, started{0}, iterations{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    // Each reader starts at its own offset and steps by 7. Since 7 and 50 share no factor, each
    // reader visits all 50 addresses every 50 iterations.
    readers.emplace_back([&, t] {
      int i = t;
      while (!stop.load()) {
        const std::string email = "user" + std::to_string(i % kAddresses) + "@x";
        if (NSImageRef img = registry.imageForEmail(email)) {
          EXPECT_EQ(img->size(), NSMakeSize(2, 2));
          ++seen;
        }
        if (auto avatar = registry.avatarForEmail(email)) {
          EXPECT_GE(avatar->priority(), 0);
        }
        if (source->loadImageForEmail(email, 32)) ++started;
        // The results are discarded: these reads are there only to race the main thread's writes.
        source->checkedAvatars().contains(email);
        registry.count();
        ++iterations;
        i += 7;
      }
    });
  }

  // The readers must really overlap the writes: wait until they run, and keep writing until
  // they have done a fair share of reads (bounded either way).
  while (iterations.load() < 100) std::this_thread::yield();
  // At least 200 rounds. After that it keeps going until the readers reach 20000 iterations, with
  // a cap of 100000 rounds.
  for (int round = 0; round < 200 || (iterations.load() < 20000 && round < 100000); ++round) {
    for (int i = 0; i < kAddresses; ++i)
      source->didLoadImage(picture, "user" + std::to_string(i) + "@x", (round + i) % 8);
    registry.removeAvatarsWithPriority(round % 8);
    registry.removeAvatarForEmail("user" + std::to_string(round % kAddresses) + "@x");
    // Every 20th round forgets the checked addresses, so they can be started again. That is why
    // lookups are bounded by starts, not by 50.
    if (round % 20 == 0) {
      source->clearCheckedAvatars();
      registry.removeAllAvatars();
    }
    // Runs the main-queue blocks the loaders posted, such as disk deliveries and their
    // notifications.
    NSRunLoop::runOnce();
  }
  // Stops the readers first, then lets queued lookups finish, then drains the main queue so every
  // notification is counted before the checks.
  stop = true;
  for (auto& r : readers) r.join();
  source->loaderQueue()->waitUntilAllOperationsAreFinished();
  pumpMainUntil([] { return !NSRunLoop::hasPendingBlocks(); }, 10);
  NSNotificationCenter::defaultCenter().removeObserver(token);

  EXPECT_GT(posts.load(), 0);
  EXPECT_GT(started.load(), 0);
  // An address is started at most once per clearing: never more lookups than starts.
  EXPECT_LE(source->lookups.load(), started.load());
  // Entries are keyed by address, and only 50 addresses exist.
  EXPECT_LE(registry.count(), static_cast<std::size_t>(kAddresses));
  registry.removeAllAvatars();
}

TEST(RegistryConcurrency, ConcurrentFirstStartsOfOneAddressStartOneLookup) {
  ScopedTempHome home;
  auto source = std::make_shared<CountingSource>();
  std::atomic<int> yes{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      if (source->loadImageForEmail("same@example.com", 32)) ++yes;
    });
  for (auto& t : threads) t.join();
  // Lookups run on the loader queue, so they must finish before the count is read.
  source->loaderQueue()->waitUntilAllOperationsAreFinished();
  EXPECT_EQ(yes.load(), 1);
  EXPECT_EQ(source->lookups.load(), 1);
}

TEST(RegistryConcurrency, SharedLoaderCreatedOnceUnderRacingFirstCalls) {
  struct Racy : MRVAvatarLoader {
    // The counter is a function-local static, so it counts constructions across all threads and
    // calls.
    Racy() { ++constructed(); }
    static std::atomic<int>& constructed() { static std::atomic<int> n{0}; return n; }
  };
  std::vector<std::thread> threads;
  std::vector<Racy*> got(8);
  // Each thread keeps the address it got; every one must equal the first.
  for (int t = 0; t < 8; ++t) threads.emplace_back([&, t] { got[t] = &MRVAvatarLoader::sharedLoaderOf<Racy>(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(Racy::constructed().load(), 1);
  for (auto* p : got) EXPECT_EQ(p, got[0]);
}

}  // namespace
