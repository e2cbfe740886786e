#include "foundation/RunLoop.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/Clock.h"
#include "foundation/NSLog.h"

struct NSTimer::State {
  std::atomic<double> fireDate{0};
  double interval = 0;
  bool repeats = false;
  std::atomic<bool> valid{true};
  NSRunLoopMode mode = NSRunLoopMode::Default;
  std::function<void(NSTimer&)> fire;
};

namespace {

// A condition the run loop cannot be told about (work finishing on another thread) is looked
// at again after this long at the latest.
constexpr auto kMaxWaitSlice = std::chrono::milliseconds(10);

struct QueuedBlock {
  dispatch_block_t block;
  NSRunLoopMode mode;
};

struct MainLoop {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<QueuedBlock> blocks;
  int modalDepth = 0;  // open modal sessions (main thread only, read under the lock)
  std::vector<std::shared_ptr<NSTimer::State>> timers;
  std::uint64_t wakeups = 0;
  std::atomic<bool> hasMainThread{false};
  std::thread::id mainThread;
};

std::atomic<const NSRunLoopDriver*> gDriver{nullptr};

void wakeDriver() {
  if (const NSRunLoopDriver* d = gDriver.load(std::memory_order_acquire)) d->wake();
}

MainLoop& loop() {
  static MainLoop* l = new MainLoop;  // never destroyed: other threads may dispatch during exit
  return *l;
}

bool runsNow(NSRunLoopMode mode, int modalDepth) { return mode == NSRunLoopMode::Common || modalDepth == 0; }

std::shared_ptr<NSTimer::State> schedule(double interval, bool repeats, std::function<void(NSTimer&)> fire,
                                         NSRunLoopMode mode) {
  auto state = std::make_shared<NSTimer::State>();
  state->interval = interval;
  state->repeats = repeats;
  state->mode = mode;
  state->fire = std::move(fire);
  state->fireDate = Clock::current().now() + std::max(0.0, interval);
  MainLoop& l = loop();
  {
    std::lock_guard<std::mutex> lock(l.mutex);
    l.timers.push_back(state);
    ++l.wakeups;
  }
  l.wake.notify_all();
  wakeDriver();
  return state;
}

bool onMainThread() {
  MainLoop& l = loop();
  if (!l.hasMainThread.load(std::memory_order_acquire)) NSRunLoop::setMainThreadToCurrent();
  return std::this_thread::get_id() == l.mainThread;
}

void runGuarded(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    NSLog("*** Uncaught exception on the main run loop: %s", e.what());
  } catch (...) {
    NSLog("*** Uncaught exception on the main run loop");
  }
}

}  // namespace

namespace {

void enqueue(dispatch_block_t block, NSRunLoopMode mode) {
  if (!block) return;
  MainLoop& l = loop();
  {
    std::lock_guard<std::mutex> lock(l.mutex);
    l.blocks.push_back(QueuedBlock{std::move(block), mode});
    ++l.wakeups;
  }
  l.wake.notify_all();
  wakeDriver();
}

}  // namespace

// The main queue is served in every mode, as on the platform.
void dispatch_async_main(dispatch_block_t block) { enqueue(std::move(block), NSRunLoopMode::Common); }

void dispatch_after_main(double seconds, dispatch_block_t block) {
  if (!block) return;
  schedule(seconds, false, [block = std::move(block)](NSTimer&) { block(); }, NSRunLoopMode::Common);
}

void NSRunLoop::performInDefaultMode(dispatch_block_t block) { enqueue(std::move(block), NSRunLoopMode::Default); }

std::shared_ptr<NSTimer> NSTimer::scheduledTimerWithTimeInterval(double interval, bool repeats,
                                                                 std::function<void(NSTimer&)> fire,
                                                                 NSRunLoopMode mode) {
  // A repeating timer needs a positive interval; like the platform, a tiny one is raised.
  if (repeats && !(interval > 0.0001)) interval = 0.0001;
  return std::make_shared<NSTimer>(schedule(interval, repeats, std::move(fire), mode));
}

void NSTimer::invalidate() { state_->valid = false; }
bool NSTimer::isValid() const { return state_->valid; }
double NSTimer::fireDate() const { return state_->fireDate; }
double NSTimer::timeInterval() const { return state_->interval; }
bool NSTimer::repeats() const { return state_->repeats; }

void NSRunLoop::setMainThreadToCurrent() {
  MainLoop& l = loop();
  std::lock_guard<std::mutex> lock(l.mutex);
  if (l.hasMainThread.load(std::memory_order_relaxed)) return;
  l.mainThread = std::this_thread::get_id();
  l.hasMainThread.store(true, std::memory_order_release);
}

bool NSRunLoop::isMainThread() {
  MainLoop& l = loop();
  return l.hasMainThread.load(std::memory_order_acquire) &&
         std::this_thread::get_id() == l.mainThread;
}

int NSRunLoop::runOnce() {
  if (!onMainThread()) return 0;
  MainLoop& l = loop();
  int ran = 0;

  // Blocks dispatched while these run wait for the next turn, so a block that dispatches
  // itself again cannot starve timers. The mode is looked at per block: a block may open a
  // modal session, and then the default-mode blocks behind it wait.
  size_t count;
  {
    std::lock_guard<std::mutex> lock(l.mutex);
    count = l.blocks.size();
  }
  for (size_t i = 0; i < count; ++i) {
    dispatch_block_t block;
    {
      std::lock_guard<std::mutex> lock(l.mutex);
      auto it = std::find_if(l.blocks.begin(), l.blocks.end(),
                             [&](const QueuedBlock& b) { return runsNow(b.mode, l.modalDepth); });
      if (it == l.blocks.end()) break;
      block = std::move(it->block);
      l.blocks.erase(it);
    }
    runGuarded(block);
    ++ran;
  }

  double now = Clock::current().now();
  std::vector<std::shared_ptr<NSTimer::State>> due;
  {
    std::lock_guard<std::mutex> lock(l.mutex);
    std::erase_if(l.timers, [](const auto& t) { return !t->valid.load(); });
    for (const auto& t : l.timers) {
      if (t->fireDate.load() <= now && runsNow(t->mode, l.modalDepth)) due.push_back(t);
    }
  }
  std::stable_sort(due.begin(), due.end(),
                   [](const auto& a, const auto& b) { return a->fireDate.load() < b->fireDate.load(); });
  for (const auto& t : due) {
    if (!t->valid) continue;
    // A timer fired just before may have opened a modal session (and returned once it
    // ended); one that is due behind it waits for its mode.
    if (t->mode == NSRunLoopMode::Default && NSRunLoop::isModal()) continue;
    if (t->repeats) {
      // Fires once however many intervals were missed, then keeps its rhythm.
      double next = t->fireDate.load() + t->interval;
      if (next <= now) next += std::ceil((now - next) / t->interval + 1e-9) * t->interval;
      if (next <= now) next = now + t->interval;
      t->fireDate = next;
    } else {
      t->valid = false;
    }
    NSTimer timer(t);
    runGuarded([&] { t->fire(timer); });
    ++ran;
  }
  if (!due.empty()) {
    std::lock_guard<std::mutex> lock(l.mutex);
    std::erase_if(l.timers, [](const auto& t) { return !t->valid.load(); });
  }
  return ran;
}

bool NSRunLoop::runUntil(const std::function<bool()>& done, double limitSeconds) {
  using Steady = std::chrono::steady_clock;
  auto deadline = Steady::now() + std::chrono::duration_cast<Steady::duration>(
                                      std::chrono::duration<double>(std::max(0.0, limitSeconds)));
  if (!onMainThread()) return done && done();
  if (const NSRunLoopDriver* driver = gDriver.load(std::memory_order_acquire)) {
    // The outer loop runs this one as a source: turn it until done, in short slices so a
    // condition that nobody announces (work ending on another thread) is seen soon.
    for (;;) {
      if (done && done()) return true;
      auto now = Steady::now();
      if (now >= deadline) return false;
      driver->iterate(std::min(std::chrono::duration<double>(deadline - now).count(),
                               std::chrono::duration<double>(kMaxWaitSlice).count()));
    }
  }
  MainLoop& l = loop();
  for (;;) {
    if (done && done()) return true;
    std::uint64_t seen;
    {
      std::lock_guard<std::mutex> lock(l.mutex);
      seen = l.wakeups;
    }
    int ran = runOnce();
    if (done && done()) return true;
    auto now = Steady::now();
    if (now >= deadline) return false;
    if (ran > 0) continue;

    auto wait = std::min<Steady::duration>(deadline - now, kMaxWaitSlice);
    double untilTimer = secondsUntilNextTimer();
    if (untilTimer >= 0) {
      wait = std::min<Steady::duration>(
          wait, std::chrono::duration_cast<Steady::duration>(std::chrono::duration<double>(untilTimer)));
    }
    std::unique_lock<std::mutex> lock(l.mutex);
    l.wake.wait_for(lock, wait, [&] { return l.wakeups != seen; });
  }
}

bool NSRunLoop::hasPendingBlocks() {
  MainLoop& l = loop();
  std::lock_guard<std::mutex> lock(l.mutex);
  return std::any_of(l.blocks.begin(), l.blocks.end(),
                     [&](const QueuedBlock& b) { return runsNow(b.mode, l.modalDepth); });
}

bool NSRunLoop::isModal() {
  MainLoop& l = loop();
  std::lock_guard<std::mutex> lock(l.mutex);
  return l.modalDepth > 0;
}

NSModalSession::NSModalSession() {
  MainLoop& l = loop();
  std::lock_guard<std::mutex> lock(l.mutex);
  ++l.modalDepth;
}

NSModalSession::~NSModalSession() {
  MainLoop& l = loop();
  {
    std::lock_guard<std::mutex> lock(l.mutex);
    --l.modalDepth;
    ++l.wakeups;
  }
  // What waited for the default mode may run now.
  l.wake.notify_all();
  wakeDriver();
}

double NSRunLoop::secondsUntilNextTimer() {
  MainLoop& l = loop();
  double now = Clock::current().now();
  double best = -1;
  std::lock_guard<std::mutex> lock(l.mutex);
  for (const auto& t : l.timers) {
    if (!t->valid || !runsNow(t->mode, l.modalDepth)) continue;
    double left = std::max(0.0, t->fireDate.load() - now);
    if (best < 0 || left < best) best = left;
  }
  return best;
}

void NSRunLoop::wakeUp() {
  MainLoop& l = loop();
  {
    std::lock_guard<std::mutex> lock(l.mutex);
    ++l.wakeups;
  }
  l.wake.notify_all();
  wakeDriver();
}

void NSRunLoop::setDriver(const NSRunLoopDriver* driver) { gDriver.store(driver, std::memory_order_release); }
