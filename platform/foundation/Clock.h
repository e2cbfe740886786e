#pragma once
// The one clock that timers, dates and the disk cache read. Tests install a ManualClock and
// move time forward by hand; nothing sleeps to wait for time to pass.
#include <atomic>
#include <memory>

// Seconds since 1970-01-01 00:00:00 UTC.
struct NSDate {
  double timeIntervalSince1970 = 0;
  static NSDate now();
  static NSDate dateWithTimeIntervalSinceNow(double seconds);
  double timeIntervalSinceNow() const;
  auto operator<=>(const NSDate&) const = default;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual double now() const = 0;  // seconds since 1970
  // The clock in use (a real clock unless a test replaced it).
  static Clock& current();
  // Replaces the clock for the whole process; nullptr restores the real clock.
  static void setCurrent(std::shared_ptr<Clock> clock);
};

class ManualClock : public Clock {
 public:
  explicit ManualClock(double start = 1.8e9) : now_(start) {}
  double now() const override { return now_.load(); }
  // Moving the clock wakes a waiting main run loop so due timers fire promptly.
  void advance(double seconds);
  void set(double seconds);

 private:
  std::atomic<double> now_;
};
