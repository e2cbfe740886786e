// The Gravatar source against a recording server on 127.0.0.1.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>

#include "SourceTestSupport.h"
#include "util/NSString+VLAdditions.h"

using namespace sourcetest;

namespace {

class GravatarLoaderTest : public SourceFixture {
 protected:
  // Points the Gravatar URL at server_ and clears the shared loader's tried addresses, which would
  // otherwise carry over from earlier tests.
  void SetUp() override {
    SourceFixture::SetUp();
    loader().clearCheckedAvatars();
    defaults().setObject(PlistValue(server_.baseURL()), kMRVGravatarURLKey);
  }
  // The Gravatar loader is reached through the source table by its row name.
  static MRVAvatarLoader& loader() { return MRVSharedLoader(MRVSourceRowNamed("Gravatar")); }
  // Serves `body` for every avatar path.
  void serve(const NSData& body) {
    // Every /avatar/<digest> path gets the same body.
    server_.on("GET", "/avatar/.*", [body](const httplib::Request&, httplib::Response& res) {
      answerWith(res, body);
    });
  }
};

TEST_F(GravatarLoaderTest, AsksForTheDigestOfTheNormalisedAddressAndRegistersTheAvatar) {
  serve(pngOf(40, 40, 0, 0, 255));
  // Has blanks around it and mixed case. The digest is taken from the normalised form, but
  // registration and caching keep the string exactly as passed.
  const std::string address = "  John.Doe@Example.COM ";

  EXPECT_TRUE(loader().loadImageForEmail(address, 100));
  ASSERT_TRUE(pumpMainUntil([&] { return !recorder_.reportsFor(address).empty(); }));

  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  expectPlainGet(requests[0]);
  // The path carries the digest of the normalised address. In the query, d=404 asks the service
  // for a 404 instead of a default picture when it has none.
  EXPECT_EQ(requests[0].path, "/avatar/8eb1b522f60d11fa897de1dc6351b7e8");
  EXPECT_EQ(requests[0].query, "s=100&d=404");

  // Registered and cached under the address exactly as passed, with the Gravatar priority.
  MRVAvatarRef avatar = MRVAvatarLoader::allAvatars().avatarForEmail(address);
  ASSERT_TRUE(avatar);
  EXPECT_EQ(avatar->priority(), 4);
  // The registered avatar and the reported image are the same object.
  EXPECT_EQ(avatar->image(), recorder_.reportsFor(address)[0].image);
  EXPECT_EQ(avatar->image()->size().width, 100);
  EXPECT_EQ(avatar->image()->size().height, 100);
  EXPECT_TRUE(loader().cache()->hasCacheForKey(address));
  // The normalised form is never used as a cache key.
  EXPECT_FALSE(loader().cache()->hasCacheForKey("john.doe@example.com"));
  EXPECT_EQ(pixel(*avatar->image(), 50, 50).b, 255u);
}

TEST_F(GravatarLoaderTest, TheRequestedSizeGoesIntoTheQueryButTheAvatarStays100) {
  // A 300×300 picture asked for at size 48: the query carries 48, but the avatar is still scaled
  // to 100.
  serve(pngOf(300, 300, 0, 200, 0));
  const std::string address = "size@example.com";
  EXPECT_TRUE(loader().loadImageForEmail(address, 48));
  ASSERT_TRUE(pumpMainUntil([&] { return !recorder_.reportsFor(address).empty(); }));
  ASSERT_EQ(server_.requestCount(), 1u);
  EXPECT_EQ(server_.requests()[0].query, "s=48&d=404");
  EXPECT_EQ(recorder_.reportsFor(address)[0].image->size().width, 100);
}

TEST_F(GravatarLoaderTest, APortraitPictureIsFittedAndCentredOnTheDisc) {
  serve(pngOf(80, 120, 255, 0, 0));
  const std::string address = "portrait@example.com";
  ASSERT_TRUE(loader().loadImageForEmail(address, 100));
  ASSERT_TRUE(pumpMainUntil([&] { return !recorder_.reportsFor(address).empty(); }));
  NSImageRef avatar = recorder_.reportsFor(address)[0].image;
  ASSERT_TRUE(avatar);
  ASSERT_EQ(avatar->representations().at(0)->pixelsWide, 100);
  ASSERT_EQ(avatar->representations().at(0)->pixelsHigh, 100);
  // Drawn 66.7 wide from x = 16.7: white margins left and right inside the disc, red between.
  struct Probe {
    int x;
    bool red;
  };
  // x=12 and x=87 lie outside the drawn band of about 16.7 to 83.3 but inside the disc on row 50.
  // x=20, 50 and 80 lie inside the picture.
  for (Probe p : {Probe{12, false}, Probe{20, true}, Probe{50, true}, Probe{80, true}, Probe{87, false}}) {
    RGBA c = pixel(*avatar, p.x, 50);
    SCOPED_TRACE(p.x);
    EXPECT_EQ(c.a, 255u);
    if (p.red) {
      EXPECT_EQ(c.r, 255u);
      EXPECT_LT(c.g, 10u);
    } else {
      EXPECT_GT(c.g, 245u);  // white
    }
  }
  EXPECT_EQ(pixel(*avatar, 1, 1).a, 0u);  // outside the disc
}

TEST_F(GravatarLoaderTest, AnAddressIsAskedForOnceUntilTheTriedAddressesAreCleared) {
  serve(pngOf(40, 40, 10, 20, 30));
  const std::string address = "once@example.com";
  EXPECT_TRUE(loader().loadImageForEmail(address, 100));
  // Still false while the first lookup is running, because the address is marked as tried when its
  // lookup starts.
  EXPECT_FALSE(loader().loadImageForEmail(address, 100));
  ASSERT_TRUE(pumpMainUntil([&] { return !recorder_.reportsFor(address).empty(); }));
  ASSERT_TRUE(settle(loader()));
  EXPECT_FALSE(loader().loadImageForEmail(address, 100));
  ASSERT_TRUE(settle(loader()));
  EXPECT_EQ(server_.requestCount(), 1u);
  EXPECT_EQ(recorder_.reportsFor(address).size(), 1u);

  // Cleared: answered from the disk cache, still without a request.
  loader().clearCheckedAvatars();
  // Removes the registered avatars as well, so the second report can only come from the disk
  // cache.
  MRVAvatarLoader::allAvatars().removeAllAvatars();
  EXPECT_TRUE(loader().loadImageForEmail(address, 100));
  // The request count stays at 1, which shows the picture came from the disk cache.
  ASSERT_TRUE(pumpMainUntil([&] { return recorder_.reportsFor(address).size() == 2; }));
  EXPECT_EQ(server_.requestCount(), 1u);
  EXPECT_EQ(MRVAvatarLoader::allAvatars().avatarForEmail(address)->priority(), 4);

  // A missing address is refused.
  EXPECT_FALSE(loader().loadImageForEmail(std::nullopt, 100));
}

TEST_F(GravatarLoaderTest, AddressesDifferingInCaseShareTheDigestButNotTheCacheKey) {
  serve(pngOf(40, 40, 0, 0, 0));
  // The tried record keys the exact string, so both spellings start lookups. Both ask for the same
  // digest path, and each is cached and registered under its own spelling.
  ASSERT_TRUE(loader().loadImageForEmail("Mixed@Example.com", 100));
  ASSERT_TRUE(loader().loadImageForEmail("mixed@example.com", 100));
  ASSERT_TRUE(pumpMainUntil([&] {
    return recorder_.reportsFor("Mixed@Example.com").size() == 1 &&
           recorder_.reportsFor("mixed@example.com").size() == 1;
  }));
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, requests[1].path);
  EXPECT_TRUE(loader().cache()->hasCacheForKey("Mixed@Example.com"));
  EXPECT_TRUE(loader().cache()->hasCacheForKey("mixed@example.com"));
  EXPECT_EQ(MRVAvatarLoader::allAvatars().count(), 2u);
}

TEST_F(GravatarLoaderTest, TheBadgeIsStampedOnTheReportedAndTheCachedPicture) {
  serve(pngOf(100, 100, 0, 0, 255));
  ASSERT_TRUE(loader().loadImageForEmail("plain@example.com", 100));
  ASSERT_TRUE(pumpMainUntil([&] { return !recorder_.reportsFor("plain@example.com").empty(); }));
  // The badge setting is turned on only after the first picture is reported, so only the second
  // picture is badged.
  defaults().setBool(true, kMRVShowBadgeKey);
  ASSERT_TRUE(loader().loadImageForEmail("badged@example.com", 100));
  ASSERT_TRUE(pumpMainUntil([&] { return !recorder_.reportsFor("badged@example.com").empty(); }));

  NSImageRef overlay = loader().overlayImage();
  ASSERT_TRUE(overlay) << "the bundle has no gravatar_overlay artwork";
  const NSImage& plain = *recorder_.reportsFor("plain@example.com")[0].image;
  const NSImage& badged = *recorder_.reportsFor("badged@example.com")[0].image;
  // More than 20 differing pixels means the overlay was actually drawn, and the difference is not
  // just a rounding change.
  int differing = 0;
  for (int y = 0; y < 100; ++y)
    for (int x = 0; x < 100; ++x) {
      RGBA a = pixel(plain, x, y), b = pixel(badged, x, y);
      if (a.r != b.r || a.g != b.g || a.b != b.b || a.a != b.a) ++differing;
    }
  EXPECT_GT(differing, 20);

  // What the cache holds is the badged picture, pixel for pixel.
  NSImageRef cached = loader().cache()->imageForKey("badged@example.com");
  ASSERT_TRUE(cached);
  // The raw pixel buffers are compared, so the cache holds the badged result and not the
  // downloaded original.
  EXPECT_EQ(cached->representations().at(0)->pixels, badged.representations().at(0)->pixels);
}

// Each of these answers ends the lookup without a report; the address stays tried.
TEST_F(GravatarLoaderTest, UnusableAnswersEndTheLookupSilently) {
  std::map<std::string, std::function<void(httplib::Response&)>> answers = {
      {"empty", [](httplib::Response& res) { res.set_content("", "image/png"); }},
      {"twenty-bytes", [](httplib::Response& res) { res.set_content(std::string(20, 'x'), "image/png"); }},
      {"not-an-image", [](httplib::Response& res) { res.set_content(std::string(4000, 'x'), "image/png"); }},
      {"html-error", [](httplib::Response& res) {
         res.status = 404;
         res.set_content("<html><body>404 Not Found</body></html>", "text/html");
       }},
      {"truncated-png", [](httplib::Response& res) {
         NSData png = pngOf(60, 60, 1, 2, 3);
         res.set_content(std::string(png.begin(), png.begin() + png.size() / 2), "image/png");
       }},
      {"huge-dimensions", [](httplib::Response& res) { answerWith(res, hugeBMPHeader(20000), "image/bmp"); }},
      {"over-size-cap", [](httplib::Response& res) { answerWith(res, noisyPngOf(300, 300)); }},
      {"redirect-to-file", [](httplib::Response& res) { res.set_redirect("file:///etc/passwd"); }},
      {"redirect-loop", [](httplib::Response& res) { res.set_redirect("/avatar/loop"); }},
  };
  std::map<std::string, std::string> caseOfPath;
  // Maps each case's digest path back to its name, so one handler can serve every case; the digest
  // here uses MD5Email.
  for (auto& [name, answer] : answers) caseOfPath["/avatar/" + MD5Email(name + "@example.com")] = name;
  server_.on("GET", "/avatar/.*", [&](const httplib::Request& req, httplib::Response& res) {
    // The loop path redirects to itself without end; the loader has to stop following it.
    if (req.path == "/avatar/loop") return res.set_redirect("/avatar/loop");
    answers.at(caseOfPath.at(req.path))(res);
  });
  // The size cap is lowered below the body of the "over-size-cap" answer only.
  ASSERT_GT(noisyPngOf(300, 300).size(), 64u * 1024);
  // The cap is shared by the whole process, so the old value is saved and put back.
  const std::size_t previousCap = NSURLLoadingLimitsShared().maxResponseBytes;
  NSURLLoadingLimitsShared().maxResponseBytes = 64 * 1024;

  for (auto& [name, answer] : answers) EXPECT_TRUE(loader().loadImageForEmail(name + "@example.com", 100));
  ASSERT_TRUE(settle(loader()));
  // Restored only after settle, so every lookup ran under the lowered cap.
  NSURLLoadingLimitsShared().maxResponseBytes = previousCap;

  std::set<std::string> asked;
  for (const auto& r : server_.requests()) asked.insert(r.path);
  // Every case reached the server, so each failure comes from its answer and not from a skipped
  // request.
  for (auto& [path, name] : caseOfPath) EXPECT_TRUE(asked.count(path)) << name;
  EXPECT_TRUE(recorder_.reports().empty());
  EXPECT_EQ(MRVAvatarLoader::allAvatars().count(), 0u);
  for (auto& [name, answer] : answers) {
    EXPECT_FALSE(loader().cache()->hasCacheForKey(name + "@example.com")) << name;
    EXPECT_FALSE(loader().loadImageForEmail(name + "@example.com", 100)) << name;
  }
}

TEST_F(GravatarLoaderTest, APictureOfOnePixelStillBecomesAFullAvatar) {
  // A single pixel is stretched to fill the whole 100-pixel avatar with its colour.
  serve(pngOf(1, 1, 0, 128, 0));
  ASSERT_TRUE(loader().loadImageForEmail("dot@example.com", 100));
  ASSERT_TRUE(pumpMainUntil([&] { return !recorder_.reportsFor("dot@example.com").empty(); }));
  NSImageRef avatar = recorder_.reportsFor("dot@example.com")[0].image;
  EXPECT_EQ(avatar->representations().at(0)->pixelsWide, 100);
  RGBA c = pixel(*avatar, 50, 50);
  EXPECT_EQ(c.g, 128u);
  EXPECT_EQ(c.r, 0u);
}

TEST_F(GravatarLoaderTest, APeerThatNeverAnswersDoesNotHoldUpTheCaller) {
  // Every request is held open until it is released.
  server_.setHandler(server_.holdUntilReleased());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(loader().loadImageForEmail("silent@example.com", 100));
  // Returns in under a second, so the download does not run on the caller's thread.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  // Waits until the first request has actually reached the server before the next calls.
  ASSERT_TRUE(server_.waitForRequests(1, 10));
  // Other addresses are still started while the request hangs.
  EXPECT_TRUE(loader().loadImageForEmail("silent2@example.com", 100));
  // An address whose request is still pending counts as tried.
  EXPECT_FALSE(loader().loadImageForEmail("silent@example.com", 100));
  server_.release();  // answers 503 with no body
  ASSERT_TRUE(settle(loader()));
  EXPECT_TRUE(recorder_.reports().empty());
}

TEST_F(GravatarLoaderTest, NoConfiguredServiceMeansNoRequest) {
  // With an empty service URL the call still returns true, but nothing is requested and nothing is
  // reported.
  defaults().setObject(PlistValue(std::string()), kMRVGravatarURLKey);
  serve(pngOf(10, 10, 1, 1, 1));
  EXPECT_TRUE(loader().loadImageForEmail("unset@example.com", 100));
  ASSERT_TRUE(settle(loader()));
  EXPECT_EQ(server_.requestCount(), 0u);
  EXPECT_TRUE(recorder_.reports().empty());
}

}  // namespace
