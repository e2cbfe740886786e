/*
 * Tests NSOperationQueue: its concurrency limit, first-in first-out start order, operations that
 * add operations, destruction, and exceptions thrown from blocks. The Gate helper parks operations
 * inside their block, so a test can count how many run at once and then release them together.
 * NSOperationQueue::allQueuesIdle reports across every queue.
 */
#include "foundation/NSOperationQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "TestEnvironment.h"

namespace {

// Holds operations inside their block until released, so a test can see how many run at once.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
  int inside = 0;
  int peak = 0;

  // enter notifies before blocking, so waitForInside sees the new count. peak keeps the largest
  // number inside at any one time.
  void enter() {
    std::unique_lock<std::mutex> lock(mutex);
    ++inside;
    peak = std::max(peak, inside);
    changed.notify_all();
    changed.wait(lock, [&] { return open; });
    --inside;
  }
  void waitForInside(int n) {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return inside >= n; });
  }
  // The gate stays open once released, so operations that arrive later pass straight through.
  void release() {
    std::lock_guard<std::mutex> lock(mutex);
    open = true;
    changed.notify_all();
  }
};

TEST(OperationQueue, RunsAtMostMaxConcurrentOperationsAtOnce) {
  for (int width : {1, 3, 5}) {
    SCOPED_TRACE(width);
    NSOperationQueue queue;
    queue.setName("test.width");
    queue.setMaxConcurrentOperationCount(width);
    EXPECT_EQ(queue.name(), "test.width");
    EXPECT_EQ(queue.maxConcurrentOperationCount(), width);
    Gate gate;
    std::atomic<int> done{0};
    // For width 3, twelve blocks are added and three enter the gate and block. All twelve are then
    // still counted, and peak must come out at exactly 3.
    const int total = width * 4;
    for (int i = 0; i < total; ++i) {
      queue.addOperationWithBlock([&] {
        gate.enter();
        ++done;
      });
    }
    gate.waitForInside(width);
    EXPECT_EQ(queue.operationCount(), static_cast<size_t>(total));
    EXPECT_FALSE(NSOperationQueue::allQueuesIdle());
    gate.release();
    queue.waitUntilAllOperationsAreFinished();
    EXPECT_EQ(done.load(), total);
    EXPECT_EQ(gate.peak, width);
    EXPECT_EQ(queue.operationCount(), 0u);
  }
  EXPECT_TRUE(NSOperationQueue::allQueuesIdle());
}

TEST(OperationQueue, StartsOperationsInTheOrderTheyWereAdded) {
  NSOperationQueue queue;
  // With one operation at a time, start order equals finish order and can be recorded.
  queue.setMaxConcurrentOperationCount(1);
  std::mutex mutex;
  std::vector<int> order;
  for (int i = 0; i < 50; ++i) {
    queue.addOperationWithBlock([&, i] {
      std::lock_guard<std::mutex> lock(mutex);
      order.push_back(i);
    });
  }
  queue.waitUntilAllOperationsAreFinished();
  ASSERT_EQ(order.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], i);
}

TEST(OperationQueue, OperationsMayAddOperationsAndWakeTheMainLoop) {
  NSOperationQueue queue;
  queue.setMaxConcurrentOperationCount(2);
  std::atomic<int> count{0};
  queue.addOperationWithBlock([&] {
    ++count;
    queue.addOperationWithBlock([&] { ++count; });
  });
  // A waiter on the main run loop sees the work finish without anything dispatched to it.
  EXPECT_TRUE(pumpMainUntil([&] { return count == 2 && queue.operationCount() == 0; }));
  queue.waitUntilAllOperationsAreFinished();
  EXPECT_EQ(count.load(), 2);
}

TEST(OperationQueue, DestructionWaitsForRunningAndDropsQueued) {
  Gate gate;
  std::atomic<int> ran{0};
  auto queue = std::make_unique<NSOperationQueue>();
  queue->setMaxConcurrentOperationCount(1);
  queue->addOperationWithBlock([&] {
    gate.enter();
    ++ran;
  });
  {
    // The running operation is let go only once every queued block has been dropped.
    std::shared_ptr<void> queuedAlive(nullptr, [&](void*) { gate.release(); });
    for (int i = 0; i < 5; ++i) queue->addOperationWithBlock([&, queuedAlive] { ++ran; });
  }
  // Waiting until the first operation is inside means the queue is destroyed while that operation
  // runs.
  gate.waitForInside(1);
  // If destruction waited before dropping the queued blocks, the gate would never open.
  queue.reset();
  EXPECT_EQ(ran.load(), 1);
  EXPECT_TRUE(NSOperationQueue::allQueuesIdle());
}

TEST(OperationQueue, AThrowingOperationIsLoggedAndTheQueueGoesOn) {
  LogCapture log;
  NSOperationQueue queue;
  queue.setName("test.throw");
  queue.setMaxConcurrentOperationCount(1);
  std::atomic<bool> after{false};
  queue.addOperationWithBlock([] { throw std::runtime_error("bad op"); });
  queue.addOperationWithBlock([&] { after = true; });
  queue.waitUntilAllOperationsAreFinished();
  EXPECT_TRUE(after);
  // The exception is logged once with its message, and the next block still runs.
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_NE(log.lines()[0].find("bad op"), std::string::npos);
}

}  // namespace
