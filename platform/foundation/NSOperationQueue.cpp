/*
 * Runs queued blocks on detached worker threads that share one Impl with the queue through
 * shared_ptr, so a worker can keep using the state after the queue object is gone.
 * addOperationWithBlock appends under the mutex and starts a thread only while there are fewer
 * workers than the width and more queued blocks than idle workers. Each worker takes blocks from
 * the front until the queue is empty or the width is reached, then ends. A process-wide counter
 * covers queued and running blocks plus live busy tokens, and allQueuesIdle reads it.
 */
#include "foundation/NSOperationQueue.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "foundation/NSLog.h"
#include "foundation/RunLoop.h"

namespace {

// Operations queued or running in every queue of the process.
std::atomic<std::int64_t>& busyOperations() {
  // Made on the heap and never destroyed, so a worker or token that finishes while statics are
  // being torn down still finds a live counter.
  static std::atomic<std::int64_t>* n = new std::atomic<std::int64_t>(0);
  return *n;
}

int defaultWidth() {
  // hardware_concurrency may answer 0, which gives the floor of 4; 6 hardware threads give a width
  // of 12.
  unsigned hw = std::thread::hardware_concurrency();
  return static_cast<int>(std::max(4u, hw * 2));
}

}  // namespace

struct NSOperationQueue::Impl : std::enable_shared_from_this<NSOperationQueue::Impl> {
  mutable std::mutex mutex;
  std::condition_variable changed;
  std::string name;
  int maxConcurrent = -1;  // the platform's default: the system decides
  std::deque<std::function<void()>> pending;
  int running = 0;  // operations being run
  int workers = 0;  // threads alive

  // Zero or any negative count falls back to defaultWidth.
  int width() const { return maxConcurrent > 0 ? maxConcurrent : defaultWidth(); }

  // Called with the mutex held: starts workers while there is work and room for it.
  void startWorkers(std::unique_lock<std::mutex>&) {
    // workers - running is the number of idle workers. Example: width 4, 2 workers, 1 running, 3
    // pending: 1 < 3 starts a third worker, 2 < 3 starts a fourth, then the width stops it.
    while (workers < width() && static_cast<size_t>(workers - running) < pending.size()) {
      ++workers;
      // The thread holds its own reference to Impl, so the mutex and deque outlive the queue while
      // it finishes.
      std::thread([self = shared_from_this()] { self->work(); }).detach();
    }
  }

  void work() {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      // Also stops when running reaches the width, as after a lowered maximum; the thread then
      // ends instead of waiting.
      if (pending.empty() || running >= width()) break;
      auto block = std::move(pending.front());
      pending.pop_front();
      ++running;
      // Unlocked while the block runs, so other workers and adders are not held up.
      lock.unlock();
      // An exception is logged and the worker goes on to the next block.
      try {
        block();
      } catch (const std::exception& e) {
        NSLog("*** Uncaught exception in an operation of queue %s: %s", name.c_str(), e.what());
      } catch (...) {
        NSLog("*** Uncaught exception in an operation of queue %s", name.c_str());
      }
      block = nullptr;  // whatever the block holds is released before it counts as finished
      lock.lock();
      --running;
      busyOperations().fetch_sub(1);
      changed.notify_all();
      // Whoever waits on the main run loop for this work learns of it at once.
      NSRunLoop::wakeUp();
    }
    // Waiters are woken once more when a worker ends.
    --workers;
    changed.notify_all();
  }
};

NSOperationQueue::NSOperationQueue() : impl_(std::make_shared<Impl>()) {}

NSOperationQueue::~NSOperationQueue() {
  std::unique_lock<std::mutex> lock(impl_->mutex);
  // Dropped blocks were counted as busy when added, so they are subtracted here; only blocks
  // already running are waited for.
  busyOperations().fetch_sub(static_cast<std::int64_t>(impl_->pending.size()));
  impl_->pending.clear();
  impl_->changed.wait(lock, [&] { return impl_->running == 0; });
}

void NSOperationQueue::setName(std::string name) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->name = std::move(name);
}

std::string NSOperationQueue::name() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->name;
}

void NSOperationQueue::setMaxConcurrentOperationCount(int count) {
  std::unique_lock<std::mutex> lock(impl_->mutex);
  impl_->maxConcurrent = count;
  // Raising the count starts workers at once; lowering it stops no running block and only keeps
  // workers from taking more.
  impl_->startWorkers(lock);
}

int NSOperationQueue::maxConcurrentOperationCount() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->maxConcurrent;
}

void NSOperationQueue::addOperationWithBlock(std::function<void()> block) {
  // An empty function is ignored and never counted.
  if (!block) return;
  std::unique_lock<std::mutex> lock(impl_->mutex);
  busyOperations().fetch_add(1);
  impl_->pending.push_back(std::move(block));
  impl_->startWorkers(lock);
}

void NSOperationQueue::waitUntilAllOperationsAreFinished() {
  std::unique_lock<std::mutex> lock(impl_->mutex);
  impl_->changed.wait(lock, [&] { return impl_->pending.empty() && impl_->running == 0; });
}

std::size_t NSOperationQueue::operationCount() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->pending.size() + static_cast<size_t>(impl_->running);
}

bool NSOperationQueue::allQueuesIdle() { return busyOperations().load() == 0; }

std::shared_ptr<void> NSOperationQueue::busyToken() {
  busyOperations().fetch_add(1);
  // The token owns no pointer; its deleter alone matters, running once when the last copy is
  // released.
  return std::shared_ptr<void>(static_cast<void*>(nullptr), [](void*) {
    busyOperations().fetch_sub(1);
    NSRunLoop::wakeUp();
  });
}
