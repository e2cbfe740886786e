// Brand logos against a real DNS server (dnsmasq) and a real https logo host on 127.0.0.1:
// only a domain with an enforcing DMARC policy and a BIMI record gets its logo, and only a
// logo in the SVG Tiny PS profile is drawn.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DnsmasqServer.h"
#include "SourceTestSupport.h"
#include "LocalPorts.h"
#include "RecordingServer.h"
#include "TestCertificate.h"
#include "TestEnvironment.h"
#include "appkit/NSImageSVG.h"
#include "foundation/DNSResolver.h"
#include "foundation/NSURLConnection.h"
#include "foundation/NSUserDefaults.h"
#include "sources/MRVBIMISource.h"

namespace {

// The accepted logo is a tiny-ps SVG whose rect fills the whole 10x10 viewBox with #cc2200, so any
// pixel of the drawn image has that colour, including the centre (50,50) checked at 100 px.
const std::string kLogo =
    R"(<svg xmlns="http://www.w3.org/2000/svg" version="1.2" baseProfile="tiny-ps" viewBox="0 0 10 10">)"
    R"(<title>Brand</title><rect width="10" height="10" fill="#cc2200"/></svg>)";
// Declares the same profile as kLogo but holds a script element: it is fetched once and then
// refused.
const std::string kScriptedLogo =
    R"(<svg xmlns="http://www.w3.org/2000/svg" version="1.2" baseProfile="tiny-ps" viewBox="0 0 10 10">)"
    R"(<script>alert(1)</script><rect width="10" height="10"/></svg>)";

// Fixture that runs a dnsmasq holding TXT records for one test domain per case and an https logo
// host on the loopback with a test certificate, then points the resolver and curl at both through
// environment variables.
class BIMITest : public ::testing::Test {
 protected:
  // Steps run in dependency order: the certificate must be valid before its files are served, the
  // routes exist before any lookup, dnsmasq must be running before its server list can go into the
  // environment, and local-network refusal is switched off last so the loopback logo host can be
  // reached.
  void SetUp() override {
    ASSERT_TRUE(certificate_.valid()) << certificate_.error();
    logos_.on("GET", "/logo.svg", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(kLogo, "image/svg+xml");
    });
    logos_.on("GET", "/scripted.svg", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(kScriptedLogo, "image/svg+xml");
    });
    logos_.on("GET", "/huge.svg", [](const httplib::Request&, httplib::Response& res) {
      // kLogo without its last 6 characters ("</svg>"), then a desc of SVGLimits::kMaxBytes 'x'
      // characters, then the closing tags. The document stays well formed but is larger than the
      // limit by at least the whole logo, so it is fetched once and not drawn.
      res.set_content(kLogo.substr(0, kLogo.size() - 6) + "<desc>" + std::string(SVGLimits::kMaxBytes, 'x') +
                          "</desc></svg>",
                      "image/svg+xml");
    });
    // The port is chosen at run time, so each BIMI URL carries it. The name resolves through
    // dnsmasq and matches the certificate's name, so TLS verification passes only through the CA
    // bundle set in environmentFor.
    const std::string host = "https://logo.brands.test:" + std::to_string(logos_.port());
    auto bimi = [&](const std::string& domain, const std::string& record) {
      return DnsmasqServer::TXT{"default._bimi." + domain, {record}};
    };
    auto dmarc = [](const std::string& domain, const std::string& record) {
      return DnsmasqServer::TXT{"_dmarc." + domain, {record}};
    };
    DnsmasqServer::Records records;
    // Each domain differs from reject.test in one respect. nobimi.test has only DMARC, and
    // nothing.test, used in the table test, has no records at all.
    records.txt = {
        dmarc("reject.test", "v=DMARC1; p=reject"), bimi("reject.test", "v=BIMI1; l=" + host + "/logo.svg"),
        dmarc("quarantine.test", "v=DMARC1; p=quarantine; pct=100"),
        // A long record split across strings, as DNS carries it.
        {"default._bimi.quarantine.test", {"v=BIMI1; l=" + host, "/logo.svg"}},
        dmarc("none.test", "v=DMARC1; p=none"), bimi("none.test", "v=BIMI1; l=" + host + "/logo.svg"),
        dmarc("half.test", "v=DMARC1; p=reject; pct=50"), bimi("half.test", "v=BIMI1; l=" + host + "/logo.svg"),
        // Subdomains follow their organisational domain's record: its sp= where it has one.
        dmarc("parent.test", "v=DMARC1; p=reject"), bimi("parent.test", "v=BIMI1; l=" + host + "/logo.svg"),
        dmarc("lenient.test", "v=DMARC1; p=reject; sp=none"), bimi("lenient.test", "v=BIMI1; l=" + host + "/logo.svg"),
        dmarc("broken.test", "v=DMARC1; p=rejct"), bimi("broken.test", "v=BIMI1; l=" + host + "/logo.svg"),
        dmarc("plainhttp.test", "v=DMARC1; p=reject"), bimi("plainhttp.test", "v=BIMI1; l=http://logo.brands.test/logo.svg"),
        dmarc("dataurl.test", "v=DMARC1; p=reject"), bimi("dataurl.test", "v=BIMI1; l=data:image/svg+xml,<svg/>"),
        dmarc("nologo.test", "v=DMARC1; p=reject"), bimi("nologo.test", "v=BIMI1;"),
        // Several long TXT records, none of them BIMI.
        dmarc("many-records.test", "v=DMARC1; p=reject"),
        {"default._bimi.many-records.test", {std::string(250, 'x'), std::string(250, 'y'), std::string(250, 'z')}},
        dmarc("scripted.test", "v=DMARC1; p=reject"), bimi("scripted.test", "v=BIMI1; l=" + host + "/scripted.svg"),
        dmarc("huge.test", "v=DMARC1; p=reject"), bimi("huge.test", "v=BIMI1; l=" + host + "/huge.svg"),
        dmarc("nobimi.test", "v=DMARC1; p=reject"),
    };
    // Only the logo host gets an address record, and it points at the loopback where logos_
    // listens.
    records.addresses = {{"logo.brands.test", "127.0.0.1"}};
    dns_ = std::make_unique<DnsmasqServer>(records);
    ASSERT_TRUE(dns_->running()) << dns_->error();
    environment_ = std::make_unique<ScopedEnvironment>(environmentFor(dns_->servers()));
    // Allows the loopback logo host. ALogoHostOnThisMachineIsRefused removes this key to show that
    // the default refuses it.
    NSUserDefaults::standardUserDefaults().setBool(false, kNSURLRefuseLocalNetworkKey);
  }

  // Takes the DNS server list as an argument so that DNSThatCannotBeAskedIsUnreachable can build
  // the same environment pointed at a port where nothing answers. Proxies are removed so requests
  // go straight to 127.0.0.1.
  ScopedEnvironment::Values environmentFor(const std::string& servers) const {
    ScopedEnvironment::Values values = ScopedEnvironment::withoutProxies();
    values.push_back({kMiroviaDNSServersVariable, servers});
    values.push_back({"CURL_CA_BUNDLE", certificate_.certificatePath()});
    return values;
  }

  ScopedTempHome home_;
  // Members are initialised in declaration order, and logos_ is built from certificate_.files(),
  // so certificate_ has to stay declared above it.
  TestCertificate certificate_{{"logo.brands.test"}};
  RecordingServer logos_{certificate_.files()};
  std::unique_ptr<DnsmasqServer> dns_;
  std::unique_ptr<ScopedEnvironment> environment_;
};

TEST_F(BIMITest, OnlyEnforcedDomainsWithAProfileLogoGetIt) {
  struct Case {
    const char* domain;
    bool found;
    // Counts the fetches the logo host saw. Domains that pass every DNS check are fetched once,
    // and that includes scripted.test and huge.test, which fail only after download. Every other
    // domain is refused before any request.
    std::size_t logoRequests;
  };
  const std::vector<Case> cases = {
      {"reject.test", true, 1},        {"quarantine.test", true, 1},   {"mail.parent.test", true, 1},
      {"none.test", false, 0},         {"half.test", false, 0},        {"mail.lenient.test", false, 0},
      {"broken.test", false, 0},       {"plainhttp.test", false, 0},   {"dataurl.test", false, 0},
      {"nologo.test", false, 0},       {"many-records.test", false, 0}, {"nobimi.test", false, 0},
      {"nothing.test", false, 0},      {"scripted.test", false, 1},    {"huge.test", false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.domain);
    // Cleared each time so the count belongs to this case alone.
    logos_.clearRequests();
    // The 100 is the drawn size, which is why the representation is expected to be 100 pixels
    // wide.
    MRVBIMI::Result result = MRVBIMI::find(c.domain, 100);
    // Every refusal here reports NoPicture rather than Unreachable, because DNS did answer.
    EXPECT_EQ(result.outcome, c.found ? MRVBIMI::Outcome::Found : MRVBIMI::Outcome::NoPicture);
    EXPECT_EQ(logos_.requestCount(), c.logoRequests);
    if (!c.found) continue;
    ASSERT_NE(result.logo, nullptr);
    const NSBitmapImageRep& rep = *result.logo->representations().front();
    EXPECT_EQ(rep.pixelsWide, 100);
    // With alpha 255 the premultiplied colour equals the logo's fill colour.
    EXPECT_EQ(rep.pixelAt(50, 50), NSPremultipliedPixel(0xcc, 0x22, 0x00, 255));
    // Shows that the logo was fetched by the name in the BIMI record, with the port, and not by
    // the bare address.
    EXPECT_EQ(logos_.requests().front().header("Host"), "logo.brands.test:" + std::to_string(logos_.port()));
  }
}

// Once the key is removed the loopback host is refused before any connection is made: no request
// arrives and the outcome is NoPicture.
TEST_F(BIMITest, ALogoHostOnThisMachineIsRefused) {
  NSUserDefaults::standardUserDefaults().removeObjectForKey(kNSURLRefuseLocalNetworkKey);
  EXPECT_EQ(MRVBIMI::find("reject.test", 100).outcome, MRVBIMI::Outcome::NoPicture);
  EXPECT_EQ(logos_.requestCount(), 0u);
}

TEST_F(BIMITest, DNSThatCannotBeAskedIsUnreachable) {
  // Overrides the fixture's environment for this scope. Because no DNS server listens on the free
  // port, the outcome is Unreachable, which keeps "could not ask" apart from "answered with
  // nothing".
  ScopedEnvironment nobody(environmentFor("127.0.0.1:" + std::to_string(freeLocalPort())));
  EXPECT_EQ(MRVBIMI::find("reject.test", 100).outcome, MRVBIMI::Outcome::Unreachable);
  EXPECT_EQ(logos_.requestCount(), 0u);
}

TEST_F(BIMITest, TheLoaderSharesALogoPerDomainAndSkipsFreeMailWithoutAskingDNS) {
  // Lets main-thread work queued by the loader run inside the pump and settle calls below.
  NSRunLoop::setMainThreadToCurrent();
  sourcetest::ReportRecorder recorder;
  MRVAvatarLoader& loader = MRVSharedLoader(MRVSourceRowNamed("BIMI"));
  loader.clearCheckedAvatars();
  loader.clearCache();
  for (const char* address : {"billing@reject.test", "someone@gmail.com", "ana@mail.proton.me"})
    EXPECT_TRUE(loader.loadImageForEmail(std::string(address), 100)) << address;
  ASSERT_TRUE(sourcetest::settle(loader));
  ASSERT_EQ(recorder.reportsFor("billing@reject.test").size(), 1u);
  // The cache key is the domain and not the address, so every address at reject.test shares one
  // logo.
  EXPECT_TRUE(loader.cache()->hasCacheForKey("reject.test"));
  EXPECT_TRUE(recorder.reportsFor("someone@gmail.com").empty());
  EXPECT_TRUE(recorder.reportsFor("ana@mail.proton.me").empty());
  // The dnsmasq log can lag behind the lookup, so the test waits for the query to appear before
  // checking what is absent. The free-mail domains, including the subdomain mail.proton.me, were
  // never asked about.
  ASSERT_TRUE(pumpMainUntil([&] { return dns_->log().find("_dmarc.reject.test") != std::string::npos; }, 5));
  EXPECT_EQ(dns_->log().find("gmail.com"), std::string::npos);
  EXPECT_EQ(dns_->log().find("proton.me"), std::string::npos);
  // The avatar table is shared across tests, so this test's logo is removed.
  MRVAvatarLoader::allAvatars().removeAllAvatars();
}

}  // namespace
