// The host's picture cache and list drawing while pictures change on other threads, as they
// do when the plug-in answers from its queues.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "HostClasses.h"
#include "Mailbox.h"
#include "MessageList.h"
#include "TestEnvironment.h"
#include "foundation/RunLoop.h"
#include "host/MRVHostInterface.h"

using namespace mailhost;

namespace {

NSImageRef picture() {
  return imageWithPixels(4, 4, std::vector<std::uint32_t>(16, NSPremultipliedPixel(1, 2, 3, 255)));
}

TEST(HostConcurrency, LookupsAndCacheStoresFromManyThreads) {
  AddressManager manager;
  std::vector<NSImageRef> pictures;
  for (int i = 0; i < 8; ++i) pictures.push_back(picture());
  const std::vector<std::string> addresses = {"a@example.com", "b@example.com", "c@example.com"};

  std::atomic<bool> foreign{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        const std::string& address = addresses[(i + t) % addresses.size()];
        if (i % 5 == 0) {
          msgSend<MRVHost::CacheImage>(&manager, MRVHost::selCacheImage(), pictures[(i * 7 + t) % pictures.size()],
                                       address);
        } else {
          std::uint64_t state = 0;
          NSImageRef seen = msgSend<MRVHost::ImageForMailAddressFull>(
              &manager, MRVHost::selImageForMailAddressFull(), address, std::string(), std::uint64_t{48}, false, &state);
          if (seen && std::find(pictures.begin(), pictures.end(), seen) == pictures.end()) foreign = true;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(foreign) << "a lookup answered a picture nobody stored";
  for (const auto& a : addresses) EXPECT_NE(manager.cachedImage(a), nullptr);
}

// Drawings of one row can finish out of order on the pool; the row ends up showing the answer
// of the latest request, never an older one that happened to finish last.
TEST(HostConcurrency, RowShowsTheLatestAnswerWhileThePictureChanges) {
  NSRunLoop::setMainThreadToCurrent();
  AddressManager manager;
  std::vector<MailMessage> rows(6, MailMessage{"a@example.com", "", ""});
  MessageList list(rows, &manager, 4);

  std::vector<NSImageRef> pictures;
  for (int i = 0; i < 50; ++i) pictures.push_back(picture());
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (const auto& p : pictures) manager.setCachedImage(p, "a@example.com");
    done = true;
  });
  while (!done) {
    list.redrawAddress("a@example.com");
    NSRunLoop::runOnce();
  }
  writer.join();
  list.redrawAddress("a@example.com");
  ASSERT_TRUE(pumpMainUntil([&] { return !list.isDrawing(); }, 20));
  for (const auto& row : list.rows()) EXPECT_EQ(row.picture, pictures.back());
}

}  // namespace
