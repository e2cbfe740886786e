// Disk cache: a store into an index that already holds 10,000 keys, and the read of a stored
// 100 x 100 picture (file read + decode), the work of a cache hit on the lookup path.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "core/EGOCache.h"
#include "foundation/NSFileManager.h"
#include "foundation/NSUserDefaults.h"

namespace {

// A private HOME for the whole run, so the benchmark never touches the user's caches.
struct BenchHome {
  std::string path;
  BenchHome() {
    path = NSFileManager::defaultManager().createPrivateTemporaryDirectory("mrv-bench-home");
    setenv("HOME", path.c_str(), 1);
    NSUserDefaults::standardUserDefaults().reload();
  }
  ~BenchHome() { NSFileManager::defaultManager().removeItemAtPath(path); }
};
BenchHome& benchHome() {
  static BenchHome home;
  return home;
}

void BM_StoreIntoIndexOf10000Keys(benchmark::State& state) {
  benchHome();
  PlistDict index;
  const double later = NSDate::now().timeIntervalSince1970 + 604800;
  for (int i = 0; i < 10000; ++i) index.emplace("user" + std::to_string(i) + "@example.com", PlistValue(NSDate{later}));
  NSUserDefaults::standardUserDefaults().setObject(PlistValue(index), "BenchStoreCache");
  EGOCache cache("BenchStoreCache");
  const NSData value(6000, 0x5A);  // about the size of a small stored picture
  int i = 0;
  for (auto _ : state) {
    cache.setData(value, "user" + std::to_string(i++ % 10000) + "@example.com", 604800);
  }
  cache.clear();
}
BENCHMARK(BM_StoreIntoIndexOf10000Keys)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

// The same store with an index of one key: the file write alone, for comparison.
void BM_StoreIntoEmptyIndex(benchmark::State& state) {
  benchHome();
  EGOCache cache("BenchSmallCache");
  const NSData value(6000, 0x5A);
  for (auto _ : state) cache.setData(value, "someone@example.com", 604800);
  cache.clear();
}
BENCHMARK(BM_StoreIntoEmptyIndex)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_ReadStoredPicture100x100(benchmark::State& state) {
  benchHome();
  EGOCache cache("BenchReadCache");
  NSImageRef canvas = NSImage::imageWithSize(NSMakeSize(100, 100));
  {
    NSGraphicsContext context(*canvas);
    context.fillRect(NSMakeRect(0, 0, 100, 100), NSColor::colorWithCalibratedRed(0.2, 0.4, 0.6, 1));
  }
  cache.setImage(canvas, "someone@example.com", 604800);
  for (auto _ : state) {
    std::optional<NSData> data = cache.dataForKey("someone@example.com");
    NSImageRef image = data ? NSImage::imageWithData(*data) : nullptr;
    if (!image) state.SkipWithError("the stored picture did not read back");
    benchmark::DoNotOptimize(image);
  }
  cache.clear();
}
BENCHMARK(BM_ReadStoredPicture100x100)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
