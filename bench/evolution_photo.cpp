// The Evolution module's answers, asked as Evolution's photo cache asks its sources (the module
// loaded from its folder, a real photo cache, the accounts registry of a private D-Bus session):
//   - BM_CachedAddress: one question for an address the engine already has, from the call
//     until the answer (PNG bytes) reaches the caller on the GLib main loop. Target: <= 1 ms.
//   - then 1000 new addresses at once against a local server answering every request after
//     50 ms. The engine's own bound is 1000 * 50 ms / 5 (the Gravatar loader runs 5 lookups at
//     once) = 10 s; target: within 10% of it, counted until the last answer reached the caller.
// Run through tests/evolution/with-session (a private HOME and D-Bus session):
//   tests/evolution/with-session build/default/bench/bench_evolution_photo [--addresses=N] [--delay-ms=M]
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <libebackend/libebackend.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "EvolutionCalls.h"
#include "appkit/NSImage.h"
#include "foundation/NSUserDefaults.h"

namespace {

EPhotoSource* gSource = nullptr;

struct Answer {
  bool done = false;
  bool picture = false;
};

void answered(GObject* source, GAsyncResult* result, gpointer data) {
  auto* a = static_cast<Answer*>(data);
  GInputStream* stream = nullptr;
  a->picture = evolution_test_source_get_photo_finish(source, result, &stream, nullptr) && stream;
  if (stream) g_object_unref(stream);
  a->done = true;
}

bool turnUntil(const std::function<bool()>& done, double limitSeconds) {
  const gint64 deadline = g_get_monotonic_time() + static_cast<gint64>(limitSeconds * G_USEC_PER_SEC);
  while (!done()) {
    if (g_get_monotonic_time() > deadline) return false;
    g_main_context_iteration(nullptr, TRUE);
  }
  return true;
}

void BM_CachedAddress(benchmark::State& state) {
  for (auto _ : state) {
    Answer a;
    evolution_test_source_get_photo(gSource, "person0@bench.example", answered, &a);
    turnUntil([&] { return a.done; }, 10);
    if (!a.picture) state.SkipWithError("no picture for a cached address");
  }
}
BENCHMARK(BM_CachedAddress)->Unit(benchmark::kMicrosecond);

int option(int argc, char** argv, const char* name, int fallback) {
  const std::string prefix = std::string("--") + name + "=";
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], prefix.c_str(), prefix.size()) == 0) return std::atoi(argv[i] + prefix.size());
  return fallback;
}

}  // namespace

int main(int argc, char** argv) {
  const int addresses = option(argc, argv, "addresses", 1000);
  const int delayMs = option(argc, argv, "delay-ms", 50);
  if (!g_getenv("DBUS_SESSION_BUS_ADDRESS")) {
    std::fprintf(stderr, "run through tests/evolution/with-session\n");
    return 2;
  }
  std::vector<std::uint32_t> px(48 * 48, NSPremultipliedPixel(30, 90, 200, 255));
  const NSData png = imageWithPixels(48, 48, std::move(px))->PNGRepresentation();
  const std::string body(png.begin(), png.end());
  httplib::Server server;
  server.set_tcp_nodelay(true);
  std::atomic<int> served{0};
  server.Get(R"(/avatar/.*)", [&](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    res.set_content(body, "image/png");
    ++served;
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread serverThread([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::yield();

  NSUserDefaults& defaults = NSUserDefaults::standardUserDefaults();
  defaults.setObject(PlistValue("http://127.0.0.1:" + std::to_string(port)), "MRVGravatarURL");
  for (const char* key : {"MRVUseAvatarsIo", "MRVUseBIMI", "MRVUseCompany", "MRVUseLibravatar", "MRVUseDirectory",
                          "MRVUseFlickr", "MRVUseGooglePlus", "MRVUseFacebook"})
    defaults.setBool(false, key);
  g_setenv("MIROVIA_BUNDLE", MRV_BUNDLE_PATH, TRUE);
  e_module_load_all_in_directory(MRV_EVOLUTION_MODULES_PATH);
  ESourceRegistry* registry = e_source_registry_new_sync(nullptr, nullptr);
  EPhotoCache* cache = registry ? evolution_test_photo_cache_new(registry) : nullptr;
  gSource = cache ? evolution_test_added_source(cache) : nullptr;
  if (!gSource) {
    std::fprintf(stderr, "the module added no photo source\n");
    return 1;
  }

  std::vector<Answer> answers(static_cast<std::size_t>(addresses));
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < addresses; ++i)
    evolution_test_source_get_photo(gSource, ("person" + std::to_string(i) + "@bench.example").c_str(), answered,
                                    &answers[static_cast<std::size_t>(i)]);
  int pictures = 0;
  const bool done = turnUntil([&] {
    for (const Answer& a : answers)
      if (!a.done) return false;
    return true;
  }, 600);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  for (const Answer& a : answers) pictures += a.picture;
  const double bound = addresses * (delayMs / 1000.0) / 5;
  std::printf("addresses %d  served %d  pictures %d%s\n", addresses, served.load(), pictures,
              done ? "" : "  (incomplete)");
  std::printf("wall %.3f s  engine bound %.3f s  ratio %.3f\n", seconds, bound, seconds / bound);

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  server.stop();
  serverThread.join();
  g_object_unref(gSource);
  g_object_unref(cache);
  g_object_unref(registry);
  return done && pictures == addresses ? 0 : 1;
}
