// The Flickr source against a recording server on 127.0.0.1 (REST API and web site).
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>

#include "SourceTestSupport.h"
#include "sources/MRVFlickrLoader.h"

using namespace sourcetest;

namespace {

// The API key the fixture stores in the defaults; each test compares it with the api_key parameter
// the loader sends.
constexpr const char* kKey = "f53d2a2c25f93c42d9d65e6f0a9c8a67";

// Builds an "ok" REST reply naming one user whose id and nsid both equal nsid. The loader is
// expected to turn that nsid into the icon path /buddyicons/<nsid>.jpg.
std::string okReply(const std::string& nsid) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n<rsp stat=\"ok\">\n<user id=\"" + nsid + "\" nsid=\"" + nsid +
         "\">\n\t<username>someone</username>\n</user>\n</rsp>\n";
}

// The value of one parameter in a raw query.
std::string parameter(const std::string& query, const std::string& name) {
  // Scans the "&"-separated pairs from left to right and returns the value of the first pair whose
  // key matches exactly, still escaped. For example, "a=1&find_email=x%2By" with name "find_email"
  // gives "x%2By". The "=" is part of the test, so "find" never matches "find_email".
  std::size_t at = 0;
  // "<=" makes an empty query, or one ending in "&", still look at a final empty pair; after the
  // last pair, at becomes size()+1 and the loop ends.
  while (at <= query.size()) {
    std::size_t end = query.find('&', at);
    if (end == std::string::npos) end = query.size();
    std::string pair = query.substr(at, end - at);
    if (pair.rfind(name + "=", 0) == 0) return pair.substr(name.size() + 1);
    at = end + 1;
  }
  // A sentinel that equals no expected value, so a missing parameter fails the comparison instead
  // of passing silently.
  return "<missing>";
}

class FlickrLoaderTest : public SourceFixture {
 protected:
  // REST calls and web downloads both go to the one recording server, so they are told apart only
  // by path. The loader is a shared singleton, so its record of tried addresses is cleared for
  // each test.
  void SetUp() override {
    SourceFixture::SetUp();
    loader().clearCheckedAvatars();
    defaults().setObject(PlistValue(server_.baseURL()), kMRVFlickrAPIURLKey);
    defaults().setObject(PlistValue(server_.baseURL()), kMRVFlickrWebURLKey);
    defaults().setObject(PlistValue(std::string(kKey)), kMRVFlickrAPIKeyKey);
  }
  static MRVFlickrLoader& loader() { return MRVFlickrLoader::sharedLoader(); }

  // Only /services/rest/ counts as REST; every other path counts as an icon request, including the
  // /images/ targets of redirects.
  std::vector<RecordedRequest> restRequests() const {
    std::vector<RecordedRequest> out;
    for (auto& r : server_.requests())
      if (r.path == "/services/rest/") out.push_back(r);
    return out;
  }
  std::vector<RecordedRequest> iconRequests() const {
    std::vector<RecordedRequest> out;
    for (auto& r : server_.requests())
      if (r.path != "/services/rest/") out.push_back(r);
    return out;
  }
};

TEST_F(FlickrLoaderTest, FindsTheAccountAndRegistersItsBuddyIcon) {
  server_.on("GET", "/services/rest/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(okReply("12037949754@N01"), "text/xml");
  });
  server_.on("GET", "/buddyicons/.*", [](const httplib::Request&, httplib::Response& res) {
    answerWith(res, pngOf(48, 48, 255, 0, 0), "image/jpeg");
  });
  const std::string address = "John.Doe@example.com";
  // True means a lookup was started for an address not tried before; the report arrives later on
  // the main loop.
  EXPECT_TRUE(loader().loadImageForEmail(address, 48));
  ASSERT_TRUE(pumpMainUntil([&] { return !recorder_.reportsFor(address).empty(); }));

  auto rest = restRequests();
  ASSERT_EQ(rest.size(), 1u);
  expectPlainGet(rest[0]);
  // The parameters come in a fixed order, and the address arrives as typed because "." and "@" are
  // not escaped.
  EXPECT_EQ(rest[0].query,
            std::string("method=flickr.people.findByEmail&api_key=") + kKey + "&find_email=John.Doe@example.com&format=rest");
  auto icons = iconRequests();
  ASSERT_EQ(icons.size(), 1u);
  EXPECT_EQ(icons[0].method, "GET");
  EXPECT_TRUE(icons[0].hasHeader("Cache-Control"));  // reloaded, never from a local cache
  EXPECT_EQ(icons[0].target, "/buddyicons/12037949754@N01.jpg");

  MRVAvatarRef avatar = MRVAvatarLoader::allAvatars().avatarForEmail(address);
  ASSERT_TRUE(avatar);
  EXPECT_EQ(avatar->priority(), MRVSourceRowNamed("Flickr").priority);
  // A 48-pixel icon fetched for size 48 is still reported as a 100-wide avatar.
  EXPECT_EQ(avatar->image()->size().width, 100);
  EXPECT_TRUE(loader().cache()->hasCacheForKey(address));
  EXPECT_EQ(pixel(*avatar->image(), 50, 50).r, 255u);
  // The address is now remembered as tried, so no second lookup starts.
  EXPECT_FALSE(loader().loadImageForEmail(address, 48));
}

// Every character with a meaning in a query is escaped in find_email, so the service sees the
// address as it is: "+" is not a blank and "&" adds no parameter.
TEST_F(FlickrLoaderTest, TheAddressIsOneQueryValueWhateverItHolds) {
  server_.on("GET", "/services/rest/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<rsp stat=\"fail\"><err code=\"1\" msg=\"User not found\"/></rsp>", "text/xml");
  });
  const std::map<std::string, std::string> escaped = {
      {"plain@example.com", "plain@example.com"},
      {"first+tag@example.com", "first%2Btag@example.com"},
      {"a&api_key=other@example.com", "a%26api_key%3Dother@example.com"},
      {"hash#frag@example.com", "hash%23frag@example.com"},
      {"per%41cent@example.com", "per%2541cent@example.com"},
      {"with blank@example.com", "with%20blank@example.com"},
      {"zo\xC3\xAB@example.com", "zo%C3%AB@example.com"},
  };
  // Every address is new, so each call starts its own lookup and returns true.
  for (auto& [address, value] : escaped) EXPECT_TRUE(loader().loadImageForEmail(address, 100));
  // Waits for all queued lookups to finish before the recorded requests are read.
  ASSERT_TRUE(settle(loader()));
  std::set<std::string> sent;
  // The raw, still-escaped find_email values are collected and compared byte for byte. For
  // example, "per%41cent" must arrive as "per%2541cent", so the service does not read "%41" as an
  // escape.
  for (const RecordedRequest& r : restRequests()) {
    EXPECT_EQ(parameter(r.query, "api_key"), kKey);
    EXPECT_EQ(parameter(r.query, "format"), "rest");
    sent.insert(parameter(r.query, "find_email"));
    // An unescaped "#" would end the query and start a fragment.
    EXPECT_EQ(r.query.find("#"), std::string::npos);
  }
  for (auto& [address, value] : escaped) EXPECT_TRUE(sent.count(value)) << address;
  EXPECT_TRUE(iconRequests().empty());  // "fail" asks for no icon
}

// Each of these ends the lookup without a report; the address stays tried.
TEST_F(FlickrLoaderTest, UnusableRepliesAndIconsEndTheLookupSilently) {
  struct Case {
    std::string reply;     // REST body
    std::string nsid;      // the account an "ok" reply names ("": none usable, no icon request)
    std::string iconPath;  // where the icon request is redirected ("": answered in place)
    // The bytes served as the icon when iconPath is empty.
    NSData icon;
  };
  const NSData good = pngOf(48, 48, 0, 0, 255);
  // Cases with an empty nsid must stop before any icon request: bad status, bad XML, entities, two
  // users, a missing nsid or an nsid of "..". Cases with an nsid do ask for the icon, then fail on
  // where its redirect lands (stock names in any case, or a non-buddyicon image) or on its bytes.
  const std::map<std::string, Case> cases = {
      {"stat-fail", {"<rsp stat=\"fail\"><user nsid=\"1@N01\"/></rsp>", "", "", good}},
      {"stat-missing", {"<rsp><user nsid=\"1@N01\"/></rsp>", "", "", good}},
      {"not-xml", {"Service Unavailable", "", "", good}},
      {"truncated", {"<rsp stat=\"ok\"><user nsid=\"1@N01\">", "", "", good}},
      {"faulty-structure", {"<rsp stat=\"ok\" user=\"x\"><user nsid=\"1@N01\"/></rsp>", "", "", good}},
      {"entities", {"<!DOCTYPE rsp [<!ENTITY a \"1@N01\">]><rsp stat=\"ok\"><user nsid=\"&a;\"/></rsp>", "", "", good}},
      {"two-users", {"<rsp stat=\"ok\"><user nsid=\"1@N01\"/><user nsid=\"2@N01\"/></rsp>", "", "", good}},
      {"no-nsid", {"<rsp stat=\"ok\"><user id=\"1@N01\"/></rsp>", "", "", good}},
      {"dot-dot-nsid", {okReply(".."), "", "", good}},
      {"stock-icon", {okReply("3@N01"), "3@N01", "/images/buddyicon07.jpg", good}},
      {"stock-icon-upper", {okReply("4@N01"), "4@N01", "/images/BuddyIcon22.jpg", good}},
      {"no-buddyicon", {okReply("5@N01"), "5@N01", "/images/default.jpg", good}},
      {"twenty-bytes", {okReply("6@N01"), "6@N01", "", NSData(20, 'x')}},
      {"undecodable", {okReply("7@N01"), "7@N01", "", NSData(4000, 'x')}},
      // Replies beyond what the service sends are not parsed: over the size cap, or asking the
      // parser for more attributes in one tag than any reply has.
      {"over-cap", {okReply("8@N01") + std::string(MRVFlickrLoader::kReplyMaxBytes, ' '), "", "", good}},
      {"many-attributes", {[] {
         // Adds 64 empty attributes to the user tag, so the tag has more attributes than the
         // parser is asked to accept.
         std::string tag = "<rsp stat=\"ok\"><user nsid=\"9@N01\"";
         for (int i = 0; i < 64; ++i) tag += " a" + std::to_string(i) + "=\"\"";
         return tag + "/></rsp>";
       }(), "", "", good}},
  };
  // byAddress lets the REST handler choose a reply from find_email; byNsid lets the icon handler
  // map an nsid back to its case.
  std::map<std::string, const Case*> byAddress, byNsid;
  for (auto& [name, c] : cases) {
    byAddress[name + "@example.com"] = &c;
    if (!c.nsid.empty()) byNsid[c.nsid] = &c;
  }
  server_.on("GET", "/services/rest/", [&](const httplib::Request& req, httplib::Response& res) {
    // at() throws on an address no case planned for, so an unexpected request cannot pass
    // unnoticed.
    res.set_content(byAddress.at(req.get_param_value("find_email"))->reply, "text/xml");
  });
  server_.on("GET", "/buddyicons/(.*)\\.jpg", [&](const httplib::Request& req, httplib::Response& res) {
    // matches[1] is the nsid captured between /buddyicons/ and .jpg.
    const Case& c = *byNsid.at(req.matches[1]);
    if (c.iconPath.empty()) return answerWith(res, c.icon, "image/jpeg");
    res.set_redirect(c.iconPath);
  });
  // Redirect targets get a valid picture, so any rejection comes from the location and not from
  // the body.
  server_.on("GET", "/images/.*", [&](const httplib::Request&, httplib::Response& res) {
    answerWith(res, good, "image/jpeg");
  });

  for (auto& [address, c] : byAddress) EXPECT_TRUE(loader().loadImageForEmail(address, 100));
  ASSERT_TRUE(settle(loader()));

  std::set<std::string> iconsAsked;
  // Only /buddyicons/ paths are compared; fetches that follow redirects to /images/ are left out.
  for (const RecordedRequest& r : iconRequests())
    if (r.path.rfind("/buddyicons/", 0) == 0) iconsAsked.insert(r.path);
  std::set<std::string> iconsExpected;
  for (auto& [nsid, c] : byNsid) iconsExpected.insert("/buddyicons/" + nsid + ".jpg");
  // Equal sets mean every parse-failure case stopped before the icon stage, and every parsed
  // account asked exactly its own icon.
  EXPECT_EQ(iconsAsked, iconsExpected);
  for (auto& [name, c] : cases) {
    const std::string address = name + "@example.com";
    EXPECT_FALSE(loader().cache()->hasCacheForKey(address)) << name;
    // Failed lookups still leave the address marked as tried.
    EXPECT_FALSE(loader().loadImageForEmail(address, 100)) << name;
  }
  EXPECT_TRUE(recorder_.reports().empty());
  EXPECT_EQ(MRVAvatarLoader::allAvatars().count(), 0u);
}

TEST_F(FlickrLoaderTest, AnIconThatHangsEndsTheLookupWithinItsTimeOut) {
  server_.on("GET", "/services/rest/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(okReply("9@N01"), "text/xml");
  });
  // The icon response is held open, so only the loader's own time-out can end the lookup.
  server_.on("GET", "/buddyicons/.*", server_.holdUntilReleased());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(loader().loadImageForEmail("slow@example.com", 100));
  // Waits up to 15 seconds for the loader queue to drain, which happens once the held icon request
  // gives up.
  ASSERT_TRUE(pumpMainUntil([&] { return loader().loaderQueue()->operationCount() == 0; }, 15));
  const auto took = std::chrono::steady_clock::now() - start;
  // Releases the held handler only after the time is taken, so the release cannot end the lookup
  // early.
  server_.release();
  // The bounds show the lookup ended by its time-out: not at once, and well before the 15-second
  // wait limit.
  EXPECT_GE(took, std::chrono::milliseconds(4500));
  EXPECT_LT(took, std::chrono::seconds(10));
  EXPECT_TRUE(recorder_.reports().empty());
}

}  // namespace
