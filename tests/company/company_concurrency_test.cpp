// The company icon source under concurrent use: lookups read the icon list on the loader queue
// while the main thread replaces it, and host threads start lookups for the same domains.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "../sources/SourceTestSupport.h"
#include "company/MRVFaviconLoader.h"

using namespace sourcetest;

namespace {

class CompanyConcurrencyTest : public SourceFixture {
 protected:
  // Company sites reach the test server as the proxy; the check on local addresses stays on.
  ScopedEnvironment proxy_{[this] {
    ScopedEnvironment::Values values = ScopedEnvironment::withoutProxies();
    values.push_back({"http_proxy", server_.baseURL()});
    return values;
  }()};
};

TEST_F(CompanyConcurrencyTest, TheListIsReplacedWhileLookupsReadItAndEveryDomainIsAskedOnce) {
  constexpr int kDomains = 40;
  server_.setHandler([](const httplib::Request& req, httplib::Response& res) {
    if (req.path.rfind("http://icons.example/", 0) == 0) return answerWith(res, pngOf(16, 16, 200, 0, 0));
    if (!req.path.empty() && req.path.back() == '/')
      return res.set_content("<html><head><link rel=\"icon\" href=\"/i.png\"></head></html>", "application/octet-stream");
    answerWith(res, pngOf(64, 64, 0, 0, 200));
  });
  auto loader = std::make_shared<MRVFaviconLoader>();
  // Every other domain is on the list, in the lists that keep replacing each other.
  auto listWith = [](int variant) {
    auto list = std::make_shared<MRVFaviconList>();
    for (int i = 0; i < kDomains; i += 2) list->emplace("d" + std::to_string(i) + ".example", "http://icons.example/" + std::to_string(variant) + ".png");
    return list;
  };

  loader->setFaviconList(listWith(0));
  std::atomic<int> started{0};
  std::vector<std::thread> hosts;
  for (int t = 0; t < 4; ++t)
    hosts.emplace_back([&] {
      for (int i = 0; i < kDomains; ++i)
        if (loader->loadImageForEmail("info@d" + std::to_string(i) + ".example", 100)) ++started;
    });
  int variant = 1;
  const bool allReported = pumpMainUntil([&] {
    loader->setFaviconList(listWith(variant++ % 3));
    return MRVAvatarLoader::allAvatars().count() == static_cast<std::size_t>(kDomains);
  }, 60);
  for (auto& h : hosts) h.join();
  ASSERT_TRUE(allReported);
  EXPECT_EQ(started.load(), kDomains);
  ASSERT_TRUE(settle(*loader, 30));
  for (int i = 0; i < kDomains; ++i) {
    const auto reports = recorder_.reportsFor("info@d" + std::to_string(i) + ".example");
    ASSERT_EQ(reports.size(), 1u) << i;
    // Listed domains got the list's red picture, the others their site's blue icon.
    EXPECT_EQ(pixel(*reports[0].image, 50, 50).r, i % 2 == 0 ? 200u : 0u) << i;
  }
}

}  // namespace
