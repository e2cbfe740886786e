// The merge rule on a registry of 100,000 addresses with no observers: what every found or
// cached picture costs on the main thread.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "core/MRVAvatarLoader.h"

namespace {

// The registry is filled with 100,000 addresses at priority 3 before timing, so every timed call
// meets an existing entry; emptying it before and after keeps runs from seeing each other's
// entries.
void BM_DidLoadImageOnRegistryOf100000(benchmark::State& state) {
  auto& registry = MRVAvatarLoader::allAvatars();
  registry.removeAllAvatars();
  MRVAvatarLoader loader;
  NSImageRef picture = NSImage::imageWithSize(NSMakeSize(100, 100));
  std::vector<std::string> emails;
  emails.reserve(100000);
  for (int i = 0; i < 100000; ++i) {
    emails.push_back("person" + std::to_string(i) + "@example.com");
    loader.didLoadImage(picture, emails.back(), 3);
  }
  std::size_t i = 0;
  for (auto _ : state) {
    // Equal priority: the picture is replaced and both notifications are posted.
    loader.didLoadImage(picture, emails[i], 3);
    // 7919 is prime and shares no factor with 100,000, so the index visits every address before
    // repeating: 0, 7919, 15838, and so on.
    i = (i + 7919) % emails.size();
  }
  // Reported after the timed loop, so it shows the registry's size once every timed call has run.
  state.counters["registry"] = static_cast<double>(registry.count());
  registry.removeAllAvatars();
}
BENCHMARK(BM_DidLoadImageOnRegistryOf100000)->Unit(benchmark::kNanosecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_ImageForEmailOnRegistryOf100000(benchmark::State& state) {
  auto& registry = MRVAvatarLoader::allAvatars();
  registry.removeAllAvatars();
  MRVAvatarLoader loader;
  NSImageRef picture = NSImage::imageWithSize(NSMakeSize(100, 100));
  std::vector<std::string> emails;
  for (int i = 0; i < 100000; ++i) {
    emails.push_back("person" + std::to_string(i) + "@example.com");
    loader.didLoadImage(picture, emails.back(), 3);
  }
  std::size_t i = 0;
  for (auto _ : state) {
    // Keeps the lookup's result from being discarded as unused, so the lookup itself is timed.
    benchmark::DoNotOptimize(registry.imageForEmail(emails[i]));
    i = (i + 7919) % emails.size();
  }
  registry.removeAllAvatars();
}
BENCHMARK(BM_ImageForEmailOnRegistryOf100000)->Unit(benchmark::kNanosecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
