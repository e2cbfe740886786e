// The company icon source against a small web: a recording server on 127.0.0.1 that the proxy
// variables name, so requests for any host name arrive there with the absolute address as
// their target (the way the offline example web serves the example companies). The check that
// keeps these requests off this machine stays on; the proxy is trusted as configured.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "../sources/SourceTestSupport.h"
#include "company/MRVFaviconLoader.h"
#include "foundation/NSFileManager.h"
#include "foundation/PropertyList.h"

using namespace sourcetest;

namespace {

// An icon file holding one PNG entry per size, in the order given.
NSData icoOf(const std::vector<std::pair<int, int>>& sizes, unsigned r, unsigned g, unsigned b) {
  // The PNGs are made first because the directory needs their sizes to work out offsets.
  std::vector<NSData> pngs;
  for (auto [w, h] : sizes) pngs.push_back(pngOf(w, h, r, g, b));
  NSData out;
  // Little-endian: 0x1234 is written as 0x34, then 0x12.
  auto put16 = [&](std::size_t v) {
    out.push_back(static_cast<std::uint8_t>(v & 0xff));
    out.push_back(static_cast<std::uint8_t>((v >> 8) & 0xff));
  };
  auto put32 = [&](std::size_t v) {
    put16(v & 0xffff);
    put16((v >> 16) & 0xffff);
  };
  // Header: a zero, then 1, then the number of entries.
  put16(0);
  put16(1);
  put16(sizes.size());
  // Image data begins after the 6-byte header and one 16-byte directory entry per image; with two
  // entries the first PNG starts at 38.
  std::size_t offset = 6 + 16 * sizes.size();
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    // One byte per side, so a side of 256 is written as 0.
    out.push_back(static_cast<std::uint8_t>(sizes[i].first % 256));
    out.push_back(static_cast<std::uint8_t>(sizes[i].second % 256));
    out.push_back(0);
    out.push_back(0);
    // Planes 1 and 32 bits per pixel, then the PNG's length and where it starts.
    put16(1);
    put16(32);
    put32(pngs[i].size());
    put32(offset);
    // Each entry points just past the previous PNG, which matches appending the PNGs below in the
    // same order; with {64, 64}, {16, 16} the second offset is 38 plus the first PNG's size.
    offset += pngs[i].size();
  }
  for (const NSData& png : pngs) out.insert(out.end(), png.begin(), png.end());
  return out;
}

std::string pageWithHead(const std::string& head) {
  return "<!doctype html><html><head><title>Company</title>" + head + "</head><body>Welcome</body></html>";
}

std::string escapeRegex(const std::string& text) {
  // serve() registers addresses as regular expressions, so without escaping the dots and question
  // marks would match other characters too.
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(text, special, R"(\$&)");
}

// The address a request asked the proxy for.
std::string target(const RecordedRequest& r) { return r.path + (r.query.empty() ? "" : "?" + r.query); }

// Requests carrying this header are the ones the expectations in these tests count as the loader's
// redirect probes.
bool isProbe(const RecordedRequest& r) { return r.header("Cache-Control") == "no-cache"; }

ScopedEnvironment::Values proxyVariables(const RecordingServer& proxy) {
  // Begins with the values withoutProxies gives, then sets http_proxy to the recording server so
  // plain-http requests for any host reach it.
  ScopedEnvironment::Values values = ScopedEnvironment::withoutProxies();
  values.push_back({"http_proxy", proxy.baseURL()});
  return values;
}

class FaviconLoaderTest : public SourceFixture {
 protected:
  // The loader is shared by all tests, so its checked addresses, cache and list are reset here; an
  // empty list means that discovery alone supplies icons, and with low resolution off the 48-pixel
  // minimum holds.
  void SetUp() override {
    SourceFixture::SetUp();
    loader().clearCheckedAvatars();
    loader().clearCache();
    loader().setFaviconList(std::make_shared<MRVFaviconList>());
    defaults().setBool(false, kMRVAllowLowResKey);
  }
  void TearDown() override {
    // Waits for lookups in flight before the base fixture tears down the server and home they use.
    settle(loader());
    SourceFixture::TearDown();
  }
  static MRVFaviconLoader& loader() { return MRVFaviconLoader::sharedLoader(); }

  // Answers a GET of `url` (absolute) with `body`.
  void serve(const std::string& url, const NSData& body, const char* type = "image/png", int status = 200) {
    // body, type and status are captured by value, so the handler keeps its own copy of the data
    // after serve returns.
    server_.on("GET", escapeRegex(url), [body, type, status](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      answerWith(res, body, type);
    });
  }
  void servePage(const std::string& url, const std::string& html) { serve(url, dataFromString(html), "text/html"); }

  // Through the proxy, the Host header names the site asked for, so this picks out one domain's
  // requests in the order they arrived.
  std::vector<std::string> targetsFor(const std::string& host) const {
    std::vector<std::string> out;
    for (const auto& r : server_.requests())
      if (r.header("Host") == host) out.push_back(target(r));
    return out;
  }

  // A member initialiser, so the proxy variables are set as soon as the fixture is constructed,
  // before SetUp or any test starts a lookup.
  ScopedEnvironment proxy_{proxyVariables(server_)};
};

TEST_F(FaviconLoaderTest, ExampleCompanySendersGetTheirSiteIconThroughTheProxy) {
  struct Site {
    std::string address, domain;
    unsigned r, g, b;
  };
  const Site sites[] = {{"billing@northwind.example", "northwind.example", 200, 30, 30},
                        {"news@bluefin.invalid", "bluefin.invalid", 30, 60, 200},
                        {"no-reply@support.example", "support.example", 20, 160, 60}};
  for (const Site& s : sites) {
    servePage("http://" + s.domain + "/", pageWithHead(R"(<link rel="icon" href="/brand.png">)"));
    serve("http://" + s.domain + "/brand.png", pngOf(64, 64, s.r, s.g, s.b));
  }
  // Each call only starts a lookup; the reports come later on the main loop, which is why
  // pumpMainUntil waits for all three.
  for (const Site& s : sites) EXPECT_TRUE(loader().loadImageForEmail(s.address, 100));
  ASSERT_TRUE(pumpMainUntil([&] {
    for (const Site& s : sites)
      if (recorder_.reportsFor(s.address).empty()) return false;
    return true;
  }));

  for (const Site& s : sites) {
    SCOPED_TRACE(s.address);
    // The home page, the redirect probe (fresh from the network), the icon.
    const auto requests = server_.requests();
    std::vector<std::string> seen;
    std::vector<bool> probes;
    for (const auto& r : requests)
      if (r.header("Host") == s.domain) {
        seen.push_back(target(r));
        probes.push_back(isProbe(r));
        EXPECT_EQ(r.method, "GET");
      }
    // Two requests for the home page, the second one the probe, then the linked icon.
    EXPECT_EQ(seen, (std::vector<std::string>{"http://" + s.domain + "/", "http://" + s.domain + "/",
                                              "http://" + s.domain + "/brand.png"}));
    EXPECT_EQ(probes, (std::vector<bool>{false, true, false}));

    MRVAvatarRef avatar = MRVAvatarLoader::allAvatars().avatarForEmail(s.address);
    ASSERT_TRUE(avatar);
    EXPECT_EQ(avatar->priority(), 0);
    // The picture is drawn at the requested size of 100 pixels, even though the served PNG is 64 x
    // 64.
    ASSERT_EQ(avatar->image()->representations().at(0)->pixelsWide, 100);
    RGBA centre = pixel(*avatar->image(), 50, 50);
    EXPECT_EQ(centre.r, s.r);
    EXPECT_EQ(centre.g, s.g);
    EXPECT_EQ(centre.b, s.b);
    // Keyed by the domain, not the address.
    EXPECT_TRUE(loader().cache()->hasCacheForKey(s.domain));
    EXPECT_FALSE(loader().cache()->hasCacheForKey(s.address));
  }

  // Another address of a cached domain gets the cached picture without any request; the same
  // address again gets nothing.
  ASSERT_TRUE(settle(loader()));
  // Taken after settle, so any later request would have to come from the two calls below.
  const std::size_t before = server_.requestCount();
  EXPECT_TRUE(loader().loadImageForEmail("accounts@northwind.example", 100));
  ASSERT_TRUE(pumpMainUntil([&] { return !recorder_.reportsFor("accounts@northwind.example").empty(); }));
  EXPECT_EQ(MRVAvatarLoader::allAvatars().avatarForEmail("accounts@northwind.example")->priority(), 0);
  // false: an address already looked up is not started again.
  EXPECT_FALSE(loader().loadImageForEmail("billing@northwind.example", 100));
  ASSERT_TRUE(settle(loader()));
  EXPECT_EQ(server_.requestCount(), before);
}

TEST_F(FaviconLoaderTest, AddressesWithoutOneAtSignAreRefusedAndNotMarked) {
  for (const char* address : {"no-at-sign", "two@at@signs.example"}) {
    EXPECT_FALSE(loader().loadImageForEmail(std::string(address), 100)) << address;
    EXPECT_FALSE(loader().checkedAvatars().contains(address)) << address;
  }
  // A missing address is refused the same way as a malformed one.
  EXPECT_FALSE(loader().loadImageForEmail(std::nullopt, 100));
  ASSERT_TRUE(settle(loader()));
  EXPECT_EQ(server_.requestCount(), 0u);
}

TEST_F(FaviconLoaderTest, CandidatesFollowTheVariationsTheRedirectsAndTheVisitedList) {
  // Without a head, mail.acme.example's page links no icon.
  servePage("http://mail.acme.example/", "<html><body>no head here</body></html>");
  server_.on("GET", escapeRegex("http://acme.example/"), [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("http://www.acme.example/home/", 301);
  });
  servePage("http://www.acme.example/home/", pageWithHead(R"(<link rel="icon" href="i.png">)"));
  servePage("http://www.acme.example/", "<html><head></head></html>");
  serve("http://www.acme.example/favicon.ico", icoOf({{48, 48}}, 10, 20, 200), "image/x-icon");

  ASSERT_TRUE(loader().loadImageForEmail("staff@mail.acme.example", 100));
  ASSERT_TRUE(pumpMainUntil([&] { return !recorder_.reportsFor("staff@mail.acme.example").empty(); }));

  std::vector<std::string> seen;
  for (const auto& r : server_.requests()) seen.push_back(target(r) + (isProbe(r) ? " (probe)" : ""));
  // The hosts are tried from the address's own domain outward. Each page read gives its linked
  // icon, resolved against the address it was requested at, then the three conventional names in
  // that page's directory; the root adds the conventional names only.
  const std::vector<std::string> expected = {
      // mail.acme.example: read, probed, no redirect.
      "http://mail.acme.example/", "http://mail.acme.example/ (probe)",
      // acme.example: read (following its redirect), probed, then the page landed on and its root.
      "http://acme.example/", "http://www.acme.example/home/", "http://acme.example/ (probe)",
      "http://www.acme.example/home/ (probe)", "http://www.acme.example/home/", "http://www.acme.example/",
      // www.acme.example: already read; its probe lands on a visited address.
      "http://www.acme.example/ (probe)",
      // The candidates in order: acme.example's page (read through the redirect, resolved
      // against http://acme.example/), the page landed on, the root.
      "http://acme.example/i.png", "http://acme.example/apple-touch-icon.png",
      "http://acme.example/apple-touch-icon-precomposed.png", "http://acme.example/favicon.ico",
      "http://www.acme.example/home/i.png", "http://www.acme.example/home/apple-touch-icon.png",
      "http://www.acme.example/home/apple-touch-icon-precomposed.png", "http://www.acme.example/home/favicon.ico",
      "http://www.acme.example/apple-touch-icon.png", "http://www.acme.example/apple-touch-icon-precomposed.png",
      "http://www.acme.example/favicon.ico"};
  EXPECT_EQ(seen, expected);
  EXPECT_TRUE(loader().cache()->hasCacheForKey("mail.acme.example"));
}

TEST_F(FaviconLoaderTest, CandidatesMustBeAnswered200AndAtLeast48PixelsInTheirFirstImage) {
  struct Case {
    std::string domain;
    NSData icon;
    int status;
    bool accepted;
  };
  // 48 x 48 passes while 48 x 47 and 47 x 48 fail, so both sides must reach 48. Icon files are
  // judged by their first entry only. 404 and 301 answers, an SVG sent as a PNG and an empty body
  // are refused.
  const Case cases[] = {
      {"edge.example", pngOf(48, 48, 1, 2, 3), 200, true},
      {"large.example", pngOf(300, 200, 1, 2, 3), 200, true},
      {"small.example", pngOf(32, 32, 1, 2, 3), 200, false},
      {"short.example", pngOf(48, 47, 1, 2, 3), 200, false},
      {"narrow.example", pngOf(47, 48, 1, 2, 3), 200, false},
      {"ico-small-first.example", icoOf({{16, 16}, {64, 64}}, 1, 2, 3), 200, false},
      {"ico-large-first.example", icoOf({{64, 64}, {16, 16}}, 1, 2, 3), 200, true},
      {"not-found.example", pngOf(64, 64, 1, 2, 3), 404, false},
      {"moved.example", pngOf(64, 64, 1, 2, 3), 301, false},
      {"svg.example", dataFromString(R"(<svg xmlns="http://www.w3.org/2000/svg" width="64" height="64"/>)"), 200, false},
      {"empty.example", NSData{}, 200, false},
  };
  for (const Case& c : cases) {
    servePage("http://" + c.domain + "/", pageWithHead(R"(<link rel="apple-touch-icon" href="/icon">)"));
    serve("http://" + c.domain + "/icon", c.icon, "image/png", c.status);
    EXPECT_TRUE(loader().loadImageForEmail("info@" + c.domain, 100));
  }
  // All eleven lookups run together, so settle gets a longer limit.
  ASSERT_TRUE(settle(loader(), 30));
  for (const Case& c : cases) {
    EXPECT_EQ(recorder_.reportsFor("info@" + c.domain).size(), c.accepted ? 1u : 0u) << c.domain;
    const auto seen = targetsFor(c.domain);
    EXPECT_NE(std::find(seen.begin(), seen.end(), "http://" + c.domain + "/icon"), seen.end()) << c.domain;
    // A skipped candidate leads on to the conventional names.
    EXPECT_EQ(std::find(seen.begin(), seen.end(), "http://" + c.domain + "/favicon.ico") != seen.end(), !c.accepted)
        << c.domain;
  }

  // With low resolution allowed, a small picture is taken.
  defaults().setBool(true, kMRVAllowLowResKey);
  // Without clearing, the address already checked would not be looked up again.
  loader().clearCheckedAvatars();
  EXPECT_TRUE(loader().loadImageForEmail("info@small.example", 100));
  ASSERT_TRUE(pumpMainUntil([&] { return !recorder_.reportsFor("info@small.example").empty(); }));
}

TEST_F(FaviconLoaderTest, TheTileColourBecomesTheBackground) {
  // The last argument sets alpha to 0, so the drawn centre shows only the background.
  const NSData transparent = pngOf(64, 64, 0, 0, 0, 0);
  struct Case {
    std::string domain, head;
    RGBA background;
  };
  // #2b5797 gives 43, 87, 151. A missing tile colour gives white, an invalid one black, and a
  // plain icon link white.
  const Case cases[] = {
      {"tile.example",
       R"(<meta name="msapplication-TileImage" content="/tile.png"><meta name="msapplication-TileColor" content="#2b5797">)",
       {43, 87, 151, 255}},
      {"white-tile.example", R"(<meta name="msapplication-TileImage" content="/tile.png">)", {255, 255, 255, 255}},
      {"odd-tile.example",
       R"(<meta name="msapplication-TileImage" content="/tile.png"><meta name="msapplication-TileColor" content="#zzz">)",
       {0, 0, 0, 255}},
      {"plain.example", R"(<link rel="icon" href="/tile.png">)", {255, 255, 255, 255}},
  };
  for (const Case& c : cases) {
    servePage("http://" + c.domain + "/", pageWithHead(c.head));
    serve("http://" + c.domain + "/tile.png", transparent);
    EXPECT_TRUE(loader().loadImageForEmail("team@" + c.domain, 100));
  }
  ASSERT_TRUE(settle(loader(), 30));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.domain);
    const auto reports = recorder_.reportsFor("team@" + c.domain);
    ASSERT_EQ(reports.size(), 1u);
    RGBA centre = pixel(*reports[0].image, 50, 50);
    // One unit of tolerance allows for rounding when the transparent picture is drawn over the
    // background.
    EXPECT_NEAR(centre.r, c.background.r, 1);
    EXPECT_NEAR(centre.g, c.background.g, 1);
    EXPECT_NEAR(centre.b, c.background.b, 1);
    EXPECT_EQ(centre.a, 255u);
    // The tile image was fetched without its colour.
    const auto seen = targetsFor(c.domain);
    EXPECT_NE(std::find(seen.begin(), seen.end(), "http://" + c.domain + "/tile.png"), seen.end());
  }
}

TEST_F(FaviconLoaderTest, TheListComesFirstAndItsPicturesAreTakenAtAnySize) {
  const PlistDict stored = {{"listed.example", PlistValue("http://icons.example/listed.png")},
                            {"acme.example", PlistValue("http://icons.example/acme.png")},
                            {"broken.example", PlistValue("http://icons.example/missing.png")}};
  // Stored as XML in the home directory, where a newly made loader reads it.
  ASSERT_TRUE(NSDataWriteToFile(dataFromString(PlistToXML(stored)), joinPath(home_.path(), "faviconList"), true));
  // Only 16 x 16, yet list pictures are taken at any size.
  serve("http://icons.example/listed.png", pngOf(16, 16, 250, 0, 0));
  serve("http://icons.example/acme.png", pngOf(16, 16, 0, 250, 0));
  servePage("http://broken.example/", pageWithHead(R"(<link rel="icon" href="/site.png">)"));
  // missing.png is never served, so broken.example falls back to discovery and ends with this 64 x
  // 64 blue PNG.
  serve("http://broken.example/site.png", pngOf(64, 64, 0, 0, 250));

  auto listLoader = std::make_shared<MRVFaviconLoader>();
  ASSERT_TRUE(listLoader->faviconList());
  EXPECT_EQ(listLoader->faviconList()->size(), 3u);
  EXPECT_FALSE(listLoader->isDownloadingFaviconList());  // no list address is set
  // The domain itself, a variation of a longer domain, and an entry whose picture is missing.
  for (const char* address : {"a@listed.example", "b@mail.acme.example", "c@broken.example"})
    EXPECT_TRUE(listLoader->loadImageForEmail(std::string(address), 100));
  ASSERT_TRUE(settle(*listLoader, 30));

  struct Expect {
    const char* address;
    unsigned r, g, b;
  };
  for (Expect e : {Expect{"a@listed.example", 250, 0, 0}, Expect{"b@mail.acme.example", 0, 250, 0},
                   Expect{"c@broken.example", 0, 0, 250}}) {
    SCOPED_TRACE(e.address);
    const auto reports = recorder_.reportsFor(e.address);
    ASSERT_EQ(reports.size(), 1u);
    RGBA centre = pixel(*reports[0].image, 50, 50);
    EXPECT_EQ(centre.r, e.r);
    EXPECT_EQ(centre.g, e.g);
    EXPECT_EQ(centre.b, e.b);
  }
  // Hosts answered from the list are never asked for a page.
  EXPECT_TRUE(targetsFor("listed.example").empty());
  EXPECT_TRUE(targetsFor("mail.acme.example").empty());
  // The missing entry is asked for as the domain and again as its first variation.
  const auto requests = server_.requests();
  EXPECT_EQ(std::count_if(requests.begin(), requests.end(),
                          [](const RecordedRequest& r) { return target(r) == "http://icons.example/missing.png"; }),
            2);
}

TEST_F(FaviconLoaderTest, OnlyADownloadedDictionaryOfStringsReplacesTheStoredList) {
  const std::string path = joinPath(home_.path(), "faviconList");
  const NSData oldFile = dataFromString(PlistToXML(PlistDict{{"old.example", PlistValue("http://icons.example/old.png")}}));
  const std::string good = PlistToXML(PlistDict{{"new.example", PlistValue("http://icons.example/new.png")}});
  struct Case {
    std::string name, body;
    int status;
    bool taken;
  };
  // A dictionary of strings is taken even under 404, so the body alone decides; every other body
  // leaves the stored file as it was.
  const Case cases[] = {
      {"a dictionary of strings", good, 200, true},
      {"a dictionary under an error status", good, 404, true},
      {"a captive portal page", "<html><body>Please log in to the hotel network</body></html>", 200, false},
      {"an empty body", "", 200, false},
      {"a dictionary with a number", PlistToXML(PlistDict{{"n.example", PlistValue(3)}}), 200, false},
      {"an array", PlistToXML(PlistArray{PlistValue("x")}), 200, false},
      {"half a dictionary", good.substr(0, good.size() / 2), 200, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The old file is written again for every case, so each case starts from the same stored list.
    ASSERT_TRUE(NSDataWriteToFile(oldFile, path, true));
    server_.clearRequests();
    // c is captured by value, so the handler answers with this case's body and status.
    server_.on("GET", ".*/faviconList", [c](const httplib::Request&, httplib::Response& res) {
      res.status = c.status;
      res.set_content(c.body, "application/xml");
    });
    // With a list address set, a newly made loader downloads the list straight away.
    defaults().setObject(PlistValue("http://lists.example/mirovia/faviconList"), kMRVFaviconListURLKey);

    auto fresh = std::make_shared<MRVFaviconLoader>();
    // Waits until the download has ended and its results have been handed to the main loop.
    ASSERT_TRUE(pumpMainUntil([&] { return !fresh->isDownloadingFaviconList() && !NSRunLoop::hasPendingBlocks(); }));
    ASSERT_EQ(server_.requestCount(), 1u);
    EXPECT_EQ(target(server_.requests()[0]), "http://lists.example/mirovia/faviconList");

    auto list = fresh->faviconList();
    ASSERT_TRUE(list);
    EXPECT_EQ(list->count(c.taken ? "new.example" : "old.example"), 1u);
    EXPECT_EQ(list->size(), 1u);
    // When taken, the stored file is byte for byte the downloaded body; otherwise it is still the
    // old file.
    EXPECT_EQ(NSDataWithContentsOfFile(path), c.taken ? dataFromString(c.body) : oldFile);
  }

  // Without a stored file the list starts empty; a stored file that does not parse gives none.
  defaults().setObject(PlistValue(""), kMRVFaviconListURLKey);
  NSFileManager::defaultManager().removeItemAtPath(path);
  auto noFile = std::make_shared<MRVFaviconLoader>();
  ASSERT_TRUE(noFile->faviconList());
  EXPECT_TRUE(noFile->faviconList()->empty());
  ASSERT_TRUE(NSDataWriteToFile(dataFromString("not a list"), path, true));
  // A null list, unlike the empty list above, marks a stored file that did not parse.
  EXPECT_FALSE(std::make_shared<MRVFaviconLoader>()->faviconList());
}

TEST_F(FaviconLoaderTest, PagesThatCannotBeReadGiveWayToTheConventionalNames) {
  const NSData favicon = pngOf(64, 64, 0, 120, 240);
  std::string big = pageWithHead(R"(<link rel="icon" href="/linked.png">)");
  // The linked icon comes first, but the page grows past kPageMaxBytes, so it is not used.
  big += std::string(MRVSiteIconDiscovery::kPageMaxBytes, 'x');
  const std::string domains[] = {"big.example", "loop.example", "binary.example", "latin1.example", "slow.example"};
  servePage("http://big.example/", big);
  server_.on("GET", escapeRegex("http://loop.example/"), [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("http://loop.example/", 302);
  });
  // The markup that links the icon comes only after bytes that are not text; the last argument
  // leaves out the closing zero.
  const char binary[] = "\x89PNG\r\n\x1a\n\xff\xfe<html><head><link rel=\"icon\" href=\"/linked.png\"></head>";
  serve("http://binary.example/", NSData(binary, binary + sizeof binary - 1), "text/html");
  // A byte that is not UTF-8 inside an otherwise valid page.
  servePage("http://latin1.example/", pageWithHead("<title>Caf\xE9</title><link rel=\"icon\" href=\"/linked.png\">"));
  // The page never comes (the probe is answered): dropped after the page time-out.
  auto hold = server_.holdUntilReleased();
  server_.on("GET", escapeRegex("http://slow.example/"), [hold](const httplib::Request& req, httplib::Response& res) {
    // Only the probe gets an answer; the plain read is held, so only the page time-out ends it.
    if (req.get_header_value("Cache-Control") == "no-cache") return res.set_content("<html></html>", "text/html");
    hold(req, res);
  });
  for (const std::string& d : domains) {
    serve("http://" + d + "/linked.png", pngOf(64, 64, 255, 0, 0));
    serve("http://" + d + "/favicon.ico", favicon, "image/x-icon");
  }

  const auto start = std::chrono::steady_clock::now();
  for (const std::string& d : domains) EXPECT_TRUE(loader().loadImageForEmail("it@" + d, 100));
  ASSERT_TRUE(settle(loader(), 30));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // All five together must end within one page time-out plus five seconds, so the held page cannot
  // delay the others.
  EXPECT_LT(seconds, MRVSiteIconDiscovery::kPageTimeout + 5);

  for (const std::string& d : domains) {
    SCOPED_TRACE(d);
    const auto reports = recorder_.reportsFor("it@" + d);
    ASSERT_EQ(reports.size(), 1u);
    RGBA centre = pixel(*reports[0].image, 50, 50);
    // A blue of 240 can only come from favicon.ico; the linked icon is red.
    EXPECT_EQ(centre.b, 240u);  // the favicon, not the linked icon
    const auto seen = targetsFor(d);
    EXPECT_EQ(std::find(seen.begin(), seen.end(), "http://" + d + "/linked.png"), seen.end());
  }
}

TEST_F(FaviconLoaderTest, AHostileSiteCannotHoldAQueueSlotPastTheBudget) {
  // Every page of every host links a thousand icons that are not there.
  std::string links;
  // A thousand links, each one a candidate that fails.
  for (int i = 0; i < 1000; ++i) links += "<link rel=\"icon\" href=\"/i" + std::to_string(i) + ".png\">";
  const std::string page = pageWithHead(links);
  server_.setHandler([&page](const httplib::Request& req, httplib::Response& res) {
    // A type the test server does not compress: compressing the page each time would be slow.
    if (!req.path.empty() && req.path.back() == '/') return res.set_content(page, "application/octet-stream");
    res.status = 404;
  });
  // Eleven labels before hostile.example give many host names to try.
  ASSERT_TRUE(loader().loadImageForEmail("x@a.b.c.d.e.f.g.h.i.j.k.hostile.example", 100));
  ASSERT_TRUE(settle(loader(), 60));
  EXPECT_TRUE(recorder_.reports().empty());
  // The whole lookup stays within kMaxRequests, however many host names and links there are.
  EXPECT_LE(server_.requestCount(), static_cast<std::size_t>(MRVLookupBudget::kMaxRequests));
  // Discovery left its reserve to the candidates, which used it.
  std::size_t iconRequests = 0;
  for (const auto& r : server_.requests()) iconRequests += r.path.back() != '/';
  // Icon requests exactly fill the reserve, so page reads cannot use it up and candidates get no
  // more than it.
  EXPECT_EQ(iconRequests, static_cast<std::size_t>(MRVLookupBudget::kCandidateReserve));
}

TEST_F(FaviconLoaderTest, ForgettingTheTriedAddressesStopsALookupBetweenRequests) {
  // Every page answers slowly; the domain has many host names to read.
  server_.setHandler([](const httplib::Request&, httplib::Response& res) {
    // The delay keeps the lookup between requests when the checked addresses are cleared.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    res.set_content("<html><head></head></html>", "application/octet-stream");
  });
  ASSERT_TRUE(loader().loadImageForEmail("x@a.b.c.d.e.f.slow.example", 100));
  ASSERT_TRUE(server_.waitForRequests(1, 10));
  // Cleared while the first page is still being read; settle below shows that the lookup then
  // stops.
  loader().clearCheckedAvatars();
  ASSERT_TRUE(settle(loader(), 30));
  // The request under way and at most one more may happen after the clearing.
  EXPECT_LE(server_.requestCount(), 2u);
  EXPECT_TRUE(recorder_.reports().empty());
}

TEST_F(FaviconLoaderTest, ThisMachineIsNeverAskedUnlessTheCheckIsSwitchedOff) {
  // No proxy, so requests would go straight to the server's own port on this machine.
  ScopedEnvironment direct(ScopedEnvironment::withoutProxies());
  server_.setHandler([](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/favicon.ico") return answerWith(res, pngOf(64, 64, 9, 9, 9), "image/x-icon");
    res.set_content("<html><head></head></html>", "text/html");
  });
  const std::string port = std::to_string(server_.port());
  // An address in decimal and a name: one label each, so no other host name is tried.
  for (const std::string& address : {"a@2130706433:" + port, "b@localhost:" + port})
    EXPECT_TRUE(loader().loadImageForEmail(address, 100));
  // Both addresses are refused before any connection is made while the local-network check is on.
  ASSERT_TRUE(settle(loader(), 30));
  EXPECT_EQ(server_.requestCount(), 0u);
  EXPECT_TRUE(recorder_.reports().empty());

  // Turning the check off lets a new address on the same host through; it is a different address
  // from b, so it is not already marked as checked.
  defaults().setBool(false, kNSURLRefuseLocalNetworkKey);
  EXPECT_TRUE(loader().loadImageForEmail("c@localhost:" + port, 100));
  ASSERT_TRUE(pumpMainUntil([&] { return !recorder_.reportsFor("c@localhost:" + port).empty(); }, 30));
  EXPECT_GT(server_.requestCount(), 0u);
}

TEST_F(FaviconLoaderTest, SVGIconsAndManifestIconsComeAfterEveryOtherCandidate) {
  const std::string svg = R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 8 8"><rect width="8" height="8" fill="#00c040"/></svg>)";
  const std::string scripted = R"(<svg xmlns="http://www.w3.org/2000/svg"><script>x()</script></svg>)";
  // vector.example: an SVG icon link and a linked PNG that is missing; the SVG is drawn.
  servePage("http://vector.example/", pageWithHead(R"(<link rel="icon" type="image/svg+xml" href="/logo.svg">)"
                                                R"(<link rel="icon" href="/missing.png">)"));
  serve("http://vector.example/logo.svg", dataFromString(svg), "image/svg+xml");
  // app.example: a hostile SVG icon, then a manifest whose largest icon is taken.
  servePage("http://app.example/", pageWithHead(R"(<link rel="icon" type="image/svg+xml" href="/bad.svg">)"
                                                R"(<link rel="manifest" href="/app/manifest.json">)"));
  serve("http://app.example/bad.svg", dataFromString(scripted), "image/svg+xml");
  // "i32.png" is resolved against the manifest's /app/ directory and "/i192.png" against the root;
  // only the larger one, 192 x 192, is fetched.
  serve("http://app.example/app/manifest.json",
        dataFromString(R"({"icons":[{"src":"i32.png","sizes":"32x32"},{"src":"/i192.png","sizes":"192x192"}]})"),
        "application/manifest+json");
  serve("http://app.example/i192.png", pngOf(192, 192, 200, 0, 200));
  // classic.example: a favicon wins over the SVG icon, which is then never fetched as one.
  servePage("http://classic.example/", pageWithHead(R"(<link rel="icon" type="image/svg+xml" href="/logo.svg">)"));
  serve("http://classic.example/logo.svg", dataFromString(svg), "image/svg+xml");
  // The favicon, one of the conventional names, is accepted before the SVG icon is tried.
  serve("http://classic.example/favicon.ico", pngOf(64, 64, 0, 0, 255), "image/x-icon");
  // Free-mail providers are people's mail: nothing is asked.
  servePage("http://gmail.com/", pageWithHead(R"(<link rel="icon" href="/g.png">)"));

  for (const char* address : {"a@vector.example", "b@app.example", "c@classic.example", "d@gmail.com"})
    EXPECT_TRUE(loader().loadImageForEmail(std::string(address), 100)) << address;
  ASSERT_TRUE(settle(loader()));

  struct Expected {
    const char* address;
    unsigned r, g, b;
  };
  for (const Expected& e : {Expected{"a@vector.example", 0, 0xc0, 0x40}, Expected{"b@app.example", 200, 0, 200},
                            Expected{"c@classic.example", 0, 0, 255}}) {
    SCOPED_TRACE(e.address);
    const auto reports = recorder_.reportsFor(e.address);
    ASSERT_EQ(reports.size(), 1u);
    RGBA centre = pixel(*reports[0].image, 50, 50);
    EXPECT_EQ(centre.r, e.r);
    EXPECT_EQ(centre.g, e.g);
    EXPECT_EQ(centre.b, e.b);
  }
  // The later candidates follow the conventional names.
  const auto vectorSeen = targetsFor("vector.example");
  ASSERT_FALSE(vectorSeen.empty());
  // The SVG is the very last request, after favicon.ico has been tried.
  EXPECT_EQ(vectorSeen.back(), "http://vector.example/logo.svg");
  EXPECT_NE(std::find(vectorSeen.begin(), vectorSeen.end(), "http://vector.example/favicon.ico"), vectorSeen.end());
  const auto appSeen = targetsFor("app.example");
  // The smaller manifest icon is never requested, because the largest one was taken.
  EXPECT_EQ(std::find(appSeen.begin(), appSeen.end(), "http://app.example/app/i32.png"), appSeen.end());
  EXPECT_TRUE(recorder_.reportsFor("d@gmail.com").empty());
  EXPECT_TRUE(targetsFor("gmail.com").empty());
}

}  // namespace
