// Sources under concurrent use: host threads starting lookups while photos and pictures arrive.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "SourceTestSupport.h"
#include "contacts/ABAddressBook.h"
#include "sources/MRVAddressbookLoader.h"
#include "util/NSData+VLAdditions.h"

using namespace sourcetest;

namespace {

// Adds nothing to SourceFixture; the tests use its home_, server_ and recorder_ members and the
// fixture's run-loop helpers.
class SourcesConcurrencyTest : public SourceFixture {};

// The contacts database may deliver a photo before the search has recorded the load's tag;
// no photo may get lost that way, however the threads interleave.
TEST_F(SourcesConcurrencyTest, EveryContactPhotoArrivesWhileHostThreadsStartLookups) {
  const std::string dir = home_.path() + "/contacts";
  std::filesystem::create_directories(dir);
  std::string photo = base64EncodedString(pngOf(8, 8, 90, 10, 10));
  // Drops every CR and LF from the Base64 text so each photo stays on its own single PHOTO line,
  // since the cards below use CRLF to end each property.
  photo.erase(std::remove_if(photo.begin(), photo.end(), [](char c) { return c == '\r' || c == '\n'; }), photo.end());
  // Each of the 150 cards has its own name P<i> and address p<i>@example.net, so each address maps
  // to exactly one person and one photo.
  constexpr int kPeople = 150;
  {
    std::ofstream out(dir + "/many.vcf", std::ios::binary);
    for (int i = 0; i < kPeople; ++i)
      out << "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:P" << i << "\r\nEMAIL:p" << i
          << "@example.net\r\nPHOTO;ENCODING=b;TYPE=PNG:" << photo << "\r\nEND:VCARD\r\n";
  }
  NSUserDefaults::standardUserDefaults().setObject(PlistValue(dir), "MRVAddressBookPath");
  ABAddressBook::sharedAddressBook().setRescanInterval(0);
  MRVAddressbookLoader& loader = MRVAddressbookLoader::sharedLoader();
  // Clears what the loader has already checked, so the counts below start from zero whatever
  // earlier tests looked up.
  loader.clearCheckedAvatars();

  // Four host threads ask for every address; each address is started exactly once.
  std::atomic<int> started{0};
  std::vector<std::thread> hosts;
  for (int t = 0; t < 4; ++t)
    hosts.emplace_back([&] {
      for (int i = 0; i < kPeople; ++i)
        if (loader.loadImageForEmail("p" + std::to_string(i) + "@example.net", 100)) ++started;
    });
  for (auto& h : hosts) h.join();
  // Exactly 150 trues means each address was started by one thread and refused to the other three.
  EXPECT_EQ(started.load(), kPeople);

  // Photos are registered through the main run loop, so it is pumped, for up to 60 seconds, until
  // all 150 avatars are in the registry.
  ASSERT_TRUE(pumpMainUntil([&] { return MRVAvatarLoader::allAvatars().count() == kPeople; }, 60));
  EXPECT_EQ(recorder_.reports().size(), static_cast<std::size_t>(kPeople));
  // Waits for the queue to drain before checking the tags, so an operation that is still finishing
  // cannot hold a tag at the check.
  ASSERT_TRUE(pumpMainUntil([&] { return loader.loaderQueue()->operationCount() == 0; }, 30));
  // A tag left over here would mean a load whose photo arrived before its tag was recorded.
  EXPECT_TRUE(loader.loadingTags().empty());
}

TEST_F(SourcesConcurrencyTest, GravatarLookupsFromManyThreadsEachAskOnce) {
  // Answers every avatar path with the same PNG, so each address gets a picture back.
  server_.on("GET", "/avatar/.*", [](const httplib::Request&, httplib::Response& res) {
    answerWith(res, pngOf(16, 16, 0, 0, 200));
  });
  NSUserDefaults::standardUserDefaults().setObject(PlistValue(server_.baseURL()), kMRVGravatarURLKey);
  MRVAvatarLoader& loader = MRVSharedLoader(MRVSourceRowNamed("Gravatar"));
  loader.clearCheckedAvatars();
  constexpr int kAddresses = 60;
  std::vector<std::thread> hosts;
  for (int t = 0; t < 3; ++t)
    hosts.emplace_back([&] {
      // Three threads each ask for all 60 addresses, 180 calls that race for the same addresses.
      for (int i = 0; i < kAddresses; ++i) loader.loadImageForEmail("g" + std::to_string(i) + "@example.net", 100);
    });
  for (auto& h : hosts) h.join();
  // On failure, prints the registry count, the server's request count and the queued operations,
  // to show where the lookups stopped.
  ASSERT_TRUE(pumpMainUntil([&] { return MRVAvatarLoader::allAvatars().count() == kAddresses; }, 60))
      << MRVAvatarLoader::allAvatars().count() << " registered, " << server_.requestCount() << " requests, "
      << loader.loaderQueue()->operationCount() << " operations";
  ASSERT_TRUE(settle(loader));
  // Counted only after settle(loader) answers true, so late requests are included; 60 requests for
  // 180 calls means each address was fetched once.
  EXPECT_EQ(server_.requestCount(), static_cast<std::size_t>(kAddresses));
}

}  // namespace
