// The Google+ source against two recording servers on 127.0.0.1: the profile host, which
// redirects, and the Google+ host, which serves the profile page and the photo.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "SourceTestSupport.h"
#include "sources/MRVGooglePlusLoader.h"

using namespace sourcetest;

namespace {

class GooglePlusLoaderTest : public SourceFixture {
 protected:
  // server_ plays the profile host and plus_ the Google+ host. Every /<id>/posts page is given a
  // small HTML answer, so a redirect there lands on a real page.
  void SetUp() override {
    SourceFixture::SetUp();
    loader().clearCheckedAvatars();
    defaults().setObject(PlistValue(server_.baseURL()), kMRVGoogleProfilesURLKey);
    defaults().setObject(PlistValue(plus_.baseURL()), kMRVGooglePlusURLKey);
    plus_.on("GET", "/[^/]+/posts", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("<html>profile</html>", "text/html");
    });
  }
  // A shared singleton whose tried-address record would carry over between tests unless SetUp
  // clears it.
  static MRVGooglePlusLoader& loader() { return MRVGooglePlusLoader::sharedLoader(); }
  // Profile requests redirect to `location` (relative to the Google+ server when it starts
  // with "/").
  void redirectProfilesTo(const std::string& location) {
    // setHandler answers every path on the profile host, whatever the mailbox. For example,
    // "/1/posts" becomes plus_.baseURL() + "/1/posts".
    server_.setHandler([this, location](const httplib::Request&, httplib::Response& res) {
      res.set_redirect(location[0] == '/' ? plus_.baseURL() + location : location);
    });
  }
  void servePhoto(const NSData& photo) {
    // The photo is captured by value because the handler runs after this call has returned.
    plus_.on("GET", "/s2/photos/profile/.*", [photo](const httplib::Request&, httplib::Response& res) {
      answerWith(res, photo);
    });
  }
  // Only /s2/ paths count as photo requests; the /posts page loads after redirects are excluded.
  std::vector<RecordedRequest> photoRequests() const {
    std::vector<RecordedRequest> out;
    for (auto& r : plus_.requests())
      if (r.path.rfind("/s2/", 0) == 0) out.push_back(r);
    return out;
  }

  // A second server, so profile traffic (server_) and Google+ traffic are counted apart.
  RecordingServer plus_;
};

TEST_F(GooglePlusLoaderTest, FollowsTheProfileRedirectAndLoadsThePhotoAtTheAskedSize) {
  // The first segment after plus_'s base is the profile identifier that appears in the photo path
  // below.
  redirectProfilesTo("/104857392012345678901/posts");
  servePhoto(pngOf(64, 64, 0, 160, 0));
  const std::string address = "jane.roe@gmail.com";
  EXPECT_TRUE(loader().loadImageForEmail(address, 48));
  ASSERT_TRUE(pumpMainUntil([&] { return !recorder_.reportsFor(address).empty(); }));

  auto profiles = server_.requests();
  ASSERT_EQ(profiles.size(), 1u);
  // The part of the address before "@" becomes the profile path, with caching disabled by the
  // Cache-Control header.
  EXPECT_EQ(profiles[0].target, "/jane.roe");
  EXPECT_TRUE(profiles[0].hasHeader("Cache-Control"));
  auto photos = photoRequests();
  ASSERT_EQ(photos.size(), 1u);
  expectPlainGet(photos[0]);
  // The asked size 48 goes into sz, yet the reported avatar is still 100 wide.
  EXPECT_EQ(photos[0].target, "/s2/photos/profile/104857392012345678901?sz=48");

  MRVAvatarRef avatar = MRVAvatarLoader::allAvatars().avatarForEmail(address);
  ASSERT_TRUE(avatar);
  EXPECT_EQ(avatar->priority(), 2);
  EXPECT_EQ(avatar->image()->size().width, 100);
  EXPECT_EQ(pixel(*avatar->image(), 50, 50).g, 160u);
  EXPECT_TRUE(loader().cache()->hasCacheForKey(address));
}

TEST_F(GooglePlusLoaderTest, OnlyGoogleMailAddressesAreTriedAndOthersCostNothing) {
  servePhoto(pngOf(8, 8, 1, 2, 3));
  redirectProfilesTo("/1/posts");
  for (const char* other : {"john@example.com", "JANE@GMAIL.COM", "jane@gmail.co", "gmail.com@example.com"}) {
    SCOPED_TRACE(other);
    EXPECT_FALSE(loader().loadImageForEmail(other, 100));
    // Rejected addresses are not even recorded as tried.
    EXPECT_FALSE(loader().checkedAvatars().avatarForEmail(other));
  }
  EXPECT_FALSE(loader().loadImageForEmail(std::nullopt, 100));
  // The suffix test is plain: no at-sign or dot is needed before the domain.
  EXPECT_TRUE(loader().loadImageForEmail("x@googlemail.com", 100));
  EXPECT_TRUE(loader().loadImageForEmail("notgmail.com", 100));
  ASSERT_TRUE(settle(loader()));
  // Only the two accepted addresses reached the profile host.
  EXPECT_EQ(server_.requestCount(), 2u);
}

TEST_F(GooglePlusLoaderTest, MailboxNamesAreOnePathSegment) {
  redirectProfilesTo("/2/posts");
  servePhoto(NSData(10, 'x'));
  // The mailbox is escaped into one path segment: "/", "?", "=" and "#" are escaped and "+" is
  // kept. A string with no "@" is used whole as the mailbox.
  const std::map<std::string, std::string> targets = {
      {"a/b@gmail.com", "/a%2Fb"},
      {"..@gmail.com", ""},  // not a name: no request at all
      {"q?x=1@gmail.com", "/q%3Fx%3D1"},
      {"h#f@gmail.com", "/h%23f"},
      {"first+tag@gmail.com", "/first+tag"},
      {"gmail.com", "/gmail.com"},
  };
  for (auto& [address, target] : targets) EXPECT_TRUE(loader().loadImageForEmail(address, 100));
  ASSERT_TRUE(settle(loader()));
  std::set<std::string> sent;
  for (auto& r : server_.requests()) sent.insert(r.target);
  std::set<std::string> expected;
  for (auto& [address, target] : targets)
    if (!target.empty()) expected.insert(target);
  EXPECT_EQ(sent, expected);
}

// Each of these ends the lookup without a report; the address stays tried.
TEST_F(GooglePlusLoaderTest, LocationsWithoutAProfileAndUnusablePhotosEndSilently) {
  // photoAsked is true where the redirect lands on an identifier, so a photo request must follow.
  struct Case {
    std::string location;  // where the profile request lands ("/..." on the Google+ server)
    NSData photo;
    bool photoAsked;
  };
  const NSData good = pngOf(16, 16, 9, 9, 9);
  // "outside" leaves plus_'s base and "exactly-the-base" has no segment after it, so neither
  // yields an identifier. The last two reach the photo stage and fail on the bytes served.
  const std::map<std::string, Case> cases = {
      {"outside", {"http://localhost:1/elsewhere", good, false}},
      {"exactly-the-base", {"/", good, false}},
      {"not-a-photo", {"/3/posts", NSData(300, 'x'), true}},
      {"empty-photo", {"/4/posts", NSData(), true}},
  };
  std::map<std::string, const Case*> byMailbox;
  for (auto& [name, c] : cases) byMailbox["/" + name] = &c;
  // The profile request path is "/<case name>", which picks the redirect for that case.
  server_.setHandler([&](const httplib::Request& req, httplib::Response& res) {
    const Case& c = *byMailbox.at(req.path);
    res.set_redirect(c.location[0] == '/' ? plus_.baseURL() + c.location : c.location);
  });
  // The base page is answered, so the "exactly-the-base" redirect itself succeeds and only the
  // missing identifier ends the lookup.
  plus_.on("GET", "/", [](const httplib::Request&, httplib::Response& res) { res.set_content("home", "text/html"); });
  // Finds the case by matching the captured identifier against its location "/<id>/posts".
  plus_.on("GET", "/s2/photos/profile/(.*)", [&](const httplib::Request& req, httplib::Response& res) {
    for (auto& [name, c] : cases)
      if (c.location == "/" + std::string(req.matches[1]) + "/posts") return answerWith(res, c.photo);
  });
  for (auto& [name, c] : cases) EXPECT_TRUE(loader().loadImageForEmail(name + "@gmail.com", 100));
  ASSERT_TRUE(settle(loader()));
  std::size_t asked = 0;
  for (auto& [name, c] : cases) {
    if (c.photoAsked) ++asked;
    EXPECT_FALSE(loader().loadImageForEmail(name + "@gmail.com", 100)) << name;
    EXPECT_FALSE(loader().cache()->hasCacheForKey(name + "@gmail.com")) << name;
  }
  // Photo requests equal the number of cases that reached the photo stage, so the other cases
  // asked for no photo.
  EXPECT_EQ(photoRequests().size(), asked);
  EXPECT_TRUE(recorder_.reports().empty());
}

TEST_F(GooglePlusLoaderTest, TheIdentifierIsTheFirstSegmentAfterTheBase) {
  // A fixed base, so the locations below are judged against a known prefix.
  defaults().setObject(PlistValue(std::string("https://plus.google.com")), kMRVGooglePlusURLKey);
  struct Case {
    std::string location;
    std::optional<std::string> identifier;
  };
  // The identifier is the first segment after the base, and the base is found anywhere in the
  // string. That is why the location whose query holds the base yields "99". A bare base, another
  // host or an empty location yields nothing.
  for (const Case& c : std::vector<Case>{
           {"https://plus.google.com/1234/posts/xyz", std::string("1234")},
           {"https://plus.google.com/+JaneRoe", std::string("+JaneRoe")},
           {"https://plus.google.com/", std::nullopt},
           {"https://profiles.google.com/jane", std::nullopt},
           {"https://example.com/?u=https://plus.google.com/99/x", std::string("99")},
           {"", std::nullopt},
       }) {
    SCOPED_TRACE(c.location);
    EXPECT_EQ(MRVGooglePlusLoader::profileIdentifierFromLocation(MRVSettings(), c.location), c.identifier);
  }
}

}  // namespace
