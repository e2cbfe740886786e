// Reading settings is on the hot path of every picture lookup; these measure one read, and
// the read of a settings file with a large cache index.
//
//   build/default/bench/bench_defaults
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <memory>
#include <string>

#include "foundation/NSFileManager.h"
#include "foundation/NSUserDefaults.h"

namespace {

struct TempHome {
  std::string path = NSFileManager::defaultManager().createPrivateTemporaryDirectory("mrv-bench");
  TempHome() { setenv("HOME", path.c_str(), 1); }
  ~TempHome() { NSFileManager::defaultManager().removeItemAtPath(path); }
};

NSUserDefaults& store() {
  static TempHome* home = new TempHome;
  static NSUserDefaults* defaults = [] {
    (void)home;
    auto* d = new NSUserDefaults("com.mirovia.bench");
    PlistDict registered;
    // A registration domain the size of the plug-in's.
    for (int i = 0; i < 40; ++i) registered["MRVSetting" + std::to_string(i)] = PlistValue(i % 2 == 0);
    registered["MRVShowBadge"] = PlistValue(true);
    d->registerDefaults(registered);
    for (int i = 0; i < 40; ++i) d->setObject(PlistValue("value"), "UserKey" + std::to_string(i));
    d->setBool(true, "MRVUseFlickr");
    d->synchronize();
    return d;
  }();
  return *defaults;
}

void BM_BoolForRegisteredKey(benchmark::State& state) {
  auto& d = store();
  const std::string key = "MRVShowBadge";
  for (auto _ : state) benchmark::DoNotOptimize(d.boolForKey(key));
}
BENCHMARK(BM_BoolForRegisteredKey);
BENCHMARK(BM_BoolForRegisteredKey)->Threads(2);

void BM_BoolForPersistentKey(benchmark::State& state) {
  auto& d = store();
  const std::string key = "MRVUseFlickr";
  for (auto _ : state) benchmark::DoNotOptimize(d.boolForKey(key));
}
BENCHMARK(BM_BoolForPersistentKey);
BENCHMARK(BM_BoolForPersistentKey)->Threads(2);

void BM_BoolForMissingKey(benchmark::State& state) {
  auto& d = store();
  const std::string key = "MRVNotThere";
  for (auto _ : state) benchmark::DoNotOptimize(d.boolForKey(key));
}
BENCHMARK(BM_BoolForMissingKey);

// Reading a settings file that holds a cache index of 200,000 entries (the store's start).
void BM_ReadSettingsWithLargeIndex(benchmark::State& state) {
  static TempHome* home = new TempHome;
  (void)home;
  const auto entries = static_cast<int>(state.range(0));
  {
    NSUserDefaults writer("com.mirovia.bench.large");
    for (int i = 0; i < entries; ++i) {
      writer.setDictionaryEntryLazily(PlistValue(NSDate{1.8e9 + i}),
                                      "sender" + std::to_string(i) + "@example" + std::to_string(i % 100) + ".com",
                                      "MRVGravatarCache");
    }
    writer.setBool(true, "MRVShowBadge");
  }
  for (auto _ : state) {
    auto reader = std::make_unique<NSUserDefaults>("com.mirovia.bench.large");
    benchmark::DoNotOptimize(reader->boolForKey("MRVShowBadge"));
    state.PauseTiming();  // tearing the store down is not part of a read
    reader.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ReadSettingsWithLargeIndex)->Arg(200000)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
