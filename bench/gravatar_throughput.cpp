// Throughput of the Gravatar source: 1000 new addresses against a local server that answers
// every request after 50 ms with a small PNG. With the loader queue running 5 requests at once
// the bound is 1000 * 50 ms / 5 = 10 s; the figure is the wall time from the first start until
// all 1000 pictures were reported on the main thread.
//
//   bench_gravatar_throughput [addresses] [delay-ms]
#include <httplib.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "host/MRVSourceTable.h"
#include "appkit/NSImage.h"
#include "core/MRVAvatarLoader.h"
#include "foundation/NSNotificationCenter.h"
#include "foundation/NSUserDefaults.h"
#include "foundation/RunLoop.h"

int main(int argc, char** argv) {
  const int addresses = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int delayMs = argc > 2 ? std::atoi(argv[2]) : 50;

  // A private HOME, so the caches and settings written here vanish afterwards.
  std::string home = (std::filesystem::temp_directory_path() / "mrv-bench-XXXXXX").string();
  if (!mkdtemp(home.data())) return 1;
  setenv("HOME", home.c_str(), 1);
  NSUserDefaults::standardUserDefaults().reload();
  NSRunLoop::setMainThreadToCurrent();

  std::vector<std::uint32_t> px(48 * 48, NSPremultipliedPixel(30, 90, 200, 255));
  const NSData png = imageWithPixels(48, 48, std::move(px))->PNGRepresentation();
  const std::string body(png.begin(), png.end());

  httplib::Server server;
  // Without it a response written in two pieces waits for the client's delayed ACK (~40 ms).
  server.set_tcp_nodelay(true);
  std::atomic<int> served{0}, inFlight{0}, maxInFlight{0};
  server.Get(R"(/avatar/.*)", [&](const httplib::Request&, httplib::Response& res) {
    const int now = ++inFlight;
    for (int seen = maxInFlight.load(); now > seen && !maxInFlight.compare_exchange_weak(seen, now);) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    res.set_content(body, "image/png");
    --inFlight;
    ++served;
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread serverThread([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::yield();

  NSUserDefaults::standardUserDefaults().setObject(PlistValue("http://127.0.0.1:" + std::to_string(port)),
                                                   "MRVGravatarURL");
  int reported = 0;
  NSNotificationCenter::defaultCenter().addObserverForName(kMRVPhotoAvailableNotification,
                                                           [&](const NSNotification&) { ++reported; });

  MRVAvatarLoader& loader = MRVSharedLoader(MRVSourceRowNamed("Gravatar"));
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < addresses; ++i) loader.loadImageForEmail("person" + std::to_string(i) + "@bench.example", 100);
  const bool done = NSRunLoop::runUntil([&] { return reported == addresses; }, 600);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  const double bound = addresses * (delayMs / 1000.0) / MRVAvatarLoader::kLoaderQueueWidth;
  std::printf("addresses %d  served %d  reported %d  most requests at once %d%s\n", addresses,
              served.load(), reported, maxInFlight.load(), done ? "" : "  (incomplete)");
  std::printf("wall %.3f s  bound %.3f s  ratio %.3f  (%.1f addresses/s)\n", seconds, bound, seconds / bound,
              reported / seconds);

  server.stop();
  serverThread.join();
  NSUserDefaults::standardUserDefaults().synchronize();  // nothing left to flush at exit
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
  return done ? 0 : 1;
}
