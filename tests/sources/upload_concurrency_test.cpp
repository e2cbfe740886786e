// AvatarsIo uploads forget an address on the loader queue (the one registry write off the main
// thread) while host threads read the registry and start lookups for the same addresses.
#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "SourceTestSupport.h"
#include "sources/MRVAvatarsIoLoader.h"

using namespace sourcetest;

namespace {

class UploadConcurrencyTest : public SourceFixture {};

TEST_F(UploadConcurrencyTest, KnownFileUploadsRaceHostLookupsWithoutLosingThePicture) {
  constexpr int kAddresses = 5;
  constexpr int kRounds = 4;
  const std::string base = server_.baseURL();
  // The service already holds every file: each upload forgets the address and fetches the
  // published picture. Lookups of the address find nothing (404).
  server_.on("POST", "/v1/token", [base](const httplib::Request& req, httplib::Response& res) {
    const auto body = nlohmann::json::parse(req.body);
    res.set_content(
        nlohmann::json{{"data", {{"url", base + "/pic/" + body["data"]["path"].get<std::string>()}}}}.dump(),
        "application/json");
  });
  server_.on("GET", "/pic/.*", [](const httplib::Request&, httplib::Response& res) {
    answerWith(res, pngOf(16, 16, 0, 200, 0));
  });
  defaults().setObject(PlistValue(base), kMRVAvatarsIoURLKey);
  MRVAvatarsIoLoader& loader = MRVAvatarsIoLoader::sharedLoader();
  loader.clearCheckedAvatars();
  const std::string file = home_.path() + "/me.png";
  ASSERT_TRUE(NSDataWriteToFile(pngOf(8, 8, 1, 2, 3), file, true));
  auto address = [](int i) { return "me" + std::to_string(i) + "@example.org"; };

  std::atomic<bool> done{false};
  std::vector<std::thread> hosts;
  for (int t = 0; t < 3; ++t)
    hosts.emplace_back([&] {
      while (!done.load()) {
        for (int i = 0; i < kAddresses; ++i) {
          loader.loadImageForEmail(address(i), 100);
          (void)MRVAvatarLoader::allAvatars().avatarForEmail(address(i));
          (void)loader.hasTriedEmail(address(i));
        }
      }
    });
  for (int round = 0; round < kRounds; ++round)
    for (int i = 0; i < kAddresses; ++i) loader.uploadImageFile(file, address(i));
  const bool settled = settle(loader, 60);
  done = true;
  for (auto& h : hosts) h.join();
  ASSERT_TRUE(settled);
  ASSERT_TRUE(settle(loader, 30));

  // The last upload of every address delivered after its last removal.
  for (int i = 0; i < kAddresses; ++i) {
    SCOPED_TRACE(address(i));
    MRVAvatarRef avatar = MRVAvatarLoader::allAvatars().avatarForEmail(address(i));
    ASSERT_TRUE(avatar);
    EXPECT_EQ(avatar->priority(), MRVSourceRowNamed("AvatarsIo").priority);
    // One report per upload, and one more for each cached picture a host lookup delivered.
    EXPECT_GE(recorder_.reportsFor(address(i)).size(), static_cast<std::size_t>(kRounds));
  }
}

}  // namespace
