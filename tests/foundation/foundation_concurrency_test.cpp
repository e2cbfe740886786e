#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "TestEnvironment.h"
#include "foundation/NSNotificationCenter.h"
#include "foundation/NSOperationQueue.h"
#include "foundation/NSUserDefaults.h"
#include "foundation/RunLoop.h"

namespace {

TEST(DefaultsConcurrency, ReadersOnManyThreadsWhileTheMainThreadWrites) {
  ScopedTempHome home;
  NSUserDefaults defaults("com.mirovia.test.concurrent");
  defaults.registerDefaults({{"MRVShowBadge", true}, {"counter", 0}});
  std::atomic<bool> stop{false};
  std::atomic<int> badReads{0};
  std::atomic<long> reads{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      std::int64_t last = 0;
      while (!stop) {
        // The writer only counts up: a reader never sees a value go back or a torn value.
        std::int64_t now = defaults.integerForKey("counter");
        if (now < last) ++badReads;
        last = now;
        if (!defaults.boolForKey("MRVShowBadge")) ++badReads;
        auto s = defaults.stringForKey("label");
        if (s && s->rfind("label-", 0) != 0) ++badReads;
        defaults.objectForKey("list");
        ++reads;
      }
    });
  }
  int writes = 0;
  // The writes are quick: start them once the readers are reading.
  while (reads.load() == 0) std::this_thread::yield();
  // Lazily, so the background writer's file writes overlap the readers too.
  for (int i = 1; i <= 2000; ++i) {
    defaults.setObjectLazily(PlistValue(i), "counter");
    defaults.setObjectLazily(PlistValue("label-" + std::to_string(i)), "label");
    defaults.setObjectLazily(PlistValue(PlistArray{i, i + 1}), "list");
    if (i % 500 == 0) {
      EXPECT_TRUE(defaults.synchronize());
    }
    ++writes;
  }
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(badReads.load(), 0);
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(defaults.integerForKey("counter"), 2000);
  ASSERT_TRUE(defaults.synchronize());
  defaults.reload();
  EXPECT_EQ(defaults.integerForKey("counter"), 2000);
  EXPECT_EQ(writes, 2000);
}

// Once removeObserver returns, the observer is never called again, even while another thread
// is telling observers about a change; an observer may also remove itself while called.
TEST(DefaultsConcurrency, RemovedObserverIsNeverCalledAgain) {
  ScopedTempHome home;
  NSUserDefaults defaults("com.mirovia.test.observerremoval");
  std::atomic<bool> stop{false};
  std::thread changer([&] {
    for (int i = 0; !stop; ++i) defaults.setDictionaryEntryLazily(PlistValue(i), "e", "Index");
  });
  int lateCalls = 0;
  for (int round = 0; round < 100; ++round) {
    auto removed = std::make_shared<std::atomic<bool>>(false);
    auto late = std::make_shared<std::atomic<int>>(0);
    std::atomic<int> calls{0};
    auto token = defaults.addObserverForKey("Index", [removed, late, &calls](const std::string&) {
      if (removed->load()) ++*late;
      ++calls;
    });
    while (calls.load() == 0) std::this_thread::yield();
    defaults.removeObserver(token);
    removed->store(true);
    // The changer goes on; a late call would show up now.
    for (int spin = 0; spin < 200; ++spin) std::this_thread::yield();
    lateCalls += late->load();
  }

  std::atomic<int> selfCalls{0};
  NSUserDefaults::Token self = 0;
  std::mutex tokenMutex;
  {
    std::lock_guard<std::mutex> lock(tokenMutex);
    self = defaults.addObserverForKey("Index", [&](const std::string&) {
      ++selfCalls;
      std::lock_guard<std::mutex> l(tokenMutex);
      defaults.removeObserver(self);
    });
  }
  ASSERT_TRUE(pumpMainUntil([&] { return selfCalls.load() > 0; }));
  stop = true;
  changer.join();
  EXPECT_EQ(lateCalls, 0);
  EXPECT_EQ(selfCalls.load(), 1);
}

TEST(RunLoopConcurrency, ManyThreadsDispatchToMainAndEachThreadKeepsItsOrder) {
  NSRunLoop::setMainThreadToCurrent();
  constexpr int kThreads = 8, kPerThread = 500;
  std::map<int, std::vector<int>> seen;  // touched on the main thread only
  std::atomic<int> offMain{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        dispatch_async_main([&, t, i] {
          if (!NSRunLoop::isMainThread()) ++offMain;
          seen[t].push_back(i);
        });
      }
    });
  }
  auto total = [&] {
    size_t n = 0;
    for (const auto& [t, v] : seen) n += v.size();
    return n;
  };
  ASSERT_TRUE(pumpMainUntil([&] { return total() == size_t(kThreads) * kPerThread; }, 30));
  for (auto& th : threads) th.join();
  EXPECT_EQ(offMain.load(), 0);
  for (const auto& [t, v] : seen) {
    ASSERT_EQ(v.size(), size_t(kPerThread));
    for (int i = 0; i < kPerThread; ++i) ASSERT_EQ(v[i], i) << "thread " << t;
  }
}

TEST(RunLoopConcurrency, QueueWorkReportsBackToMain) {
  NSRunLoop::setMainThreadToCurrent();
  NSOperationQueue queue;
  queue.setMaxConcurrentOperationCount(5);
  std::vector<int> delivered;  // main thread only
  std::atomic<int> peak{0}, running{0};
  for (int i = 0; i < 100; ++i) {
    queue.addOperationWithBlock([&, i] {
      int now = ++running;
      int p = peak.load();
      while (now > p && !peak.compare_exchange_weak(p, now)) {
      }
      --running;
      dispatch_async_main([&, i] { delivered.push_back(i); });
    });
  }
  ASSERT_TRUE(pumpMainUntil([&] { return delivered.size() == 100; }, 30));
  queue.waitUntilAllOperationsAreFinished();
  EXPECT_LE(peak.load(), 5);
  EXPECT_TRUE(NSOperationQueue::allQueuesIdle());
}

TEST(NotificationConcurrency, PostingWhileObserversComeAndGo) {
  auto& center = NSNotificationCenter::defaultCenter();
  constexpr int kPosters = 3, kPosts = 2000;
  std::atomic<int> postersDone{0};
  std::atomic<long> delivered{0};
  auto steady = center.addObserverForName("TestConcurrent", [&](const NSNotification&) { ++delivered; });
  std::vector<std::thread> posters;
  for (int t = 0; t < kPosters; ++t) {
    posters.emplace_back([&] {
      for (int i = 0; i < kPosts; ++i) center.postNotificationName("TestConcurrent", {});
      ++postersDone;
    });
  }
  while (postersDone < kPosters) {
    auto token = center.addObserverForName("TestConcurrent", [](const NSNotification&) {});
    center.removeObserver(token);
  }
  for (auto& p : posters) p.join();
  center.removeObserver(steady);
  // The observer that stayed heard every post, whatever came and went beside it.
  EXPECT_EQ(delivered.load(), long(kPosters) * kPosts);
}

// Once removeObserver returns, the observer is never called again, even while another thread
// is posting; an observer may also remove itself while called.
TEST(NotificationConcurrency, RemovedObserverIsNeverCalledAgain) {
  auto& center = NSNotificationCenter::defaultCenter();
  std::atomic<bool> stop{false};
  std::thread poster([&] {
    while (!stop) center.postNotificationName("TestRemoval", {});
  });
  int lateCalls = 0;
  for (int round = 0; round < 100; ++round) {
    auto removed = std::make_shared<std::atomic<bool>>(false);
    auto late = std::make_shared<std::atomic<int>>(0);
    auto calls = std::make_shared<std::atomic<int>>(0);
    auto token = center.addObserverForName("TestRemoval", [removed, late, calls](const NSNotification&) {
      if (removed->load()) ++*late;
      ++*calls;
      // Still running while the main thread removes it: removal must wait for this call.
      for (int spin = 0; spin < 50; ++spin) std::this_thread::yield();
      if (removed->load()) ++*late;
    });
    while (calls->load() == 0) std::this_thread::yield();
    center.removeObserver(token);
    removed->store(true);
    // The poster goes on; a late call would show up now.
    for (int spin = 0; spin < 200; ++spin) std::this_thread::yield();
    lateCalls += late->load();
  }

  std::atomic<int> selfCalls{0};
  NSNotificationCenter::Token self = 0;
  std::mutex tokenMutex;
  {
    std::lock_guard<std::mutex> lock(tokenMutex);
    self = center.addObserverForName("TestRemoval", [&](const NSNotification&) {
      ++selfCalls;
      std::lock_guard<std::mutex> l(tokenMutex);
      center.removeObserver(self);
    });
  }
  while (selfCalls.load() == 0) std::this_thread::yield();
  stop = true;
  poster.join();
  EXPECT_EQ(lateCalls, 0);
  EXPECT_EQ(selfCalls.load(), 1);
}

}  // namespace
