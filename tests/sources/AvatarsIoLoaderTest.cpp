// The AvatarsIo source against a recording server on 127.0.0.1.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "SourceTestSupport.h"
#include "sources/MRVAvatarsIoLoader.h"
#include "util/NSString+VLAdditions.h"

using namespace sourcetest;

namespace {

// Both identifiers are 24 characters long, because requestsFor reads the client as the 24
// characters after the leading slash of "/<client>/<digest>"; a different length would break its
// keys.
constexpr const char* kClientA = "aaaaaaaaaaaaaaaaaaaaaaaa";
constexpr const char* kClientB = "bbbbbbbbbbbbbbbbbbbbbbbb";

// Reads a picture from the application bundle's Resources folder; a missing file gives empty data,
// which the size assertions in the stock-picture test report.
NSData bundleResource(const std::string& file) {
  return NSDataWithContentsOfFile(std::string(MRV_BUNDLE_PATH) + "/Contents/Resources/" + file)
      .value_or(NSData{});
}

class AvatarsIoLoaderTest : public SourceFixture {
 protected:
  void SetUp() override {
    SourceFixture::SetUp();
    // The loader is one shared instance, and it refuses an address it has already tried
    // (loadImageForEmail returns false, as in CaseVariantsAreTriedAndCachedSeparately), so its
    // memory is cleared or a reused address would send no requests.
    loader().clearCheckedAvatars();
    // Points the source at the recording server and gives it both namespaces, which every test
    // here expects to be asked.
    defaults().setObject(PlistValue(server_.baseURL()), kMRVAvatarsIoURLKey);
    defaults().setObject(PlistValue(kClientA), kMRVAvatarsIoClientIdAKey);
    defaults().setObject(PlistValue(kClientB), kMRVAvatarsIoClientIdBKey);
  }
  static MRVAvatarsIoLoader& loader() { return MRVAvatarsIoLoader::sharedLoader(); }

  // Answers "/<client>/<digest>" by the table "<client> <size>" -> body; anything else is a
  // 404 with an empty body.
  void serve(std::map<std::string, NSData> bodies) {
    server_.setHandler([bodies = std::move(bodies)](const httplib::Request& req, httplib::Response& res) {
      // The client is the text between the first and second slash: for "/bbb…b/<digest>" find('/',
      // 1) gives 25, so substr(1, 24) yields the 24-character client.
      const std::string client = req.path.substr(1, req.path.find('/', 1) - 1);
      // The key joins client and size query, e.g. "<kClientB> medium"; a missing size parameter
      // gives an empty size and no match.
      auto it = bodies.find(client + " " + req.get_param_value("size"));
      if (it == bodies.end()) {
        res.status = 404;
        return;
      }
      answerWith(res, it->second);
    });
  }
  // "<client> <query>" of every request, for the given address.
  std::multiset<std::string> requestsFor(const std::string& email) const {
    std::multiset<std::string> out;
    for (const auto& r : server_.requests()) {
      const std::string digest = r.path.substr(r.path.rfind('/') + 1);
      // A multiset, so a request made twice shows up as a count of 2, e.g. "<kClientA>
      // size=medium".
      if (digest == MD5Email(email)) out.insert(r.path.substr(1, 24) + " " + r.query);
    }
    return out;
  }
};

TEST_F(AvatarsIoLoaderTest, AsksBothNamespacesForTheMediumPictureAndRegistersWithPriority5) {
  serve({{std::string(kClientB) + " medium", pngOf(50, 50, 255, 0, 0)}});
  // The leading space and capitals are deliberate: the digest below is taken from the trimmed,
  // lower-case form, while reports and the cache keep this exact spelling.
  const std::string address = " Jane@Example.org";

  EXPECT_TRUE(loader().loadImageForEmail(address, 100));
  ASSERT_TRUE(settle(loader()));

  const std::string digest = MD5Email("jane@example.org");
  std::set<std::string> paths;
  // A set drops duplicates, so the request count check below is what proves each of the three
  // requests was made only once.
  for (const auto& r : server_.requests()) paths.insert(r.path + "?" + r.query);
  // Client A answered nothing usable, so it was also asked for the large picture.
  EXPECT_EQ(paths, (std::set<std::string>{
                       std::string("/") + kClientA + "/" + digest + "?size=medium",
                       std::string("/") + kClientA + "/" + digest + "?size=large",
                       std::string("/") + kClientB + "/" + digest + "?size=medium",
                   }));
  EXPECT_EQ(server_.requestCount(), 3u);
  for (const auto& r : server_.requests()) expectPlainGet(r);

  ASSERT_EQ(recorder_.reportsFor(address).size(), 1u);
  MRVAvatarRef avatar = MRVAvatarLoader::allAvatars().avatarForEmail(address);
  ASSERT_TRUE(avatar);
  EXPECT_EQ(avatar->priority(), 5);
  // The 50-pixel picture is registered 100 pixels wide, the size passed to loadImageForEmail;
  // pixel (50, 50) therefore lies inside the red picture.
  EXPECT_EQ(avatar->image()->size().width, 100);
  EXPECT_EQ(pixel(*avatar->image(), 50, 50).r, 255u);
  EXPECT_TRUE(loader().cache()->hasCacheForKey(address));
}

// What the medium answer is decides whether the large one is asked for and what is reported.
TEST_F(AvatarsIoLoaderTest, TheMediumAnswerDecidesAboutTheLargeRequest) {
  const NSData picture = pngOf(30, 30, 0, 0, 255);
  struct Case {
    std::string name;
    // nullopt stands for a 404 with no body.
    std::optional<NSData> medium;  // nullopt: 404 with no body
    std::optional<NSData> large;
    bool asksLarge;
    bool reported;
  };
  // A medium body of 20 bytes or fewer counts as no answer and leads to the large request. A
  // 21-byte body that is not a picture ends the lookup with no large request and no report. A
  // 20-byte large body is never reported.
  const std::vector<Case> cases = {
      {"no-medium", std::nullopt, picture, true, true},
      {"medium-20-bytes", NSData(20, 'x'), picture, true, true},
      {"medium-21-bytes", NSData(21, 'x'), picture, false, false},
      {"medium-picture", picture, picture, false, true},
      {"large-20-bytes", std::nullopt, NSData(20, 'x'), true, false},
      {"neither", std::nullopt, std::nullopt, true, false},
  };
  // Only client A answers; client B's namespace is empty for every case.
  std::map<std::string, std::pair<std::optional<NSData>, std::optional<NSData>>> byDigest;
  // Every request must carry one of these digests, because the handler looks them up with at,
  // which throws for an unknown key.
  for (const auto& c : cases) byDigest[MD5Email(c.name + "@example.org")] = {c.medium, c.large};
  server_.setHandler([&](const httplib::Request& req, httplib::Response& res) {
    const std::string digest = req.path.substr(req.path.rfind('/') + 1);
    // rfind with position 0 is a prefix test: true only when the path starts with "/<kClientA>/".
    const bool clientA = req.path.rfind(std::string("/") + kClientA + "/", 0) == 0;
    const auto& answers = byDigest.at(digest);
    // Any size other than medium is served the large answer.
    const auto& body = req.get_param_value("size") == "medium" ? answers.first : answers.second;
    if (!clientA || !body) {
      res.status = 404;
      return;
    }
    answerWith(res, *body);
  });

  // All six lookups are started before settling, so they run together and are told apart only by
  // their digests.
  for (const auto& c : cases) EXPECT_TRUE(loader().loadImageForEmail(c.name + "@example.org", 100));
  ASSERT_TRUE(settle(loader()));

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto asked = requestsFor(c.name + "@example.org");
    EXPECT_EQ(asked.count(std::string(kClientA) + " size=medium"), 1u);
    EXPECT_EQ(asked.count(std::string(kClientA) + " size=large"), c.asksLarge ? 1u : 0u);
    EXPECT_EQ(recorder_.reportsFor(c.name + "@example.org").size(), c.reported ? 1u : 0u);
  }
}

TEST_F(AvatarsIoLoaderTest, StockPicturesOfTheServiceAreNeverReported) {
  const NSData stock32 = bundleResource("default_avatar_32.png");
  const NSData stock64 = bundleResource("default_avatar_64.png");
  ASSERT_GT(stock32.size(), 20u) << "the bundle has no default_avatar_32.png";
  ASSERT_GT(stock64.size(), 20u) << "the bundle has no default_avatar_64.png";
  EXPECT_TRUE(loader().isStockPicture(stock32));
  EXPECT_TRUE(loader().isStockPicture(stock64));
  // Same length, one byte different: not the stock picture.
  NSData altered = stock32;
  // Same length, one bit flipped in the last byte: the comparison has to look at the content, not
  // only the length.
  altered.back() ^= 1;
  EXPECT_FALSE(loader().isStockPicture(altered));

  // Stock picture as the medium answer of both namespaces: no large request, no report.
  serve({{std::string(kClientA) + " medium", stock32}, {std::string(kClientB) + " medium", stock64}});
  ASSERT_TRUE(loader().loadImageForEmail("nobody@example.org", 100));
  ASSERT_TRUE(settle(loader()));
  EXPECT_EQ(requestsFor("nobody@example.org"),
            (std::multiset<std::string>{std::string(kClientA) + " size=medium",
                                        std::string(kClientB) + " size=medium"}));
  EXPECT_TRUE(recorder_.reports().empty());
  // Stock answers are not cached either, so a later lookup is not served a stock picture from the
  // cache.
  EXPECT_FALSE(loader().cache()->hasCacheForKey("nobody@example.org"));
}

TEST_F(AvatarsIoLoaderTest, BothNamespacesReportAndTheLastArrivalStays) {
  serve({{std::string(kClientA) + " medium", pngOf(40, 40, 255, 0, 0)},
         {std::string(kClientB) + " medium", pngOf(40, 40, 0, 255, 0)}});
  const std::string address = "both@example.org";
  ASSERT_TRUE(loader().loadImageForEmail(address, 100));
  ASSERT_TRUE(settle(loader()));
  const auto reports = recorder_.reportsFor(address);
  ASSERT_EQ(reports.size(), 2u);
  // The registry holds the later of the two reported images.
  EXPECT_EQ(MRVAvatarLoader::allAvatars().imageForEmail(address), reports.back().image);
  NSImageRef cached = loader().cache()->imageForKey(address);
  ASSERT_TRUE(cached);
  // The cache is compared by the pixel data of its first representation, not by reference.
  EXPECT_EQ(cached->representations().at(0)->pixels, reports.back().image->representations().at(0)->pixels);
}

TEST_F(AvatarsIoLoaderTest, CaseVariantsAreTriedAndCachedSeparately) {
  serve({{std::string(kClientA) + " medium", pngOf(40, 40, 1, 2, 3)}});
  ASSERT_TRUE(loader().loadImageForEmail("Case@Example.org", 100));
  // The same spelling a second time is refused because the address was already tried, and it sends
  // no requests.
  ASSERT_FALSE(loader().loadImageForEmail("Case@Example.org", 100));
  ASSERT_TRUE(loader().loadImageForEmail("case@example.org", 100));
  ASSERT_TRUE(settle(loader()));
  // One digest, asked once per spelling and namespace (B also for the large picture).
  std::set<std::string> paths;
  for (const auto& r : server_.requests()) paths.insert(r.path.substr(r.path.rfind('/') + 1));
  EXPECT_EQ(paths, std::set<std::string>{MD5Email("case@example.org")});
  // Six requests: for each spelling, A medium, B medium and B large, since B has no medium
  // picture.
  EXPECT_EQ(server_.requestCount(), 6u);
  EXPECT_TRUE(loader().cache()->hasCacheForKey("Case@Example.org"));
  EXPECT_TRUE(loader().cache()->hasCacheForKey("case@example.org"));
  // One report per spelling, because each spelling is a separate key.
  EXPECT_EQ(recorder_.reports().size(), 2u);
}

TEST_F(AvatarsIoLoaderTest, AHigherPriorityPictureIsNeverReplacedByAGravatarPicture) {
  // Gravatar uses the same server; its "/avatar/" route answers blue, while the handler from serve
  // answers red for the AvatarsIo paths.
  defaults().setObject(PlistValue(server_.baseURL()), kMRVGravatarURLKey);
  MRVAvatarLoader& gravatar = MRVSharedLoader(MRVSourceRowNamed("Gravatar"));
  gravatar.clearCheckedAvatars();
  server_.on("GET", "/avatar/.*", [](const httplib::Request&, httplib::Response& res) {
    answerWith(res, pngOf(40, 40, 0, 0, 255));
  });
  serve({{std::string(kClientA) + " medium", pngOf(40, 40, 255, 0, 0)}});

  // Gravatar first, then AvatarsIo: the AvatarsIo picture replaces it and is announced.
  ASSERT_TRUE(gravatar.loadImageForEmail("up@example.org", 100));
  // Waits for the Gravatar report so that the AvatarsIo lookup starts only after it.
  ASSERT_TRUE(pumpMainUntil([&] { return recorder_.reportsFor("up@example.org").size() == 1; }));
  ASSERT_TRUE(loader().loadImageForEmail("up@example.org", 100));
  ASSERT_TRUE(settle(loader()));
  EXPECT_EQ(recorder_.reportsFor("up@example.org").size(), 2u);
  // The Gravatar picture was replaced and the new one was announced, so priority 5 now holds.
  EXPECT_EQ(MRVAvatarLoader::allAvatars().avatarForEmail("up@example.org")->priority(), 5);

  // AvatarsIo first, then Gravatar: the Gravatar picture is dropped without an announcement.
  ASSERT_TRUE(loader().loadImageForEmail("down@example.org", 100));
  ASSERT_TRUE(settle(loader()));
  ASSERT_EQ(recorder_.reportsFor("down@example.org").size(), 1u);
  ASSERT_TRUE(gravatar.loadImageForEmail("down@example.org", 100));
  ASSERT_TRUE(settle(gravatar));
  EXPECT_EQ(recorder_.reportsFor("down@example.org").size(), 1u);
  MRVAvatarRef avatar = MRVAvatarLoader::allAvatars().avatarForEmail("down@example.org");
  EXPECT_EQ(avatar->priority(), 5);
  // Red is the AvatarsIo picture; the blue Gravatar picture did not displace it.
  EXPECT_EQ(pixel(*avatar->image(), 50, 50).r, 255u);
  // The dropped picture is still in the Gravatar cache for its own source.
  EXPECT_TRUE(gravatar.cache()->hasCacheForKey("down@example.org"));
}

TEST_F(AvatarsIoLoaderTest, TheSizeArgumentChangesNothingInTheRequests) {
  serve({});
  // 37 is an odd size on purpose; the queries below show that only medium and large are ever
  // requested.
  ASSERT_TRUE(loader().loadImageForEmail("sized@example.org", 37));
  ASSERT_TRUE(settle(loader()));
  for (const auto& r : server_.requests()) EXPECT_TRUE(r.query == "size=medium" || r.query == "size=large") << r.query;
  // Four requests: serve({}) answers 404 everywhere, so each of the two namespaces is asked for
  // medium and then large.
  EXPECT_EQ(server_.requestCount(), 4u);
}

}  // namespace
