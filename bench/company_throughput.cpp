// Throughput of the company icon source: 1000 new company domains against a local server that
// answers every request after 50 ms. The server is the proxy the proxy variables name, so the
// domains need no DNS and the check that keeps company requests off this machine stays on.
// Each domain (two labels, no redirect) costs three requests: its home page, the redirect
// probe and the icon the page links. With the loader queue running 5 lookups at once the
// bound is 1000 * 3 * 50 ms / 5 = 30 s; the figure is the wall time from the first start until
// all 1000 pictures were reported on the main thread.
//
//   bench_company_throughput [domains] [delay-ms]
#include <httplib.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "appkit/NSImage.h"
#include "company/MRVFaviconLoader.h"
#include "foundation/NSNotificationCenter.h"
#include "foundation/NSUserDefaults.h"
#include "foundation/RunLoop.h"

int main(int argc, char** argv) {
  const int domains = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int delayMs = argc > 2 ? std::atoi(argv[2]) : 50;
  constexpr int kRequestsPerDomain = 3;

  // A private HOME, so the caches and settings written here vanish afterwards.
  std::string home = (std::filesystem::temp_directory_path() / "mrv-bench-XXXXXX").string();
  if (!mkdtemp(home.data())) return 1;
  setenv("HOME", home.c_str(), 1);
  NSUserDefaults::standardUserDefaults().reload();
  NSRunLoop::setMainThreadToCurrent();

  std::vector<std::uint32_t> px(64 * 64, NSPremultipliedPixel(30, 90, 200, 255));
  const NSData png = imageWithPixels(64, 64, std::move(px))->PNGRepresentation();
  const std::string icon(png.begin(), png.end());
  const std::string page =
      "<!doctype html><html><head><title>Company</title><link rel=\"icon\" href=\"/icon.png\"></head>"
      "<body>Welcome</body></html>";

  httplib::Server server;
  // Without it a response written in two pieces waits for the client's delayed ACK (~40 ms).
  server.set_tcp_nodelay(true);
  std::atomic<int> served{0}, inFlight{0}, maxInFlight{0};
  server.Get(R"(.*)", [&](const httplib::Request& req, httplib::Response& res) {
    const int now = ++inFlight;
    for (int seen = maxInFlight.load(); now > seen && !maxInFlight.compare_exchange_weak(seen, now);) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    // Types the server does not compress, so its own work stays out of the figure.
    if (!req.path.empty() && req.path.back() == '/') res.set_content(page, "application/octet-stream");
    else res.set_content(icon, "image/png");
    --inFlight;
    ++served;
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread serverThread([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::yield();
  setenv("http_proxy", ("http://127.0.0.1:" + std::to_string(port)).c_str(), 1);
  unsetenv("no_proxy");
  unsetenv("NO_PROXY");

  int reported = 0;
  NSNotificationCenter::defaultCenter().addObserverForName(kMRVPhotoAvailableNotification,
                                                           [&](const NSNotification&) { ++reported; });

  MRVFaviconLoader& loader = MRVFaviconLoader::sharedLoader();
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < domains; ++i) loader.loadImageForEmail("info@company" + std::to_string(i) + ".example", 100);
  const bool done = NSRunLoop::runUntil([&] { return reported == domains; }, 900);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  const double bound = domains * kRequestsPerDomain * (delayMs / 1000.0) / MRVAvatarLoader::kLoaderQueueWidth;
  std::printf("domains %d  requests served %d (%d per domain)  reported %d  most requests at once %d%s\n", domains,
              served.load(), kRequestsPerDomain, reported, maxInFlight.load(), done ? "" : "  (incomplete)");
  std::printf("wall %.3f s  bound %.3f s  ratio %.3f  (%.1f domains/s)\n", seconds, bound, seconds / bound,
              reported / seconds);

  server.stop();
  serverThread.join();
  NSUserDefaults::standardUserDefaults().synchronize();  // nothing left to flush at exit
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
  return done ? 0 : 1;
}
