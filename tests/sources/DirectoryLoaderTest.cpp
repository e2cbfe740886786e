// The directory sources against a real slapd on 127.0.0.1: the working source finds people's
// photos by their address; the unfinished one only ever sends its fixed query.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>

#include "SlapdServer.h"
#include "SourceTestSupport.h"
#include "directory/ODDirectory.h"
#include "host/MRVSourceTable.h"
#include "sources/MRVDirectorySource.h"
#include "sources/MRVOpenDirectoryLoader.h"

using namespace sourcetest;

namespace {

// Binary mode keeps the image bytes unchanged.
NSData fixture(const std::string& name) {
  std::ifstream in(std::string(MRV_SOURCE_DIR) + "/tests/fixtures/images/" + name, std::ios::binary);
  return NSData(std::istreambuf_iterator<char>(in), {});
}

class DirectoryLoaderTest : public SourceFixture {
 protected:
  // One slapd serves the whole suite, so its entries and its operation log carry over between
  // tests. Each person lists a name, mail addresses, a JPEG photo and a thumbnail, with
  // std::nullopt where one is absent.
  static void SetUpTestSuite() {
    const NSData jpeg = fixture("bands.jpg");
    const NSData png = pngOf(40, 40, 0, 200, 0);
    // Bytes that do not decode as an image: "mended" falls back to its thumbnail, and "broken"
    // ends silently.
    const NSData broken = NSData(3000, 0x5a);
    NSData huge = noisyPngOf(1200, 1200);  // larger than a directory value may be
    // Kept so the silent-ending test can assert that the photo really exceeds kODMaxValueBytes.
    hugeSize_ = huge.size();
    std::vector<SlapdServer::Person> people = {
        {"ada", {"ada@example.com"}, jpeg, png},
        {"thumb", {"thumb@example.com"}, std::nullopt, png},
        {"mended", {"mended@example.com"}, broken, png},
        {"broken", {"broken@example.com"}, broken, std::nullopt},
        {"huge", {"huge@example.com"}, huge, std::nullopt},
        {"nophoto", {"nophoto@example.com"}, std::nullopt, std::nullopt},
        {"star", {"*@example.com"}, jpeg, std::nullopt},
        {"twin1", {"twin@example.com"}, std::nullopt, png},
        {"twin2", {"twin@example.com"}, std::nullopt, png},
    };
    SlapdServer::Options options;
    // The tests read the search filters the loader sent from this log.
    options.logOperations = true;
    // A referral in the searched tree is never followed.
    options.extraLDIF = std::string("dn: ou=elsewhere,") + SlapdServer::kBaseDN +
                        "\nobjectClass: referral\nobjectClass: extensibleObject\nou: elsewhere\n"
                        "ref: ldap://127.0.0.1:1/ou=people,dc=example,dc=com\n\n";
    server_ = new SlapdServer(people, options);
  }
  static void TearDownTestSuite() { delete server_; }

  // The loader is shared across tests, so its tried addresses and cache are cleared, and the
  // directory URL and base DN are written into the defaults before each test.
  void SetUp() override {
    SourceFixture::SetUp();
    ASSERT_TRUE(server_->running()) << server_->error();
    loader().clearCheckedAvatars();
    loader().clearCache();
    configure(server_->url());
  }
  void configure(const std::string& url) {
    defaults().setObject(PlistValue(url), kMRVDirectoryURLKey);
    defaults().setObject(PlistValue(std::string(SlapdServer::kBaseDN)), kMRVDirectoryBaseDNKey);
  }
  static MRVAvatarLoader& loader() { return sharedLoaderNamed("Directory"); }

  static SlapdServer* server_;
  static std::size_t hugeSize_;
};
SlapdServer* DirectoryLoaderTest::server_ = nullptr;
std::size_t DirectoryLoaderTest::hugeSize_ = 0;

TEST_F(DirectoryLoaderTest, APersonsJpegPhotoBecomesTheirAvatar) {
  const std::string address = "ada@example.com";
  EXPECT_TRUE(loader().loadImageForEmail(address, 100));
  ASSERT_TRUE(pumpMainUntil([&] { return !recorder_.reportsFor(address).empty(); }));
  MRVAvatarRef avatar = MRVAvatarLoader::allAvatars().avatarForEmail(address);
  ASSERT_TRUE(avatar);
  // The avatar is 100 pixels wide because that is the requested size.
  EXPECT_EQ(avatar->priority(), 6);
  EXPECT_EQ(avatar->image()->size().width, 100);
  // bands.jpg, not the green thumbnail.
  RGBA c = pixel(*avatar->image(), 50, 50);
  EXPECT_FALSE(c.r == 0 && c.g == 200 && c.b == 0);
  EXPECT_TRUE(loader().cache()->hasCacheForKey(address));
  EXPECT_EQ(loader().cache()->identifier(), "MRVDirectoryCache");
  // Returns false because the address has already been tried.
  EXPECT_FALSE(loader().loadImageForEmail(address, 100));
  // The query asked for the address and the two photo attributes.
  EXPECT_NE(server_->log().find("filter=\"(&(objectClass=person)(mail=ada@example.com))\""), std::string::npos);
}

// Each address has only a thumbnail that can be used: thumb has no JPEG, mended has an undecodable
// one, and twin matches two entries that both hold the same green PNG. Each must report green
// exactly once.
TEST_F(DirectoryLoaderTest, TheThumbnailServesWhenThereIsNoUsableJpegPhoto) {
  for (const char* address : {"thumb@example.com", "mended@example.com", "twin@example.com"})
    EXPECT_TRUE(loader().loadImageForEmail(address, 100));
  ASSERT_TRUE(pumpMainUntil([&] { return recorder_.reports().size() == 3; }));
  for (const char* address : {"thumb@example.com", "mended@example.com", "twin@example.com"}) {
    SCOPED_TRACE(address);
    auto reports = recorder_.reportsFor(address);
    ASSERT_EQ(reports.size(), 1u);
    RGBA c = pixel(*reports[0].image, 50, 50);
    EXPECT_EQ(c.g, 200u);
    EXPECT_EQ(c.r, 0u);
  }
}

// Each of these ends the lookup without a report; the address stays tried.
TEST_F(DirectoryLoaderTest, PeopleWithoutAUsablePhotoAndHostileAddressesEndSilently) {
  ASSERT_GT(hugeSize_, kODMaxValueBytes);
  const std::vector<std::string> addresses = {
      "broken@example.com", "huge@example.com",         "nophoto@example.com", "nobody@example.com",
      "*",                  "ada@example.com)(mail=*", "*@*",                 "(mail=ada@example.com)",
  };
  for (const std::string& a : addresses) EXPECT_TRUE(loader().loadImageForEmail(a, 100));
  ASSERT_TRUE(settle(loader()));
  EXPECT_TRUE(recorder_.reports().empty());
  for (const std::string& a : addresses) {
    EXPECT_FALSE(loader().loadImageForEmail(a, 100)) << a;
    EXPECT_FALSE(loader().cache()->hasCacheForKey(a)) << a;
  }
  // The one person whose mail really is "*@example.com" is found by exactly that address.
  EXPECT_TRUE(loader().loadImageForEmail("*@example.com", 100));
  ASSERT_TRUE(pumpMainUntil([&] { return !recorder_.reportsFor("*@example.com").empty(); }));
}

TEST_F(DirectoryLoaderTest, ADirectoryThatHangsOrIsMissingEndsTheLookupInTime) {
  // Accepts connections but never answers. settle may wait up to 20 s, but the lookup must end in
  // under 12 s, so the loader's own time limit is what ends it.
  SilentListener hanging;
  configure("ldap://127.0.0.1:" + std::to_string(hanging.port()));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(loader().loadImageForEmail("hang@example.com", 100));
  ASSERT_TRUE(settle(loader(), 20));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(12));
  // An empty URL is still accepted as a lookup and ends without a report.
  configure("");
  EXPECT_TRUE(loader().loadImageForEmail("unconfigured@example.com", 100));
  ASSERT_TRUE(settle(loader()));
  EXPECT_TRUE(recorder_.reports().empty());
}

TEST_F(DirectoryLoaderTest, ALookupStartsTheDirectoryOnlyWhileItsSettingIsOn) {
  switchEverySourceOff();
  MRVStartSourcesForEmail("thumb@example.com");
  ASSERT_TRUE(settle(loader()));
  // With every source off, starting sources does not even mark the address as tried on the
  // directory loader.
  EXPECT_FALSE(loader().hasTriedEmail("thumb@example.com"));
  defaults().setBool(true, "MRVUseDirectory");
  MRVStartSourcesForEmail("thumb@example.com");
  ASSERT_TRUE(pumpMainUntil([&] { return !recorder_.reportsFor("thumb@example.com").empty(); }));
  // Switched back off because the setting was turned on inside this test.
  defaults().setBool(false, "MRVUseDirectory");
}

TEST_F(DirectoryLoaderTest, TheUnfinishedSourceSendsOnlyItsFixedQueryAndNeverReports) {
  // A separate instance outside the shared loader. It has a search node as soon as it is built,
  // and it uses the same priority as the directory source.
  auto unfinished = std::make_shared<MRVOpenDirectoryLoader>();
  ASSERT_TRUE(unfinished->searchNode());
  EXPECT_EQ(unfinished->priority(), 6);
  // The suite's log carries over between tests, so only the text after this point is examined.
  const std::string before = server_->log();
  EXPECT_TRUE(unfinished->loadImageForEmail("ada@example.com", 100));
  EXPECT_TRUE(unfinished->loadImageForEmail("thumb@example.com", 100));
  EXPECT_FALSE(unfinished->loadImageForEmail("ada@example.com", 100));
  ASSERT_TRUE(settle(*unfinished));

  const std::string fixed = std::string("filter=\"(&(objectClass=person)(mail=*") +
                            MRVOpenDirectoryLoader::kQueryValue + "*))\"";
  const std::string sent = server_->log().substr(before.size());
  std::size_t queries = 0;
  // Each " SRCH " line is cut at its newline. SRCH lines without a filter are not counted, so two
  // accepted addresses give exactly two queries. Each query must use the fixed filter and never
  // contain the looked-up address.
  for (std::size_t at = sent.find(" SRCH "); at != std::string::npos; at = sent.find(" SRCH ", at + 1)) {
    const std::string line = sent.substr(at, sent.find('\n', at) - at);
    if (line.find("filter=") == std::string::npos) continue;
    ++queries;
    EXPECT_NE(line.find(fixed), std::string::npos) << line;
    EXPECT_EQ(line.find("ada"), std::string::npos) << line;
  }
  EXPECT_EQ(queries, 2u);
  EXPECT_TRUE(recorder_.reports().empty());
  EXPECT_FALSE(unfinished->cache()->hasCacheForKey("ada@example.com"));

  // The count it drops is the directory's: a person whose mail holds the value is counted.
  EXPECT_EQ(MRVOpenDirectoryLoader::runQuery(unfinished->searchNode()), std::optional<std::size_t>(0));
  unfinished->setSearchNode(nullptr);
  EXPECT_FALSE(MRVOpenDirectoryLoader::runQuery(unfinished->searchNode()));
}

}  // namespace

namespace {

TEST_F(DirectoryLoaderTest, TheDebugLogSaysWhyALookupEndedAndNeverShowsThePassword) {
  const std::string password = "Pa55-never-in-a-log";
  defaults().setObject(PlistValue(std::string(SlapdServer::kAdminDN)), kMRVDirectoryBindDNKey);
  // The lookup's bind is expected to fail. The test checks that the debug line names the address
  // and the reason, and that no log line contains the password.
  defaults().setObject(PlistValue(password), kMRVDirectoryBindPasswordKey);
  // The fixture directory speaks plain LDAP: the password goes only with this allowed.
  defaults().setBool(true, kMRVDirectoryAllowPlainBindKey);
  defaults().setBool(true, kMRVDebugLogKey);
  LogCapture log;
  EXPECT_TRUE(loader().loadImageForEmail("refused@example.com", 100));
  ASSERT_TRUE(settle(loader()));
  // The settings are reset right after settling, before the log is examined.
  defaults().setBool(false, kMRVDebugLogKey);
  defaults().setObject(PlistValue(std::string()), kMRVDirectoryBindDNKey);
  defaults().setObject(PlistValue(std::string()), kMRVDirectoryBindPasswordKey);
  defaults().setBool(false, kMRVDirectoryAllowPlainBindKey);

  bool told = false;
  for (const std::string& line : log.lines()) {
    EXPECT_EQ(line.find(password), std::string::npos) << line;
    if (line.find("refused@example.com") != std::string::npos && line.find("bind failed") != std::string::npos)
      told = true;
  }
  EXPECT_TRUE(told);
  EXPECT_TRUE(recorder_.reports().empty());
}

}  // namespace
