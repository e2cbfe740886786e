/*
 * Provides one process-wide, replaceable clock behind an atomic pointer, which current() reads
 * without locking. setCurrent swaps the pointer under a mutex and keeps every installed clock
 * alive for good. Any change to the time wakes the main run loop, and the NSDate helpers all read
 * Clock::current().
 */
#include "foundation/Clock.h"

#include <chrono>
#include <mutex>
#include <vector>

#include "foundation/RunLoop.h"

namespace {

class RealClock : public Clock {
 public:
  double now() const override {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
  }
};

struct ClockState {
  RealClock real;
  std::atomic<Clock*> current{&real};
  std::mutex mutex;
  // Every clock ever installed stays alive: a reader on another thread may still hold the
  // reference that current() handed out.
  std::vector<std::shared_ptr<Clock>> retained;
};

ClockState& state() {
  static ClockState* s = new ClockState;  // never destroyed: read until the last thread ends
  return *s;
}

}  // namespace

// The acquire load pairs with the release stores in setCurrent, so a newly installed clock is seen
// fully constructed.
Clock& Clock::current() { return *state().current.load(std::memory_order_acquire); }

void Clock::setCurrent(std::shared_ptr<Clock> clock) {
  ClockState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (!clock) {
    s.current.store(&s.real, std::memory_order_release);
  } else {
    s.retained.push_back(clock);
    s.current.store(clock.get(), std::memory_order_release);
  }
  // The run loop is woken so that waiting timers recompute their due times against the new clock.
  NSRunLoop::wakeUp();
}

void ManualClock::advance(double seconds) {
  double old = now_.load();
  // The compare-exchange retries until no other thread changed the value in between, so concurrent
  // advances all add up.
  while (!now_.compare_exchange_weak(old, old + seconds)) {
  }
  NSRunLoop::wakeUp();
}

void ManualClock::set(double seconds) {
  now_.store(seconds);
  NSRunLoop::wakeUp();
}

NSDate NSDate::now() { return NSDate{Clock::current().now()}; }

NSDate NSDate::dateWithTimeIntervalSinceNow(double seconds) {
  return NSDate{Clock::current().now() + seconds};
}

// The result is positive for a date in the future and negative for one in the past.
double NSDate::timeIntervalSinceNow() const {
  return timeIntervalSince1970 - Clock::current().now();
}
