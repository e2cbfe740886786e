// The host's "settled" state counts the contacts database's callback thread while it still
// has a photo to deliver.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "TestEnvironment.h"
#include "contacts/ABAddressBook.h"
#include "foundation/NSOperationQueue.h"
#include "foundation/RunLoop.h"

namespace {

// Holds the callback thread inside the delivery until released, as a large photo's decode does.
struct SlowClient : ABImageClient {
  std::mutex lock;
  std::condition_variable changed;
  bool inside = false;
  bool released = false;
  void consumeImageData(std::optional<NSData>, std::int64_t) override {
    std::unique_lock<std::mutex> g(lock);
    inside = true;
    changed.notify_all();
    changed.wait(g, [&] { return released; });
  }
};

TEST(ContactsDelivery, APendingPhotoDeliveryKeepsTheProcessBusy) {
  NSRunLoop::setMainThreadToCurrent();
  ASSERT_TRUE(pumpMainUntil([] { return NSOperationQueue::allQueuesIdle(); }));
  auto client = std::make_shared<SlowClient>();
  ABPerson().beginLoadingImageDataForClient(client);
  EXPECT_FALSE(NSOperationQueue::allQueuesIdle());  // queued for the callback thread
  {
    std::unique_lock<std::mutex> g(client->lock);
    ASSERT_TRUE(client->changed.wait_for(g, std::chrono::seconds(10), [&] { return client->inside; }));
  }
  EXPECT_FALSE(NSOperationQueue::allQueuesIdle());  // being delivered
  {
    std::lock_guard<std::mutex> g(client->lock);
    client->released = true;
  }
  client->changed.notify_all();
  EXPECT_TRUE(pumpMainUntil([] { return NSOperationQueue::allQueuesIdle(); }));
}

}  // namespace
