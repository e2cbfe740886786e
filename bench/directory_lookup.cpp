// One directory lookup (connect, bind, search by mail, the photos, disconnect) against a local
// slapd started for the run, for a person with a photo and for an address nobody has.
// Report the median: --benchmark_repetitions=10 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <fstream>
#include <iterator>

#include "SlapdServer.h"
#include "directory/ODDirectory.h"
#include "foundation/NSFileManager.h"
#include "foundation/NSUserDefaults.h"
#include "sources/MRVDirectorySource.h"

namespace {

// These are globals so that the benchmarks can reach the server and settings that main fills in
// before any benchmark runs.
SlapdServer* server = nullptr;
ODConfiguration directory;

void BM_DirectoryLookupFound(benchmark::State& state) {
  for (auto _ : state) {
    // person0042 is one of the 1000 people given to the server, person0000 to person0999.
    std::vector<NSData> photos = MRVDirectoryFindPhotos(directory, "person0042@example.com");
    if (photos.empty()) state.SkipWithError("no photo");
    benchmark::DoNotOptimize(photos);
  }
}
BENCHMARK(BM_DirectoryLookupFound)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_DirectoryLookupNobody(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<NSData> photos = MRVDirectoryFindPhotos(directory, "nobody@example.com");
    if (!photos.empty()) state.SkipWithError("found someone");
    benchmark::DoNotOptimize(photos);
  }
}
BENCHMARK(BM_DirectoryLookupNobody)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

// main is written out, not BENCHMARK_MAIN, because slapd and its people must exist before the
// benchmarks run.
int main(int argc, char** argv) {
  const std::string home = NSFileManager::defaultManager().createPrivateTemporaryDirectory("mrv-bench-home");
  setenv("HOME", home.c_str(), 1);
  NSUserDefaults::standardUserDefaults().reload();

  std::ifstream in(std::string(MRV_SOURCE_DIR) + "/tests/fixtures/images/bands.jpg", std::ios::binary);
  const NSData jpeg{std::istreambuf_iterator<char>(in), {}};
  std::vector<SlapdServer::Person> people;
  for (int i = 0; i < 1000; ++i) {
    char uid[32];
    // %04d pads the number, so i = 42 gives person0042, the address looked up above.
    std::snprintf(uid, sizeof uid, "person%04d", i);
    people.push_back({uid, {std::string(uid) + "@example.com"}, jpeg, std::nullopt});
  }
  server = new SlapdServer(people);
  // If slapd does not start, the run ends with status 1 before any benchmark.
  if (!server->running()) {
    std::fprintf(stderr, "slapd: %s\n", server->error().c_str());
    return 1;
  }
  directory.url = server->url();
  directory.baseDN = SlapdServer::kBaseDN;

  // Initialize reads the --benchmark flags, such as repetitions, after the setup.
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The server is deleted only after every benchmark has finished with it.
  delete server;
  NSFileManager::defaultManager().removeItemAtPath(home);
  return 0;
}
