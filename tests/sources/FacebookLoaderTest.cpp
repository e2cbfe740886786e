// The Facebook source against a recording server on 127.0.0.1 (web site and Graph API), and
// the reading of the search page.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <set>

#include "SourceTestSupport.h"
#include "sources/MRVFacebookLoader.h"

using namespace sourcetest;

namespace {

// A minimal results page: a link around an img with class "img", then a text link with the same
// href. The profile name is read from the img's parent link.
std::string resultPage(const std::string& href) {
  return "<html><head><title>Search</title></head><body><div id=results><div class=item><a href=\"" + href +
         "\"><img class=\"img\" src=\"p.jpg\" alt=\"\"></a><a href=\"" + href + "\">Jane Roe</a></div></body></html>";
}

class FacebookLoaderTest : public SourceFixture {
 protected:
  // The loader is a shared singleton, so its tried addresses are cleared. It is pointed at server_
  // for search pages and at graph_ for pictures.
  void SetUp() override {
    SourceFixture::SetUp();
    loader().clearCheckedAvatars();
    defaults().setObject(PlistValue(server_.baseURL()), kMRVFacebookURLKey);
    defaults().setObject(PlistValue(graph_.baseURL()), kMRVFacebookGraphURLKey);
  }
  static MRVFacebookLoader& loader() { return MRVFacebookLoader::sharedLoader(); }
  void servePage(const std::string& html) {
    // html is captured by value because the handler outlives this call.
    server_.on("GET", "/search.php", [html](const httplib::Request&, httplib::Response& res) {
      res.set_content(html, "text/html");
    });
  }
  void servePicture(const NSData& body) {
    // The regex target matches the picture of any profile name.
    graph_.on("GET", "/.*/picture", [body](const httplib::Request&, httplib::Response& res) { answerWith(res, body); });
  }

  RecordingServer graph_;
};

TEST_F(FacebookLoaderTest, ReadsTheFirstResultsProfileAndLoadsItsPicture) {
  servePage(resultPage("https://www.facebook.com/jane.roe"));
  servePicture(pngOf(50, 50, 0, 0, 200));
  const std::string address = "jane+fb@example.com";
  EXPECT_TRUE(loader().loadImageForEmail(address, 64));
  ASSERT_TRUE(pumpMainUntil([&] { return !recorder_.reportsFor(address).empty(); }));

  auto pages = server_.requests();
  ASSERT_EQ(pages.size(), 1u);
  expectPlainGet(pages[0]);
  // The address is percent-encoded in q: '+' becomes %2B and '@' becomes %40.
  EXPECT_EQ(pages[0].target, "/search.php?q=jane%2Bfb%40example.com&type=users&init=srp");
  auto pictures = graph_.requests();
  ASSERT_EQ(pictures.size(), 1u);
  expectPlainGet(pictures[0]);
  // Width and height are the requested 64, yet the stored avatar is 100 wide.
  EXPECT_EQ(pictures[0].target, "/jane.roe/picture?width=64&height=64");

  MRVAvatarRef avatar = MRVAvatarLoader::allAvatars().avatarForEmail(address);
  ASSERT_TRUE(avatar);
  EXPECT_EQ(avatar->priority(), MRVSourceRowNamed("Facebook").priority);
  EXPECT_EQ(avatar->image()->size().width, 100);
  EXPECT_EQ(pixel(*avatar->image(), 50, 50).b, 200u);
  EXPECT_TRUE(loader().cache()->hasCacheForKey(address));
}

TEST_F(FacebookLoaderTest, TheProfileNameComesFromTheParentLinkOfTheFirstExactImgClass) {
  struct Case {
    const char* name;
    std::string html;
    std::optional<std::string> profile;
  };
  // Only a class of exactly "img" matches. The name is the last path segment with any trailing
  // slash dropped and any query kept. If the first match has no href the result is nothing, even
  // when a later match has one. A '<' inside a script does not disturb the search.
  for (const Case& c : std::vector<Case>{
           {"first of several", "<a href='/first'><img class='img'></a><a href='/second'><img class='img'></a>", "first"},
           {"two classes do not match", "<a href='/two'><img class='img pic'></a><a href='/one'><img class=img></a>", "one"},
           {"trailing slash", "<a href='https://www.facebook.com/jane.roe/'><img class='img'></a>", "jane.roe"},
           {"query stays", "<a href='https://www.facebook.com/profile.php?id=4'><img class='img'></a>", "profile.php?id=4"},
           {"nested deeper", "<div><span><a href='/x/y/deep'><b>t</b><img class='img'></a></span></div>", "deep"},
           {"no href", "<a><img class='img'></a><a href='/later'><img class='img'></a>", std::nullopt},
           {"parent is not a link", "<div><img class='img'></div>", std::nullopt},
           {"no result", "<html><body><p>No results</p></body></html>", std::nullopt},
           {"upper-case markup", "<A HREF='/shout'><IMG CLASS='img'></A>", "shout"},
           {"tidies into nothing", "\x01\x02\x03", std::nullopt},
           {"script before", "<script>if (a<b && c<d) f(a<b c d e)</script><a href='/s'><img class='img'></a>", "s"},
           // Pages that ask the parser for more than search pages do are not parsed.
           {"many attributes", [] {
              // Builds one tag with 64 extra attributes, a0 to a63.
              std::string tag = "<a href='/many'";
              for (int i = 0; i < 64; ++i) tag += " a" + std::to_string(i);
              return tag + "><img class='img'></a>";
            }(), std::nullopt},
           {"over the cap", "<a href='/big'><img class='img'></a>" + std::string(MRVFacebookLoader::kSearchPageMaxBytes, ' '),
            std::nullopt},
           {"empty", "", std::nullopt},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MRVFacebookLoader::profileNameFromSearchPage(dataFromString(c.html)), c.profile);
  }
}

// Each of these ends the lookup without a report; the address stays tried.
TEST_F(FacebookLoaderTest, UnusablePagesNamesAndPicturesEndSilently) {
  ASSERT_TRUE(loader().defaultImageData()) << "the bundle has no facebook-default.gif";
  struct Case {
    std::string html;
    NSData picture;
    std::string pictureTarget;  // "": no picture request
  };
  const NSData good = pngOf(50, 50, 1, 2, 3);
  const std::map<std::string, Case> cases = {
      {"no-result", {"<html><body>nothing</body></html>", good, ""}},
      {"no-href", {"<a><img class=\"img\"></a>", good, ""}},
      {"dot-dot", {resultPage("https://www.facebook.com/.."), good, ""}},
      {"slash-slash", {resultPage("https://www.facebook.com//"), good, ""}},
      {"stock", {resultPage("/stock.person"), *loader().defaultImageData(), "/stock.person/picture?width=100&height=100"}},
      {"twenty-bytes", {resultPage("/short.person"), NSData(20, 'x'), "/short.person/picture?width=100&height=100"}},
      {"undecodable", {resultPage("/odd.person"), NSData(500, 'x'), "/odd.person/picture?width=100&height=100"}},
      {"fragment-in-name", {resultPage("/x?next=/evil#top"), NSData(500, 'x'), "/evil%23top/picture?width=100&height=100"}},
  };
  std::map<std::string, const Case*> byQuery;
  for (auto& [name, c] : cases) byQuery[name + "@example.com"] = &c;
  // The handlers capture cases and byQuery by reference, which is why both stay alive until settle
  // has returned.
  server_.on("GET", "/search.php", [&](const httplib::Request& req, httplib::Response& res) {
    res.set_content(byQuery.at(req.get_param_value("q"))->html, "text/html");
  });
  // Only expected targets get a body. Any other request still shows up in the comparison below.
  graph_.on("GET", ".*", [&](const httplib::Request& req, httplib::Response& res) {
    for (auto& [name, c] : cases)
      if (c.pictureTarget == req.target) return answerWith(res, c.picture);
  });
  for (auto& [name, c] : cases) EXPECT_TRUE(loader().loadImageForEmail(name + "@example.com", 100));
  ASSERT_TRUE(settle(loader()));

  std::set<std::string> asked, expected;
  for (auto& r : graph_.requests()) asked.insert(r.target);
  for (auto& [name, c] : cases)
    if (!c.pictureTarget.empty()) expected.insert(c.pictureTarget);
  // The picture requests must be exactly the expected ones, with none missing and none extra.
  EXPECT_EQ(asked, expected);
  for (auto& [name, c] : cases) {
    EXPECT_FALSE(loader().loadImageForEmail(name + "@example.com", 100)) << name;
    EXPECT_FALSE(loader().cache()->hasCacheForKey(name + "@example.com")) << name;
  }
  EXPECT_TRUE(recorder_.reports().empty());
}

TEST_F(FacebookLoaderTest, TheStockSilhouetteIsTheBundleResourceAndDecodes) {
  std::ifstream in(std::string(MRV_BUNDLE_PATH) + "/Contents/Resources/facebook-default.gif", std::ios::binary);
  NSData bytes{std::istreambuf_iterator<char>(in), {}};
  // At least 21 bytes, so the stock picture is longer than the twenty-bytes case. Its refusal
  // therefore comes from matching the bundle's picture, as the next check confirms.
  ASSERT_GE(bytes.size(), 21u);
  ASSERT_TRUE(loader().defaultImageData());
  EXPECT_EQ(*loader().defaultImageData(), bytes);
  // It is refused for being the stock picture, not for failing to decode.
  EXPECT_TRUE(NSImage::imageWithData(bytes));
}

}  // namespace
