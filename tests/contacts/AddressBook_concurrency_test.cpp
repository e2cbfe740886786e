// Five searching threads while the files change under them and photos are loaded.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "TestEnvironment.h"
#include "contacts/ABAddressBook.h"

namespace {

namespace fs = std::filesystem;

// Builds a vCard 3.0 text with CRLF line endings, putting `name` in the first N component and
// `email` in EMAIL; every card carries the same PHOTO payload, which CountingClient compares
// against "hello".
std::string card(const std::string& name, const std::string& email) {
  return "BEGIN:VCARD\r\nVERSION:3.0\r\nN:" + name + ";;;;\r\nEMAIL:" + email +
         "\r\nPHOTO;ENCODING=b:aGVsbG8=\r\nEND:VCARD\r\n";
}

// Counts photo deliveries under `mutex`; `good` counts only those whose data converts to the text
// "hello". It notifies after the scope has released the lock, so the waiting test thread can take
// the lock at once.
struct CountingClient : ABImageClient {
  void consumeImageData(std::optional<NSData> data, std::int64_t) override {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (data && NSStringFromData(*data) == "hello") ++good;
      ++count;
    }
    changed.notify_all();
  }
  std::mutex mutex;
  std::condition_variable changed;
  int count = 0, good = 0;
};

TEST(AddressBookConcurrencyTest, SearchesStayConsistentWhileFilesChange) {
  ScopedTempHome home;
  auto& book = ABAddressBook::sharedAddressBook();
  book.setRescanInterval(0);
  const fs::path dir = fs::path(home.path()) / ".local/share/contacts";
  fs::create_directories(dir);
  std::ofstream(dir / "stable.vcf") << card("Stable", "Stable@Example.com");

  constexpr int kWrites = 40;
  std::atomic<bool> writing{true};
  std::atomic<int> inconsistent{0};
  auto client = std::make_shared<CountingClient>();
  std::atomic<int> loads{0};

  std::vector<std::thread> searchers;
  for (int t = 0; t < 5; ++t) {
    searchers.emplace_back([&, t] {
      // Each searcher runs at least 200 searches and keeps going while the writer is busy. The cap
      // at 100000 stops it if `writing` never turns false.
      for (int i = 0; i < 200 || writing; ++i) {
        auto found = book.recordsMatchingSearchElement(ABPerson::searchElementForProperty(
            kABEmailProperty, std::nullopt, std::nullopt, "stable@example.com", kABEqualCaseInsensitive));
        // The stored address is mixed case and the query is lower case, so a match depends on
        // kABEqualCaseInsensitive. Any other result while files appear counts as inconsistent.
        if (found.size() != 1 || found[0]->lastName() != "Stable") ++inconsistent;
        else if (i % 50 == t) {
          found[0]->beginLoadingImageDataForClient(client);
          ++loads;
        }
        if (i > 100000) break;  // bound even if the writer stalls
      }
    });
  }
  for (int i = 0; i < kWrites; ++i) std::ofstream(dir / ("n" + std::to_string(i) + ".vcf")) << card("N", "n" + std::to_string(i) + "@example.com");
  writing = false;
  for (auto& s : searchers) s.join();

  EXPECT_EQ(inconsistent, 0);
  for (int i = 0; i < kWrites; ++i) {
    auto found = book.recordsMatchingSearchElement(ABPerson::searchElementForProperty(
        kABEmailProperty, std::nullopt, std::nullopt, "n" + std::to_string(i) + "@example.com", kABEqualCaseInsensitive));
    EXPECT_EQ(found.size(), 1u) << i;
  }
  std::unique_lock<std::mutex> lock(client->mutex);
  // The predicate is checked while holding the client's mutex. It gives up after 10 seconds if
  // fewer deliveries than started loads ever arrive.
  EXPECT_TRUE(client->changed.wait_for(lock, std::chrono::seconds(10), [&] { return client->count == loads.load(); }));
  EXPECT_GT(client->good, 0);
  EXPECT_EQ(client->good, client->count);
  lock.unlock();
  book.setRescanInterval(2.0);
}

}  // namespace
