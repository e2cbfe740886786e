// Libravatar's federation against a real DNS server (dnsmasq) and real web servers on
// 127.0.0.1: the domain's SRV records choose the server (https before http, by priority), the
// central service answers domains that name none, and DNS that cannot be asked is "could not
// be reached", never "no picture".
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DnsmasqServer.h"
#include "LocalPorts.h"
#include "RecordingServer.h"
#include "TestCertificate.h"
#include "TestEnvironment.h"
#include "foundation/DNSResolver.h"
#include "foundation/NSURLConnection.h"
#include "foundation/NSUserDefaults.h"
#include "sources/MRVLibravatarSource.h"
#include "util/NSString+VLAdditions.h"

namespace {

const NSData kPicture(64, 0xAB);  // any body longer than a "nothing here" answer

class LibravatarTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(certificate_.valid()) << certificate_.error();
    for (RecordingServer* server : {&secure_, &plain_, &central_})
      server->on("GET", "/avatar/[0-9a-f]{64}|/central/avatar/[0-9a-f]{64}",
                 [](const httplib::Request&, httplib::Response& res) {
                   res.set_content(std::string(kPicture.begin(), kPicture.end()), "image/png");
                 });
    // Nothing listens on this port: a server that cannot be reached.
    const auto closedPort = static_cast<std::uint16_t>(freeLocalPort());
    DnsmasqServer::Records records;
    records.srv = {
        {"_avatars-sec._tcp.secure.test", "avatars.secure.test", port(secure_), 0, 0},
        {"_avatars-sec._tcp.secure.test", "avatars.secure.test", port(secure_), 5, 10},  // a lower priority
        {"_avatars._tcp.plain.test", "avatars.plain.test", port(plain_), 0, 0},
        {"_avatars._tcp.failover.test", "down.failover.test", closedPort, 0, 0},
        {"_avatars._tcp.failover.test", "avatars.plain.test", port(plain_), 1, 0},
        {"_avatars._tcp.nowhere.test", "unnamed.nowhere.test", port(plain_), 0, 0},
    };
    records.addresses = {{"avatars.secure.test", "127.0.0.1"}, {"avatars.plain.test", "127.0.0.1"},
                         {"down.failover.test", "127.0.0.1"}};
    dns_ = std::make_unique<DnsmasqServer>(records);
    ASSERT_TRUE(dns_->running()) << dns_->error();
    environment_ = std::make_unique<ScopedEnvironment>(environmentFor(dns_->servers()));
    // The servers here live on this machine; one case turns the check back on.
    NSUserDefaults::standardUserDefaults().setBool(false, kNSURLRefuseLocalNetworkKey);
  }

  ScopedEnvironment::Values environmentFor(const std::string& servers) const {
    ScopedEnvironment::Values values = ScopedEnvironment::withoutProxies();
    values.push_back({kMiroviaDNSServersVariable, servers});
    values.push_back({"CURL_CA_BUNDLE", certificate_.certificatePath()});
    return values;
  }
  static std::uint16_t port(const RecordingServer& s) { return static_cast<std::uint16_t>(s.port()); }
  std::string centralURL() const { return central_.baseURL() + "/central/"; }

  ScopedTempHome home_;
  TestCertificate certificate_{{"avatars.secure.test"}};
  RecordingServer secure_{certificate_.files()};
  RecordingServer plain_;
  RecordingServer central_;
  std::unique_ptr<DnsmasqServer> dns_;
  std::unique_ptr<ScopedEnvironment> environment_;
};

TEST_F(LibravatarTest, TheDomainsOwnServerOrTheCentralServiceIsAskedByTheSHA256OfTheAddress) {
  struct Case {
    const char* email;
    RecordingServer* asked;
    std::string host;  // the Host header that server must have seen
    std::string pathPrefix;
  };
  const std::vector<Case> cases = {
      {"Ana@Secure.test", &secure_, "avatars.secure.test:" + std::to_string(secure_.port()), "/avatar/"},
      {"bo@plain.test", &plain_, "avatars.plain.test:" + std::to_string(plain_.port()), "/avatar/"},
      // The first server cannot be reached: the next by priority answers.
      {"cy@failover.test", &plain_, "avatars.plain.test:" + std::to_string(plain_.port()), "/avatar/"},
      {"di@elsewhere.test", &central_, "127.0.0.1:" + std::to_string(central_.port()), "/central/avatar/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.email);
    for (RecordingServer* s : {&secure_, &plain_, &central_}) s->clearRequests();
    MRVLibravatar::Result result = MRVLibravatar::find(c.email, 80, centralURL());
    EXPECT_EQ(result.outcome, MRVLibravatar::Outcome::Found);
    EXPECT_EQ(result.picture, kPicture);
    for (RecordingServer* s : {&secure_, &plain_, &central_}) {
      if (s != c.asked) {
        EXPECT_EQ(s->requestCount(), 0u);
        continue;
      }
      ASSERT_EQ(s->requestCount(), 1u);
      const RecordedRequest r = s->requests().front();
      EXPECT_EQ(r.path, c.pathPrefix + SHA256Email(c.email));
      EXPECT_EQ(r.query, "s=80&d=404");
      EXPECT_EQ(r.header("Host"), c.host);
    }
  }
}

TEST_F(LibravatarTest, AnswersWithoutAPictureEndTheLookupQuietly) {
  plain_.on("GET", "/avatar/.*", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  EXPECT_EQ(MRVLibravatar::find("bo@plain.test", 80, centralURL()).outcome, MRVLibravatar::Outcome::NoPicture);
  // A server named by SRV without an address is passed over; the central service is not asked
  // for a domain that has servers of its own.
  EXPECT_EQ(MRVLibravatar::find("ed@nowhere.test", 80, centralURL()).outcome, MRVLibravatar::Outcome::NoPicture);
  EXPECT_EQ(central_.requestCount(), 0u);
  // No central service configured: nobody to ask.
  EXPECT_EQ(MRVLibravatar::find("di@elsewhere.test", 80, "").outcome, MRVLibravatar::Outcome::NoPicture);
}

TEST_F(LibravatarTest, ServersTheDomainNamesOnThisMachineAreRefused) {
  NSUserDefaults::standardUserDefaults().removeObjectForKey(kNSURLRefuseLocalNetworkKey);
  EXPECT_EQ(MRVLibravatar::find("ana@secure.test", 80, centralURL()).outcome, MRVLibravatar::Outcome::NoPicture);
  EXPECT_EQ(MRVLibravatar::find("bo@plain.test", 80, centralURL()).outcome, MRVLibravatar::Outcome::NoPicture);
  EXPECT_EQ(secure_.requestCount() + plain_.requestCount(), 0u);
  // The central service is the user's own setting, trusted as configured.
  EXPECT_EQ(MRVLibravatar::find("di@elsewhere.test", 80, centralURL()).outcome, MRVLibravatar::Outcome::Found);
}

TEST_F(LibravatarTest, DNSThatCannotBeAskedIsUnreachable) {
  ScopedEnvironment nobody(environmentFor("127.0.0.1:" + std::to_string(freeLocalPort())));
  EXPECT_EQ(MRVLibravatar::find("ana@secure.test", 80, centralURL()).outcome, MRVLibravatar::Outcome::Unreachable);
  EXPECT_EQ(central_.requestCount(), 0u);
}

}  // namespace
