#pragma once
// The main run loop: blocks dispatched to the main queue (run in order on the main thread)
// and timers (fired when the clock of Clock.h passes their date).
//
// Modes, as the platform has them: while a modal alert, sheet or panel waits for the user
// (an NSModalSession is open), only the modal mode runs. Main-queue blocks run in every mode
// (pictures keep arriving behind a dialog); scheduled timers and blocks performed in the
// default mode wait until the dialog is answered, so dialogs opened by timers come one at a
// time, in the order of their timers.
#include <functional>
#include <memory>

using dispatch_block_t = std::function<void()>;

enum class NSRunLoopMode {
  Default,  // waits while a modal session is open
  Common,   // runs in every mode, the modal one too
};

// Runs the block later on the main thread; blocks run in the order they were dispatched.
void dispatch_async_main(dispatch_block_t block);
// Runs the block on the main thread once `seconds` have passed on the clock.
void dispatch_after_main(double seconds, dispatch_block_t block);

class NSTimer {
 public:
  // Schedules a timer on the main run loop. A repeating timer fires every `interval` seconds.
  // Scheduled in the default mode unless told otherwise.
  static std::shared_ptr<NSTimer> scheduledTimerWithTimeInterval(double interval, bool repeats,
                                                                  std::function<void(NSTimer&)> fire,
                                                                  NSRunLoopMode mode = NSRunLoopMode::Default);
  void invalidate();
  bool isValid() const;
  double fireDate() const;  // seconds since 1970 on the clock
  double timeInterval() const;
  bool repeats() const;

  struct State;
  explicit NSTimer(std::shared_ptr<State> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<State> state_;
};

// An outer event loop (a window toolkit's) that runs this run loop as one of its sources.
// `wake` may be called from any thread when work arrives; `iterate` runs one turn of the
// outer loop on the main thread, waiting at most `maxWaitSeconds` for something to do.
struct NSRunLoopDriver {
  void (*wake)();
  void (*iterate)(double maxWaitSeconds);
};

class NSRunLoop {
 public:
  // The thread that calls this becomes the main thread (the first caller wins; later calls
  // from another thread are ignored). Hosts and tests call it once at start.
  static void setMainThreadToCurrent();
  static bool isMainThread();

  // Runs due main-queue blocks and due timers once; answers how many ran. Main thread only.
  static int runOnce();
  // Runs the main run loop until `done` answers true or `limitSeconds` of real time pass,
  // waiting for new work without spinning. Answers whether `done` held. Main thread only.
  static bool runUntil(const std::function<bool()>& done, double limitSeconds);
  // True while blocks that may run in the current mode wait (timers not counted).
  static bool hasPendingBlocks();
  // Seconds until the next timer of the current mode fires on the clock, or a negative value
  // when none is scheduled.
  static double secondsUntilNextTimer();
  // Runs the block on the main thread in the default mode: after any open modal session ends.
  static void performInDefaultMode(dispatch_block_t block);
  // True while a modal session is open (only the modal mode runs).
  static bool isModal();
  // Wakes a waiting runUntil (used when the manual clock moves).
  static void wakeUp();
  // From now on runUntil turns the outer loop instead of waiting by itself, so windows stay
  // alive while anyone waits for the main run loop. Null goes back to waiting alone.
  static void setDriver(const NSRunLoopDriver* driver);
};

// A modal alert, panel or sheet waiting for the user: while one lives, the run loop runs in
// the modal mode. Sessions nest. Main thread only.
class NSModalSession {
 public:
  NSModalSession();
  ~NSModalSession();
  NSModalSession(const NSModalSession&) = delete;
  NSModalSession& operator=(const NSModalSession&) = delete;
};
