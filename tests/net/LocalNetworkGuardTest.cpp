// Loads for addresses a stranger chose never connect to this machine or its network, however
// the address is reached (a name, a redirect, a connection kept from an earlier load), while a
// proxy the user configured is used as curl uses it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "DnsmasqServer.h"
#include "RecordingServer.h"
#include "TestEnvironment.h"
#include "foundation/DNSResolver.h"
#include "foundation/NSURLConnection.h"
#include "foundation/NSUserDefaults.h"

namespace {

NSURLRequest guarded(const std::string& url) {
  NSURLRequest request(url);
  request.refusesLocalNetwork = true;
  request.timeoutInterval = 10;
  return request;
}

TEST(LocalNetworkAddress, Classification) {
  struct Case {
    const char* address;
    bool local;
  };
  const Case cases[] = {
      {"127.0.0.1", true},       {"127.255.0.9", true},      {"0.0.0.0", true},         {"0.1.2.3", true},
      {"10.1.2.3", true},        {"172.16.0.1", true},       {"172.31.255.255", true},  {"172.32.0.1", false},
      {"172.15.255.255", false}, {"192.168.1.1", true},      {"192.169.0.1", false},    {"169.254.169.254", true},
      {"224.0.0.251", true},     {"239.255.255.250", true},  {"255.255.255.255", true}, {"8.8.8.8", false},
      {"93.184.216.34", false},  {"::", true},               {"::1", true},             {"::ffff:127.0.0.1", true},
      {"::ffff:10.0.0.1", true}, {"::ffff:8.8.8.8", false},  {"64:ff9b::7f00:1", true}, {"64:ff9b::808:808", false},
      {"fe80::1", true},         {"fe80::1%eth0", true},     {"febf::1", true},         {"fec0::1", true},
      {"fc00::1", true},         {"fd12:3456::1", true},     {"ff02::1", true},         {"2606:4700::1111", false},
      {"not an address", true},  {"", true},
      // Carrier-grade NAT (mesh VPNs), benchmarking, documentation, reserved, protocol blocks.
      {"100.64.0.1", true},      {"100.127.255.254", true},  {"100.63.255.255", false}, {"100.128.0.1", false},
      {"198.18.0.1", true},      {"198.19.255.255", true},   {"198.20.0.1", false},     {"240.0.0.1", true},
      {"192.0.2.2", true},       {"198.51.100.7", true},     {"203.0.113.9", true},     {"192.0.0.8", true},
      {"192.0.0.9", false},      {"2001:db8::1", true},      {"100::1", true},          {"100:0:0:1::1", false},
      {"2001:2::1", true},       {"2001::1", true},          {"2001:4860::8888", false},
      // IPv6 forms judged by the IPv4 address they carry.
      {"64:ff9b:1::7f00:1", true}, {"64:ff9b:1::808:808", false}, {"2002:7f00:1::", true},
      {"2002:c0a8:101::1", true},  {"2002:808:808::1", false},    {"::ffff:0:7f00:1", true},
      {"::ffff:0:808:808", false}, {"::ffff:100.64.0.1", true},   {"::ffff:192.0.2.2", true},
  };
  for (const auto& c : cases) EXPECT_EQ(isLocalNetworkAddress(c.address), c.local) << c.address;
}

class LocalNetworkGuardTest : public ::testing::Test {
 protected:
  ScopedEnvironment environment_{ScopedEnvironment::withoutProxies()};
  ScopedTempHome home_;  // fresh settings: the check is on by default
  RecordingServer server_;
};

TEST_F(LocalNetworkGuardTest, GuardedLoadsOfThisMachineAreRefusedBeforeAnythingIsSent) {
  server_.setHandler([](const httplib::Request&, httplib::Response& res) { res.set_content("secret", "text/plain"); });
  const std::string port = std::to_string(server_.port());
  for (const std::string& url : {server_.baseURL() + "/admin", "http://localhost:" + port + "/admin",
                                 "http://2130706433:" + port + "/admin", "http://0x7f.1:" + port + "/admin"}) {
    SCOPED_TRACE(url);
    NSError error;
    EXPECT_FALSE(NSURLConnection::sendSynchronousRequest(guarded(url), nullptr, &error));
    EXPECT_EQ(error.code, kNSURLErrorLocalNetworkRefused);
  }
  EXPECT_EQ(server_.requestCount(), 0u);

  // The same loads without the request's flag, or with the platform setting off, arrive.
  EXPECT_TRUE(NSURLConnection::sendSynchronousRequest(NSURLRequest(server_.baseURL() + "/plain")));
  NSUserDefaults::standardUserDefaults().setBool(false, kNSURLRefuseLocalNetworkKey);
  auto body = NSURLConnection::sendSynchronousRequest(guarded(server_.baseURL() + "/tests"));
  ASSERT_TRUE(body);
  EXPECT_EQ(NSStringFromData(*body), "secret");
  EXPECT_EQ(server_.requestCount(), 2u);
}

// This machine's own addresses other than loopback (link-local ones need a zone, left out).
std::vector<std::string> ownAddresses() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr) continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (i->ifa_addr->sa_family == AF_INET) {
      auto* in = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
      if ((ntohl(in->sin_addr.s_addr) >> 24) == 127) continue;
      inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(i->ifa_addr);
      if (IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr) || IN6_IS_ADDR_LINKLOCAL(&in6->sin6_addr)) continue;
      inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
    } else {
      continue;
    }
    out.push_back(text);
  }
  freeifaddrs(list);
  return out;
}

// A server on this machine's own network address is refused however it is reached: named by
// its address (also as an IPv4-mapped IPv6 one), by a host name our own DNS answers with it,
// and by a redirect from an outside page. With the check off the very same loads arrive, so
// the refusal is the guard's and not an unreachable server. `outside` plays the user's proxy.
void expectOwnServerRefused(const std::string& address, RecordingServer& own, RecordingServer& outside) {
  own.setHandler([](const httplib::Request&, httplib::Response& res) { res.set_content("secret", "text/plain"); });
  const std::string port = own.port() == 80 ? "" : ":" + std::to_string(own.port());
  const bool v4 = address.find(':') == std::string::npos;

  DnsmasqServer dns({{}, {}, {{"own.example.test", address}}});
  ASSERT_TRUE(dns.running()) << dns.error();
  ScopedEnvironment resolver({{kMiroviaDNSServersVariable, dns.servers()}});
  DNSAnswer<std::string> named = DNSResolver::queryAddresses("own.example.test");
  ASSERT_EQ(named.outcome, DNSOutcome::Answered);
  ASSERT_EQ(named.records, std::vector<std::string>{address});

  struct Form {
    std::string name;
    NSURLRequest request;
    bool proxied = false;  // asked through the user's proxy
  };
  std::vector<Form> forms = {{"address", guarded(own.baseURL() + "/direct")},
                             {"host name", guarded("http://own.example.test" + port + "/named")},
                             {"redirect", guarded("http://company.example/redirect"), true}};
  forms[1].request.connectAddress = named.records.front();
  if (v4) forms.push_back({"mapped", guarded("http://[::ffff:" + address + "]" + port + "/mapped")});
  // An outside page (behind the user's proxy) that redirects to this machine, around the proxy.
  outside.setHandler([&](const httplib::Request&, httplib::Response& res) { res.set_redirect(own.baseURL() + "/moved"); });
  auto load = [&](const Form& form, NSError* error) {
    std::optional<ScopedEnvironment> proxy;
    if (form.proxied) proxy.emplace(ScopedEnvironment::Values{{"http_proxy", outside.baseURL()}, {"no_proxy", address}});
    return NSURLConnection::sendSynchronousRequest(form.request, nullptr, error).has_value();
  };

  for (const Form& form : forms) {
    SCOPED_TRACE(form.name);
    NSError error;
    EXPECT_FALSE(load(form, &error));
    EXPECT_EQ(error.code, kNSURLErrorLocalNetworkRefused);
  }
  EXPECT_EQ(own.requestCount(), 0u);

  NSUserDefaults::standardUserDefaults().setBool(false, kNSURLRefuseLocalNetworkKey);
  for (const Form& form : forms) {
    SCOPED_TRACE(form.name + ", the check off");
    NSError error;
    EXPECT_TRUE(load(form, &error)) << error.localizedDescription;
  }
  EXPECT_EQ(own.requestCount(), forms.size());
  NSUserDefaults::standardUserDefaults().removeObjectForKey(kNSURLRefuseLocalNetworkKey);
}

TEST_F(LocalNetworkGuardTest, ThisMachinesOwnAddressesAreRefusedInEveryForm) {
  const std::vector<std::string> addresses = ownAddresses();
  if (addresses.empty()) GTEST_SKIP() << "this machine has no network address besides loopback";
  for (const std::string& address : addresses) {
    SCOPED_TRACE(address);
    EXPECT_TRUE(isLocalNetworkAddress(address));
    RecordingServer own(0, address);
    expectOwnServerRefused(address, own, server_);
  }
}

// Port 80, where a web server of this machine would listen, is refused like any other.
TEST_F(LocalNetworkGuardTest, ThisMachinesOwnWebPortIsRefused) {
  const std::vector<std::string> addresses = ownAddresses();
  if (addresses.empty()) GTEST_SKIP() << "this machine has no network address besides loopback";
  std::unique_ptr<RecordingServer> own;
  try {
    own = std::make_unique<RecordingServer>(0, addresses.front(), 80);
  } catch (const std::runtime_error& e) {
    GTEST_SKIP() << "port 80 of " << addresses.front() << " cannot be listened on (taken, or not allowed): " << e.what();
  }
  expectOwnServerRefused(addresses.front(), *own, server_);
}

TEST_F(LocalNetworkGuardTest, AConnectionKeptFromAnEarlierLoadIsCheckedToo) {
  RecordingServer keepAlive(5);
  keepAlive.setHandler([](const httplib::Request&, httplib::Response& res) { res.set_content("x", "text/plain"); });
  ASSERT_TRUE(NSURLConnection::sendSynchronousRequest(NSURLRequest(keepAlive.baseURL() + "/first")));
  NSError error;
  EXPECT_FALSE(NSURLConnection::sendSynchronousRequest(guarded(keepAlive.baseURL() + "/second"), nullptr, &error));
  EXPECT_EQ(error.code, kNSURLErrorLocalNetworkRefused);
  ASSERT_EQ(keepAlive.requestCount(), 1u);
  EXPECT_EQ(keepAlive.requests()[0].path, "/first");
}

TEST_F(LocalNetworkGuardTest, AConfiguredProxyIsUsedAndARedirectAroundItIsRefused) {
  RecordingServer inside;
  inside.setHandler([](const httplib::Request&, httplib::Response& res) { res.set_content("inside", "text/plain"); });
  // The proxy serves the outside web; one page there redirects to a server inside, which the
  // user's no_proxy sends around the proxy.
  server_.setHandler([&](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "http://company.example/moved") return res.set_redirect(inside.baseURL() + "/secret");
    res.set_content("outside", "text/plain");
  });
  ScopedEnvironment proxy({{"http_proxy", server_.baseURL()}, {"no_proxy", "127.0.0.1,localhost"}});

  NSHTTPURLResponse response;
  auto body = NSURLConnection::sendSynchronousRequest(guarded("http://company.example/page?x=1"), &response);
  ASSERT_TRUE(body);
  EXPECT_EQ(NSStringFromData(*body), "outside");
  EXPECT_EQ(response.statusCode, 200);
  ASSERT_EQ(server_.requestCount(), 1u);
  EXPECT_EQ(server_.requests()[0].path, "http://company.example/page");
  EXPECT_EQ(server_.requests()[0].header("Host"), "company.example");

  NSError error;
  EXPECT_FALSE(NSURLConnection::sendSynchronousRequest(guarded("http://company.example/moved"), nullptr, &error));
  EXPECT_EQ(error.code, kNSURLErrorLocalNetworkRefused);
  EXPECT_EQ(inside.requestCount(), 0u);

  // The proxy itself, reached around itself through no_proxy, is still the trusted proxy.
  EXPECT_TRUE(NSURLConnection::sendSynchronousRequest(guarded(server_.baseURL() + "/direct")));
}

TEST_F(LocalNetworkGuardTest, ARequestMayCapItsResponseBelowTheSharedCap) {
  NSUserDefaults::standardUserDefaults().setBool(false, kNSURLRefuseLocalNetworkKey);
  server_.setHandler([](const httplib::Request&, httplib::Response& res) { res.set_content(std::string(5000, 'x'), "text/plain"); });
  NSURLRequest request(server_.baseURL() + "/page");
  request.maxResponseBytes = 4999;
  NSError error;
  EXPECT_FALSE(NSURLConnection::sendSynchronousRequest(request, nullptr, &error));
  EXPECT_EQ(error.code, -1103);
  request.maxResponseBytes = 5000;
  auto body = NSURLConnection::sendSynchronousRequest(request);
  ASSERT_TRUE(body);
  EXPECT_EQ(body->size(), 5000u);
}

}  // namespace
