#pragma once
// Operation queues: blocks run on worker threads, at most maxConcurrentOperationCount at once,
// in the order they were added. Idle workers end; a queue can be waited on until empty.
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

class NSOperationQueue {
 public:
  NSOperationQueue();
  ~NSOperationQueue();  // waits for running operations; queued ones are dropped
  NSOperationQueue(const NSOperationQueue&) = delete;
  NSOperationQueue& operator=(const NSOperationQueue&) = delete;

  void setName(std::string name);
  std::string name() const;
  void setMaxConcurrentOperationCount(int count);
  int maxConcurrentOperationCount() const;

  void addOperationWithBlock(std::function<void()> block);
  void waitUntilAllOperationsAreFinished();
  std::size_t operationCount() const;  // queued plus running

  // True when every queue of the process is idle and no outside worker holds a busy token
  // (used for the host's "settled" state).
  static bool allQueuesIdle();
  // Work outside every queue that can still deliver into the process (the contacts database's
  // callback thread, an asynchronous URL load) counts as busy while its token lives.
  static std::shared_ptr<void> busyToken();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};
