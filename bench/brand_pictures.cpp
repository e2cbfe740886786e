// What the DNS-chosen sources cost, against real local servers:
//  - one Libravatar lookup (SRV, address and the picture from the domain's own server, through a
//    local dnsmasq and web server): median and 99th percentile of `lookups` runs;
//  - drawing a 32 KB SVG Tiny PS logo into the 100 x 100 avatar (profile check included):
//    median and 99th percentile of `draws` runs;
//  - `domains` company domains with DMARC and BIMI records, their logos on one https host that
//    answers each request after `delay-ms`, looked up 5 at a time (the loader queue's width).
//    Each domain costs one web request (its logo, a plain 1 KB one; the DNS answers are local),
//    so the bound is domains * delay / 5: 1000 * 50 ms / 5 = 10 s.
//
//   bench_brand_pictures [lookups] [draws] [domains] [delay-ms]
#include <httplib.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "DnsmasqServer.h"
#include "TestCertificate.h"
#include "appkit/NSImageSVG.h"
#include "foundation/NSOperationQueue.h"
#include "sources/MRVBIMISource.h"
#include "foundation/DNSResolver.h"
#include "foundation/NSUserDefaults.h"
#include "sources/MRVLibravatarSource.h"

namespace {

using WallClock = std::chrono::steady_clock;

struct Figures {
  double median, p99;
};

Figures figures(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  const auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * (ms.size() - 1) + 0.5))]; };
  return {at(0.5), at(0.99)};
}

// A logo of about `bytes` bytes: rows of small shapes, as a detailed brand mark has.
std::string logoOfAbout(std::size_t bytes) {
  std::string svg = R"(<svg xmlns="http://www.w3.org/2000/svg" version="1.2" baseProfile="tiny-ps" viewBox="0 0 400 400">)"
                    R"(<title>Brand</title><rect width="400" height="400" fill="#123456"/>)";
  for (int i = 0; svg.size() + 80 < bytes; ++i) {
    const int x = (i * 37) % 380, y = (i * 53) % 380;
    svg += "<path d=\"M" + std::to_string(x) + " " + std::to_string(y) + "l12 3 -4 11z\" fill=\"#" +
           std::to_string(100000 + (i * 7919) % 899999) + "\"/>";
  }
  return svg + "</svg>";
}

}  // namespace

int main(int argc, char** argv) {
  const int lookups = argc > 1 ? std::atoi(argv[1]) : 500;
  const int draws = argc > 2 ? std::atoi(argv[2]) : 200;
  const int domains = argc > 3 ? std::atoi(argv[3]) : 1000;
  const int delayMs = argc > 4 ? std::atoi(argv[4]) : 50;

  std::string home = (std::filesystem::temp_directory_path() / "mrv-bench-XXXXXX").string();
  if (!mkdtemp(home.data())) return 1;
  setenv("HOME", home.c_str(), 1);
  unsetenv("http_proxy");
  unsetenv("https_proxy");
  unsetenv("all_proxy");
  NSUserDefaults::standardUserDefaults().reload();
  // The server below is on this machine.
  NSUserDefaults::standardUserDefaults().setBool(false, "PlatformRefuseLocalNetwork");

  httplib::Server web;
  web.set_tcp_nodelay(true);
  const std::string picture(2048, 'p');
  web.Get(R"(/avatar/.*)", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(picture, "application/octet-stream");
  });
  const int port = web.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { web.listen_after_bind(); });

  DnsmasqServer dns({{{"_avatars._tcp.people.test", "avatars.people.test", static_cast<std::uint16_t>(port), 0, 0}},
                     {},
                     {{"avatars.people.test", "127.0.0.1"}}});
  if (!dns.running()) {
    std::fprintf(stderr, "dnsmasq: %s\n", dns.error().c_str());
    return 1;
  }
  setenv(kMiroviaDNSServersVariable, dns.servers().c_str(), 1);

  std::vector<double> lookupMs;
  for (int i = 0; i < lookups; ++i) {
    const auto start = WallClock::now();
    MRVLibravatar::Result r = MRVLibravatar::find("person" + std::to_string(i) + "@people.test", 100, "");
    lookupMs.push_back(std::chrono::duration<double, std::milli>(WallClock::now() - start).count());
    if (r.outcome != MRVLibravatar::Outcome::Found) {
      std::fprintf(stderr, "lookup %d found nothing\n", i);
      return 1;
    }
  }
  const Figures lookup = figures(lookupMs);
  std::printf("Libravatar lookup (SRV, address, picture; dnsmasq and web server on 127.0.0.1), %d runs: "
              "median %.2f ms, p99 %.2f ms\n", lookups, lookup.median, lookup.p99);

  const std::string logo = logoOfAbout(32 * 1024);
  const NSData logoBytes(logo.begin(), logo.end());
  std::vector<double> drawMs;
  for (int i = 0; i < draws; ++i) {
    const auto start = WallClock::now();
    NSImageRef image = NSImageFromSVG(logoBytes, SVGProfile::TinyPS, 100);
    drawMs.push_back(std::chrono::duration<double, std::milli>(WallClock::now() - start).count());
    if (!image) {
      std::fprintf(stderr, "the logo was not drawn\n");
      return 1;
    }
  }
  const Figures draw = figures(drawMs);
  std::printf("SVG Tiny PS logo of %zu bytes drawn into 100 x 100, %d runs: median %.2f ms, p99 %.2f ms\n",
              logoBytes.size(), draws, draw.median, draw.p99);

  // Brand logos of many domains, 5 at a time. (Output is flushed first: the certificate is
  // made by a child process.)
  std::fflush(stdout);
  TestCertificate certificate({"logos.brands.test"});
  if (!certificate.valid()) {
    std::fprintf(stderr, "%s\n", certificate.error().c_str());
    return 1;
  }
  setenv("CURL_CA_BUNDLE", certificate.certificatePath().c_str(), 1);
  httplib::SSLServer logos(certificate.certificatePath().c_str(), certificate.keyPath().c_str());
  logos.set_tcp_nodelay(true);
  // One connection per lookup thread for the whole run, as a busy logo host would keep it.
  logos.set_keep_alive_max_count(100000);
  // A plain logo here: this part measures waiting on the network, not drawing.
  const std::string plainLogo = logoOfAbout(1024);
  logos.Get(R"(/.*\.svg)", [&](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    res.set_content(plainLogo, "image/svg+xml");
  });
  const int logoPort = logos.bind_to_any_port("127.0.0.1");
  std::thread servingLogos([&] { logos.listen_after_bind(); });
  DnsmasqServer::Records brandRecords;
  for (int i = 0; i < domains; ++i) {
    const std::string domain = "brand" + std::to_string(i) + ".test";
    brandRecords.txt.push_back({"_dmarc." + domain, {"v=DMARC1; p=reject"}});
    brandRecords.txt.push_back({"default._bimi." + domain, {"v=BIMI1; l=https://logos.brands.test:" +
                                                            std::to_string(logoPort) + "/" + domain + ".svg"}});
  }
  brandRecords.addresses.push_back({"logos.brands.test", "127.0.0.1"});
  DnsmasqServer brandDNS(brandRecords);
  if (!brandDNS.running()) {
    std::fprintf(stderr, "dnsmasq: %s\n", brandDNS.error().c_str());
    return 1;
  }
  setenv(kMiroviaDNSServersVariable, brandDNS.servers().c_str(), 1);
  NSOperationQueue queue;
  queue.setMaxConcurrentOperationCount(5);
  std::atomic<int> found{0};
  const auto brandStart = WallClock::now();
  for (int i = 0; i < domains; ++i) {
    queue.addOperationWithBlock([i, &found] {
      if (MRVBIMI::find("brand" + std::to_string(i) + ".test", 100).outcome == MRVBIMI::Outcome::Found) ++found;
    });
  }
  queue.waitUntilAllOperationsAreFinished();
  const double seconds = std::chrono::duration<double>(WallClock::now() - brandStart).count();
  const double bound = domains * delayMs / 1000.0 / 5;
  std::printf("BIMI logos of %d domains (%d drawn), 5 at a time, logo host answering after %d ms: %.2f s "
              "(bound %.2f s, %+.1f%%)\n", domains, found.load(), delayMs, seconds, bound, (seconds / bound - 1) * 100);
  logos.stop();
  servingLogos.join();

  web.stop();
  serving.join();
  std::filesystem::remove_all(home);
  return 0;
}
