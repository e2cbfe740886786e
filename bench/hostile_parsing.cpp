// What hostile pages and replies cost to parse, in the shapes a probe used: a home page whose
// head holds one <meta> with 300,000 distinct attributes (3 MB), a people-search page and a
// REST reply built the same way, and replies of distinct element names. Each benchmark reports
// the CPU time of one parse; "peak_rss_mb" is the process's peak resident size after it ran
// (run one benchmark per process with --benchmark_filter to read it for that shape alone).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <string>

#include "company/MRVSiteIconDiscovery.h"
#include "sources/MRVFacebookLoader.h"
#include "sources/MRVFlickrLoader.h"
#include "util/MRVMarkupLimits.h"

namespace {

// One tag with `count` distinct attributes, about `bytes` long.
std::string tagWithAttributes(const char* tag, std::size_t bytes) {
  std::string text = std::string("<") + tag;
  for (std::size_t i = 0; text.size() < bytes; ++i) text += " a" + std::to_string(i) + "=\"\"";
  return text + ">";
}

// Elements with distinct names, about `bytes` long.
std::string distinctElements(std::size_t bytes) {
  std::string text;
  for (std::size_t i = 0; text.size() < bytes; ++i) text += "<e" + std::to_string(i) + "/>";
  return text;
}

double peakRSSMegabytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void BM_HeadScanOneMetaWith3MBOfAttributes(benchmark::State& state) {
  const NSData page = dataFromString("<html><head>" + tagWithAttributes("meta", 3'000'000) +
                                     "<link rel=\"icon\" href=\"/i.png\"></head>");
  const NSURL base = *NSURL::URLWithString("http://hostile.example/");
  for (auto _ : state) benchmark::DoNotOptimize(MRVSiteIconDiscovery::faviconURLsFromPage(page, base));
  state.counters["peak_rss_mb"] = peakRSSMegabytes();
}
BENCHMARK(BM_HeadScanOneMetaWith3MBOfAttributes)->Unit(benchmark::kMillisecond);

// Ten hostile pages of 1,000 meta tags each with 64 distinct attribute names of 64 bytes (all
// within the limits): the names of one page are not kept for the next.
void BM_HeadScanTenPagesOfDistinctNamesWithinLimits(benchmark::State& state) {
  const NSURL base = *NSURL::URLWithString("http://hostile.example/");
  std::size_t serial = 0;
  for (auto _ : state) {
    for (int page = 0; page < 10; ++page) {
      std::string head = "<html><head>";
      for (int t = 0; t < 1000; ++t) {
        head += "<meta";
        for (int a = 0; a < 64; ++a) {
          std::string name = "n" + std::to_string(serial++);
          name.resize(64, 'x');
          head += " " + name + "=\"\"";
        }
        head += ">";
      }
      benchmark::DoNotOptimize(MRVSiteIconDiscovery::faviconURLsFromPage(dataFromString(head + "</head>"), base));
    }
  }
  state.counters["peak_rss_mb"] = peakRSSMegabytes();
}
BENCHMARK(BM_HeadScanTenPagesOfDistinctNamesWithinLimits)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_FacebookSearchPage1MBOfAttributes(benchmark::State& state) {
  const NSData page = dataFromString("<html><body>" + tagWithAttributes("div", 1'000'000) + "</body></html>");
  for (auto _ : state) benchmark::DoNotOptimize(MRVFacebookLoader::profileNameFromSearchPage(page));
  state.counters["peak_rss_mb"] = peakRSSMegabytes();
}
BENCHMARK(BM_FacebookSearchPage1MBOfAttributes)->Unit(benchmark::kMillisecond);

void BM_FacebookSearchPageAtTheCapOfDistinctElements(benchmark::State& state) {
  const NSData page = dataFromString("<html><body>" + distinctElements(MRVFacebookLoader::kSearchPageMaxBytes - 100) +
                                     "</body></html>");
  for (auto _ : state) benchmark::DoNotOptimize(MRVFacebookLoader::profileNameFromSearchPage(page));
  state.counters["peak_rss_mb"] = peakRSSMegabytes();
}
BENCHMARK(BM_FacebookSearchPageAtTheCapOfDistinctElements)->Unit(benchmark::kMillisecond);

// The most elements the limits let through, each with a name of its own.
void BM_FacebookSearchPageOfDistinctElementsWithinLimits(benchmark::State& state) {
  std::string body;
  for (std::size_t i = 0; i < MRVMarkupLimits{}.maxTags - 10; ++i) body += "<e" + std::to_string(i) + "/>";
  const NSData page = dataFromString("<html><body>" + body + "</body></html>");
  for (auto _ : state) benchmark::DoNotOptimize(MRVFacebookLoader::profileNameFromSearchPage(page));
  state.counters["page_kb"] = static_cast<double>(page.size()) / 1024.0;
  state.counters["peak_rss_mb"] = peakRSSMegabytes();
}
BENCHMARK(BM_FacebookSearchPageOfDistinctElementsWithinLimits)->Unit(benchmark::kMillisecond);

void BM_FlickrReplyAtTheCapOfAttributes(benchmark::State& state) {
  const NSData reply = dataFromString("<rsp stat=\"ok\">" + tagWithAttributes("user", MRVFlickrLoader::kReplyMaxBytes - 100) +
                                      "</user></rsp>");
  for (auto _ : state) benchmark::DoNotOptimize(MRVFlickrLoader::accountIdentifierFromReply(reply));
  state.counters["peak_rss_mb"] = peakRSSMegabytes();
}
BENCHMARK(BM_FlickrReplyAtTheCapOfAttributes)->Unit(benchmark::kMillisecond);

void BM_FlickrReplyAtTheCapOfDistinctElements(benchmark::State& state) {
  const NSData reply = dataFromString("<rsp stat=\"ok\">" + distinctElements(MRVFlickrLoader::kReplyMaxBytes - 100) + "</rsp>");
  for (auto _ : state) benchmark::DoNotOptimize(MRVFlickrLoader::accountIdentifierFromReply(reply));
  state.counters["peak_rss_mb"] = peakRSSMegabytes();
}
BENCHMARK(BM_FlickrReplyAtTheCapOfDistinctElements)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
