/*
 * Tests the main-thread run loop: blocks queued with dispatch_async_main, runUntil with its time
 * limit, timers from dispatch_after_main and NSTimer, run loop modes during a modal session, and
 * exceptions thrown by blocks. Each test first makes its own thread the main thread. Timer tests
 * use a ScopedManualClock and move time with advance, then let runOnce or pumpMainUntil fire
 * whatever is due.
 */
#include "foundation/RunLoop.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "TestEnvironment.h"

namespace {

TEST(RunLoop, MainQueueBlocksRunInOrder) {
  NSRunLoop::setMainThreadToCurrent();
  std::vector<int> order;
  for (int i = 0; i < 5; ++i) {
    dispatch_async_main([&, i] {
      order.push_back(i);
      // A block dispatched from a block runs after those already waiting.
      if (i == 0) dispatch_async_main([&] { order.push_back(100); });
    });
  }
  EXPECT_TRUE(NSRunLoop::hasPendingBlocks());
  ASSERT_TRUE(pumpMainUntil([&] { return order.size() == 6; }));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 100}));
  EXPECT_FALSE(NSRunLoop::hasPendingBlocks());
  // isMainThread is true on the thread set above and false on a newly started thread.
  EXPECT_TRUE(NSRunLoop::isMainThread());
  bool otherIsMain = true;
  std::thread([&] { otherIsMain = NSRunLoop::isMainThread(); }).join();
  EXPECT_FALSE(otherIsMain);
}

TEST(RunLoop, RunUntilGivesUpAfterItsLimitAndWakesForDispatchedWork) {
  NSRunLoop::setMainThreadToCurrent();
  auto start = std::chrono::steady_clock::now();
  // With a predicate that never holds, runUntil returns false after at least its 0.05-second
  // limit, measured on the steady clock.
  EXPECT_FALSE(NSRunLoop::runUntil([] { return false; }, 0.05));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));

  // Work dispatched from another thread ends the wait long before the limit.
  bool ran = false;
  std::thread worker([&] { dispatch_async_main([&] { ran = true; }); });
  start = std::chrono::steady_clock::now();
  // The worker's dispatch wakes the waiting loop, so runUntil returns true well within its
  // 30-second limit.
  EXPECT_TRUE(NSRunLoop::runUntil([&] { return ran; }, 30));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  worker.join();
}

TEST(RunLoop, DispatchAfterWaitsForTheClock) {
  ScopedManualClock clock;
  NSRunLoop::setMainThreadToCurrent();
  std::vector<std::string> fired;
  dispatch_after_main(5.0, [&] { fired.push_back("late"); });
  dispatch_after_main(2.5, [&] { fired.push_back("early"); });
  // The nearer of the two timers sets the wait.
  EXPECT_DOUBLE_EQ(NSRunLoop::secondsUntilNextTimer(), 2.5);

  NSRunLoop::runOnce();
  clock.advance(2.4);
  NSRunLoop::runOnce();
  EXPECT_TRUE(fired.empty());

  // At 2.4 seconds nothing is due. At exactly 2.5 the early block fires, so reaching the due time
  // is enough.
  clock.advance(0.1);
  NSRunLoop::runOnce();
  EXPECT_EQ(fired, std::vector<std::string>{"early"});

  // Both due at once: they fire in date order.
  clock.advance(100);
  ASSERT_TRUE(pumpMainUntil([&] { return fired.size() == 2; }));
  EXPECT_EQ(fired, (std::vector<std::string>{"early", "late"}));
  // With no timer left, the reported wait is negative.
  EXPECT_LT(NSRunLoop::secondsUntilNextTimer(), 0);
}

TEST(RunLoop, OneShotTimerFiresOnceAndEnds) {
  ScopedManualClock clock;
  NSRunLoop::setMainThreadToCurrent();
  int count = 0;
  auto timer = NSTimer::scheduledTimerWithTimeInterval(2.5, false, [&](NSTimer& t) {
    ++count;
    EXPECT_FALSE(t.repeats());
  });
  // The fire date is the clock's time at scheduling plus the interval.
  EXPECT_DOUBLE_EQ(timer->fireDate(), clock.now() + 2.5);
  EXPECT_TRUE(timer->isValid());
  clock.advance(2.5);
  ASSERT_TRUE(pumpMainUntil([&] { return count == 1; }));
  // After its one firing the timer is invalid, and no amount of further time fires it again.
  EXPECT_FALSE(timer->isValid());
  clock.advance(10);
  NSRunLoop::runOnce();
  EXPECT_EQ(count, 1);
}

TEST(RunLoop, RepeatingDailyTimerKeepsItsRhythmUntilInvalidated) {
  ScopedManualClock clock;
  NSRunLoop::setMainThreadToCurrent();
  const double start = clock.now();
  std::vector<double> firedAt;
  auto timer = NSTimer::scheduledTimerWithTimeInterval(86400, true, [&](NSTimer&) {
    firedAt.push_back(clock.now() - start);
  });
  for (int day = 1; day <= 3; ++day) {
    clock.advance(86400);
    ASSERT_TRUE(pumpMainUntil([&] { return firedAt.size() == static_cast<size_t>(day); }));
    // Each firing moves the fire date on by exactly one interval: after day 1 it is start plus 2
    // days.
    EXPECT_DOUBLE_EQ(timer->fireDate(), start + 86400.0 * (day + 1));
  }
  // Days missed in one jump fire once, and the next date stays on the daily grid.
  clock.advance(86400 * 3 + 100);
  ASSERT_TRUE(pumpMainUntil([&] { return firedAt.size() == 4; }));
  NSRunLoop::runOnce();
  EXPECT_EQ(firedAt.size(), 4u);
  // The clock now stands at start plus 6 days and 100 seconds. The single firing set the next date
  // to start plus 7 days, the first grid point ahead, rather than now plus one day.
  EXPECT_DOUBLE_EQ(timer->fireDate(), start + 86400.0 * 7);

  // After invalidate, two more days pass without a firing.
  timer->invalidate();
  clock.advance(86400 * 2);
  NSRunLoop::runOnce();
  EXPECT_EQ(firedAt.size(), 4u);
  EXPECT_FALSE(timer->isValid());
}

TEST(RunLoop, TimerCanInvalidateItselfAndOthers) {
  ScopedManualClock clock;
  NSRunLoop::setMainThreadToCurrent();
  int a = 0, b = 0;
  std::shared_ptr<NSTimer> second;
  auto first = NSTimer::scheduledTimerWithTimeInterval(1, true, [&](NSTimer& self) {
    ++a;
    self.invalidate();
    second->invalidate();
  });
  second = NSTimer::scheduledTimerWithTimeInterval(2, true, [&](NSTimer&) { ++b; });
  // At 5 seconds both timers are due. First fires before second because its date is earlier, and
  // it invalidates both, so second never runs even after another runOnce.
  clock.advance(5);
  NSRunLoop::runOnce();
  NSRunLoop::runOnce();
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 0);
  EXPECT_FALSE(first->isValid());
}

// A dialog opened by a timer waits for the user in a nested loop: meanwhile only the modal
// mode runs, so the next dialog's timer and default-mode work wait for the answer, while the
// main queue (pictures arriving) keeps running.
TEST(RunLoop, WhileAModalSessionWaitsOnlyTheModalModeRuns) {
  ScopedManualClock clock;
  NSRunLoop::setMainThreadToCurrent();
  std::vector<std::string> events;
  NSTimer::scheduledTimerWithTimeInterval(2.5, false, [&](NSTimer&) {
    events.push_back("welcome opens");
    // isModal holds while this session object lives, and the session ends when the timer block
    // returns.
    NSModalSession session;
    EXPECT_TRUE(NSRunLoop::isModal());
    NSRunLoop::performInDefaultMode([&] { events.push_back("default block"); });
    dispatch_async_main([&] { events.push_back("main queue"); });
    // Scheduled in the Common mode, this timer can fire inside the modal session, unlike the
    // timers below that are scheduled without a mode.
    NSTimer::scheduledTimerWithTimeInterval(0.1, false, [&](NSTimer&) { events.push_back("modal timer"); },
                                            NSRunLoopMode::Common);
    // Only the modal mode's timer is waited for, not the next dialog's at 5 s.
    EXPECT_NEAR(NSRunLoop::secondsUntilNextTimer(), 0.1, 1e-6);
    clock.advance(5);  // the user takes a while; the second dialog's time passes
    // The clock now reads 7.5 seconds. These passes run the main queue block and the modal timer,
    // while the default-mode block and the timers due at 5 and 6 seconds wait.
    for (int i = 0; i < 3; ++i) NSRunLoop::runOnce();
    events.push_back("welcome answered");
  });
  NSTimer::scheduledTimerWithTimeInterval(5, false, [&](NSTimer&) { events.push_back("manager alert"); });
  NSTimer::scheduledTimerWithTimeInterval(6, false, [&](NSTimer&) { events.push_back("newsletter"); });
  clock.advance(2.5);
  NSRunLoop::runOnce();
  EXPECT_FALSE(NSRunLoop::isModal());
  // Once the session has ended, the waiting default-mode block runs first, then the two due timers
  // in date order.
  ASSERT_TRUE(pumpMainUntil([&] { return events.size() == 7; }));
  EXPECT_EQ(events, (std::vector<std::string>{"welcome opens", "main queue", "modal timer", "welcome answered",
                                              "default block", "manager alert", "newsletter"}));
}

TEST(RunLoop, AThrowingBlockDoesNotStopTheLoop) {
  NSRunLoop::setMainThreadToCurrent();
  LogCapture log;
  bool after = false;
  dispatch_async_main([] { throw std::runtime_error("boom"); });
  dispatch_async_main([&] { after = true; });
  ASSERT_TRUE(pumpMainUntil([&] { return after; }));
  // The exception is logged once with its message, and the next queued block still runs.
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_NE(log.lines()[0].find("boom"), std::string::npos);
}

}  // namespace
