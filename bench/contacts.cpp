// The contacts database over 10,000 vCards: building the index, and searching by address
// (hit and miss, one thread and five).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "contacts/ABAddressBook.h"
#include "foundation/NSUserDefaults.h"

namespace {

namespace fs = std::filesystem;
constexpr int kCards = 10000;

std::string address(int i) { return "Person." + std::to_string(i) + "@Example" + std::to_string(i % 97) + ".com"; }

// A private HOME with 10,000 cards, one file each, spread over 20 folders; every tenth card
// has a small photo. Made once per process.
void prepareHome() {
  // The flag is set before any card is written, so every benchmark after the first skips straight
  // to timing.
  static bool done = false;
  if (done) return;
  done = true;
  // The buffer is static because mkdtemp rewrites the XXXXXX in it, and the captureless atexit
  // lambda reads that same buffer to remove the folder.
  static char pattern[] = "/tmp/mrv-bench-contacts-XXXXXX";
  const char* home = mkdtemp(pattern);
  if (!home) std::abort();
  std::atexit([] {
    std::error_code ec;
    fs::remove_all(pattern, ec);
  });
  setenv("HOME", home, 1);
  // Settings are read again so that they come from the new HOME.
  NSUserDefaults::standardUserDefaults().reload();
  std::string photo(1400, 'A');
  for (int i = 0; i < kCards; ++i) {
    // i % 20 picks the folder; for example, card 47 goes into group7.
    fs::path dir = fs::path(home) / ".local/share/contacts" / ("group" + std::to_string(i % 20));
    fs::create_directories(dir);
    std::ofstream out(dir / ("card" + std::to_string(i) + ".vcf"), std::ios::binary);
    out << "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:" << i << "\r\nN:Last" << i << ";First" << i << ";;;\r\nFN:First" << i
        << " Last" << i << "\r\nEMAIL;TYPE=INTERNET,WORK:" << address(i) << "\r\nEMAIL;TYPE=HOME:home" << i
        << "@example.org\r\nTEL;TYPE=CELL:+1 555 0100 " << i << "\r\n";
    if (i % 10 == 0) {
      out << "PHOTO;ENCODING=b;TYPE=JPEG:";
      // The 1400 characters are folded into 19 lines, each continuation starting with a space as
      // vCard folding needs; the last line has 68 characters, and "AAAA" ends the value.
      for (std::size_t k = 0; k < photo.size(); k += 74) out << photo.substr(k, 74) << "\r\n ";
      out << "AAAA\r\n";
    }
    out << "END:VCARD\r\n";
  }
}

void BM_IndexBuild(benchmark::State& state) {
  prepareHome();
  auto& book = ABAddressBook::sharedAddressBook();
  for (auto _ : state) {
    // The reload drops the index, so each iteration rebuilds it from all 10,000 files.
    book.reload();
    auto people = book.people();
    if (people.size() != kCards) state.SkipWithError("wrong number of cards");
    benchmark::DoNotOptimize(people);
  }
}
BENCHMARK(BM_IndexBuild)->Unit(benchmark::kMillisecond)->Iterations(5);

void search(benchmark::State& state, bool hit) {
  prepareHome();
  auto& book = ABAddressBook::sharedAddressBook();
  // Calling people() here builds the index before the first timed search.
  book.people();  // index built before timing
  // Threads start at different cards: thread 1 at 7919, thread 2 at 15838 % 10000 = 5838.
  int i = static_cast<int>(state.thread_index()) * 7919;
  for (auto _ : state) {
    std::string query = hit ? address(i % kCards) : "nobody" + std::to_string(i) + "@example.com";
    auto found = book.recordsMatchingSearchElement(ABPerson::searchElementForProperty(
        kABEmailProperty, std::nullopt, std::nullopt, query, kABEqualCaseInsensitive));
    // Each address belongs to exactly one card, so a hit must find one record.
    if (hit && found.size() != 1) state.SkipWithError("address not found");
    benchmark::DoNotOptimize(found);
    ++i;
  }
}
void BM_SearchHit(benchmark::State& state) { search(state, true); }
void BM_SearchMiss(benchmark::State& state) { search(state, false); }
BENCHMARK(BM_SearchHit)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_SearchMiss)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_SearchHit)->Unit(benchmark::kMicrosecond)->Threads(5)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
