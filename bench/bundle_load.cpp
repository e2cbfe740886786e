// Loading the plug-in bundle in mailhost up to "Loaded Bundle Mirovia": dlopen, the plug-in's
// registration, the principal class's `initialize`. A bundle loads once per process, so every
// iteration starts `mailhost load-bundle` anew; the child times its own load (from reading
// Info.plist until `initialize` returned) and that figure is the iteration's time.
// BM_WholeProcess adds the process start for comparison.
//
// BM_LoadBundleWithCacheIndex/10000 loads with a settings file holding a 10,000-entry cache index.
//
//   build/default/bench/bench_bundle_load
#include <benchmark/benchmark.h>
#include <glib.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/NSFileManager.h"
#include "foundation/NSUserDefaults.h"

namespace {

std::string mailhostPath() {
  // The bundle and the program are built side by side in the same build directory.
  return (std::filesystem::path(MRV_BUNDLE_PATH).parent_path() / "mailhost" / "mailhost").string();
}

// Runs `mailhost load-bundle` with HOME at `home`; answers the load time it reports, in seconds.
double loadInChild(const std::string& home) {
  std::string program = mailhostPath();
  std::string command = "load-bundle";
  std::vector<gchar*> argv = {program.data(), command.data(), nullptr};
  gchar** envp = g_environ_setenv(g_get_environ(), "HOME", home.c_str(), TRUE);
  envp = g_environ_unsetenv(envp, "MIROVIA_BUNDLE");
  gchar* out = nullptr;
  gint status = 0;
  bool ok = g_spawn_sync(nullptr, argv.data(), envp, G_SPAWN_STDERR_TO_DEV_NULL, nullptr, nullptr, &out, nullptr,
                         &status, nullptr);
  g_strfreev(envp);
  std::string text = out ? out : "";
  g_free(out);
  std::smatch m;
  if (!ok || !WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
      !std::regex_search(text, m, std::regex("loaded the bundle in ([0-9.e+-]+) ms"))) {
    throw std::runtime_error("mailhost load-bundle failed: " + program);
  }
  return std::stod(m[1]) / 1000.0;
}

struct Home {
  Home() : path(NSFileManager::defaultManager().createPrivateTemporaryDirectory("bench-home")) {}
  ~Home() { std::filesystem::remove_all(path); }
  std::string path;
};

// An ordinary start: the home already saw this plug-in version.
void BM_LoadBundle(benchmark::State& state) {
  Home home;
  loadInChild(home.path);
  for (auto _ : state) state.SetIterationTime(loadInChild(home.path));
}
BENCHMARK(BM_LoadBundle)->Unit(benchmark::kMillisecond)->UseManualTime();

// An ordinary start whose settings hold a cache index of 10,000 entries (a large mailbox seen
// before): the settings file is read during the load.
void BM_LoadBundleWithCacheIndex(benchmark::State& state) {
  Home home;
  loadInChild(home.path);  // the first start's own writes happen here, not in the timing
  {
    std::string saved = getenv("HOME") ? getenv("HOME") : "";
    setenv("HOME", home.path.c_str(), 1);
    NSUserDefaults settings("com.apple.mail");
    for (int i = 0; i < state.range(0); ++i) {
      settings.setDictionaryEntryLazily(PlistValue(NSDate{1.8e9 + i}), "sender" + std::to_string(i) + "@example.com",
                                        "MRVGravatarCache");
    }
    settings.synchronize();
    setenv("HOME", saved.c_str(), 1);
  }
  for (auto _ : state) state.SetIterationTime(loadInChild(home.path));
}
BENCHMARK(BM_LoadBundleWithCacheIndex)->Arg(10000)->Unit(benchmark::kMillisecond)->UseManualTime();

// The first start in a new home, which also clears the picture caches once.
void BM_LoadBundleFirstStart(benchmark::State& state) {
  for (auto _ : state) {
    Home home;
    state.SetIterationTime(loadInChild(home.path));
  }
}
BENCHMARK(BM_LoadBundleFirstStart)->Unit(benchmark::kMillisecond)->UseManualTime();

// The whole child process (start, load, exit) by the wall clock.
void BM_WholeProcess(benchmark::State& state) {
  Home home;
  for (auto _ : state) loadInChild(home.path);
}
BENCHMARK(BM_WholeProcess)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
