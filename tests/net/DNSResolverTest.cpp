// DNS answers come from the servers MIROVIA_DNS_SERVERS names (a real dnsmasq here), and a
// server that cannot be asked is "could not be reached", never "no such record".
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <set>
#include <string>

#include "DnsmasqServer.h"
#include "LocalPorts.h"
#include "RecordingServer.h"
#include "TestEnvironment.h"
#include "foundation/DNSResolver.h"
#include "foundation/CurrentLoadWatcher.h"
#include "foundation/NSURLConnection.h"
#include "foundation/NSUserDefaults.h"

namespace {

class DNSResolverTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    DnsmasqServer::Records records;
    records.srv = {{"_avatars-sec._tcp.example.test", "avatars.example.test", 8443, 10, 5},
                   {"_avatars-sec._tcp.example.test", "backup.example.test", 9443, 20, 0}};
    // One record of two strings (one over 255 bytes in total) and one of a single string.
    const std::string longTail(300, 'x');
    records.txt = {{"default._bimi.example.test", {"v=BIMI1; l=https://logo.example.test/", longTail.substr(0, 200)}},
                   {"default._bimi.example.test", {longTail.substr(0, 250)}}};
    records.addresses = {{"avatars.example.test", "192.0.2.7"}, {"avatars.example.test", "2001:db8::7"}};
    server_ = new DnsmasqServer(records);
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(server_->running()) << server_->error(); }

  static DnsmasqServer* server_;
  ScopedEnvironment environment_{{{kMiroviaDNSServersVariable, server_ ? server_->servers() : ""}}};
};
DnsmasqServer* DNSResolverTest::server_ = nullptr;

TEST_F(DNSResolverTest, AnswersRecordsOfEachKind) {
  auto srv = DNSResolver::querySRV("_avatars-sec._tcp.example.test");
  ASSERT_EQ(srv.outcome, DNSOutcome::Answered);
  ASSERT_EQ(srv.records.size(), 2u);
  bool sawFirst = false;
  for (const DNSSRVRecord& r : srv.records) {
    if (r.target != "avatars.example.test") continue;
    sawFirst = true;
    EXPECT_EQ(r.port, 8443);
    EXPECT_EQ(r.priority, 10);
    EXPECT_EQ(r.weight, 5);
  }
  EXPECT_TRUE(sawFirst);

  auto txt = DNSResolver::queryTXT("default._bimi.example.test");
  ASSERT_EQ(txt.outcome, DNSOutcome::Answered);
  ASSERT_EQ(txt.records.size(), 2u);
  const std::string joined = "v=BIMI1; l=https://logo.example.test/" + std::string(200, 'x');
  EXPECT_TRUE(txt.records[0] == joined || txt.records[1] == joined);
  EXPECT_TRUE(txt.records[0] == std::string(250, 'x') || txt.records[1] == std::string(250, 'x'));

  auto addresses = DNSResolver::queryAddresses("avatars.example.test");
  ASSERT_EQ(addresses.outcome, DNSOutcome::Answered);
  EXPECT_NE(std::find(addresses.records.begin(), addresses.records.end(), "192.0.2.7"), addresses.records.end());
  EXPECT_NE(std::find(addresses.records.begin(), addresses.records.end(), "2001:db8::7"), addresses.records.end());
}

TEST_F(DNSResolverTest, MissingNamesAndTypesAreNoSuchRecord) {
  EXPECT_EQ(DNSResolver::querySRV("_avatars._tcp.example.test").outcome, DNSOutcome::NoSuchRecord);
  EXPECT_EQ(DNSResolver::queryTXT("avatars.example.test").outcome, DNSOutcome::NoSuchRecord);  // name, no TXT
  EXPECT_EQ(DNSResolver::queryAddresses("nowhere.example.test").outcome, DNSOutcome::NoSuchRecord);
  // Names that cannot be asked are not sent at all.
  for (const std::string& name : {std::string(), std::string("a..b"), std::string("a b.test"),
                                  std::string(64, 'a') + ".test", std::string("x\n.test")})
    EXPECT_EQ(DNSResolver::queryTXT(name).outcome, DNSOutcome::NoSuchRecord) << name;
}

TEST(DNSResolverUnreachable, ServersThatDoNotAnswerAreUnreachableWithinTheTimeOut) {
  // Nothing listens on a free port: the query is refused at once or runs into its time-out.
  ScopedEnvironment nobody({{kMiroviaDNSServersVariable, "127.0.0.1:" + std::to_string(freeLocalPort())}});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(DNSResolver::querySRV("_avatars._tcp.example.test", 0.3).outcome, DNSOutcome::Unreachable);
  EXPECT_EQ(DNSResolver::queryTXT("_dmarc.example.test", 0.3).outcome, DNSOutcome::Unreachable);
  EXPECT_EQ(DNSResolver::queryAddresses("avatars.example.test", 0.3).outcome, DNSOutcome::Unreachable);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));

  ScopedEnvironment garbage(ScopedEnvironment::Values{{kMiroviaDNSServersVariable, std::string("not a server list")}});
  EXPECT_EQ(DNSResolver::queryTXT("_dmarc.example.test", 0.3).outcome, DNSOutcome::Unreachable);
}

// Lookups watch their loads to stop asking a service that cannot be reached; DNS queries are
// seen as loads of "dns://<server>/" so the same rule covers them.
class RecordingWatcher : public NSURLLoadWatcher {
 public:
  std::optional<NSError> willLoad(const NSURLRequest& request) override {
    asked.push_back(request.url);
    return refuseAll ? std::optional<NSError>(NSError("test", -1, "paused", NSURLFailureKind::CannotConnect))
                     : std::nullopt;
  }
  void didLoad(const NSURLRequest&, const NSError* failure) override { unreachable.push_back(failure && failure->isUnreachable()); }
  bool refuseAll = false;
  std::vector<std::string> asked;
  std::vector<bool> unreachable;
};

TEST_F(DNSResolverTest, QueriesAreSeenByTheThreadsLoadWatcher) {
  RecordingWatcher watcher;
  {
    NSURLLoadWatcherScope scope(&watcher);
    EXPECT_EQ(DNSResolver::querySRV("_avatars-sec._tcp.example.test").outcome, DNSOutcome::Answered);
    EXPECT_EQ(DNSResolver::queryTXT("nothing.example.test").outcome, DNSOutcome::NoSuchRecord);
    {
      ScopedEnvironment nobody(
          ScopedEnvironment::Values{{kMiroviaDNSServersVariable, "127.0.0.1:" + std::to_string(freeLocalPort())}});
      EXPECT_EQ(DNSResolver::queryAddresses("avatars.example.test", 0.3).outcome, DNSOutcome::Unreachable);
    }
    // A paused service is not asked at all.
    watcher.refuseAll = true;
    EXPECT_EQ(DNSResolver::queryTXT("paused.example.test").outcome, DNSOutcome::Unreachable);
  }
  ASSERT_EQ(watcher.asked.size(), 4u);
  EXPECT_EQ(watcher.asked[0], "dns://" + server_->servers() + "/");
  EXPECT_EQ(watcher.unreachable, (std::vector<bool>{false, false, true}));
  EXPECT_EQ(server_->log().find("paused.example.test"), std::string::npos);
}

TEST(SRVOrder, PriorityFirstThenWeightAndNeverMoreThanAsked) {
  std::mt19937 random(7);
  const std::vector<DNSSRVRecord> records = {
      {"late.test", 20, 100, 1}, {"heavy.test", 10, 90, 2}, {"light.test", 10, 10, 3}, {".", 5, 0, 4}, {"", 1, 0, 5}};
  int heavyFirst = 0;
  for (int i = 0; i < 1000; ++i) {
    std::vector<DNSSRVRecord> ordered = DNSResolver::orderedSRVTargets(records, 10, random);
    ASSERT_EQ(ordered.size(), 3u);  // "." and "" name no server
    EXPECT_EQ(ordered[2].target, "late.test");
    heavyFirst += ordered[0].target == "heavy.test";
  }
  // Weight 90 against 10: about nine in ten.
  EXPECT_GT(heavyFirst, 820);
  EXPECT_LT(heavyFirst, 970);

  // Hundreds of records, all of weight 0, cost no more than asked for; each may come first.
  std::vector<DNSSRVRecord> many;
  for (int i = 0; i < 500; ++i) many.push_back({"s" + std::to_string(i) + ".test", 0, 0, 443});
  std::set<std::string> firsts;
  for (int i = 0; i < 200; ++i) {
    std::vector<DNSSRVRecord> ordered = DNSResolver::orderedSRVTargets(many, 3, random);
    ASSERT_EQ(ordered.size(), 3u);
    firsts.insert(ordered[0].target);
  }
  EXPECT_GT(firsts.size(), 1u);
}

// A load told where to connect goes there while naming the host it asked for, and the check
// for this machine judges the address connected to.
TEST(ConnectAddress, ConnectsThereUnderTheHostsNameAndStaysGuarded) {
  ScopedEnvironment environment{ScopedEnvironment::withoutProxies()};
  ScopedTempHome home;
  RecordingServer server;
  server.setHandler([](const httplib::Request&, httplib::Response& res) { res.set_content("here", "text/plain"); });
  NSURLRequest request("http://avatars.example.test:" + std::to_string(server.port()) + "/x");
  request.connectAddress = "127.0.0.1";
  request.timeoutInterval = 5;
  NSUserDefaults::standardUserDefaults().setBool(false, kNSURLRefuseLocalNetworkKey);
  std::optional<NSData> body = NSURLConnection::sendSynchronousRequest(request);
  ASSERT_TRUE(body);
  EXPECT_EQ(std::string(body->begin(), body->end()), "here");
  ASSERT_EQ(server.requestCount(), 1u);
  EXPECT_EQ(server.requests().front().header("Host"), "avatars.example.test:" + std::to_string(server.port()));

  NSUserDefaults::standardUserDefaults().removeObjectForKey(kNSURLRefuseLocalNetworkKey);
  request.refusesLocalNetwork = true;
  NSError error;
  EXPECT_FALSE(NSURLConnection::sendSynchronousRequest(request, nullptr, &error));
  EXPECT_EQ(error.code, kNSURLErrorLocalNetworkRefused);
  EXPECT_EQ(server.requestCount(), 1u);

  request.connectAddress = "127.0.0.1\r\nHost: x";
  EXPECT_FALSE(NSURLConnection::sendSynchronousRequest(request));
}

}  // namespace
