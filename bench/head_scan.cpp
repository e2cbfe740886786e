// The head scan of a home page: a 100 KB page whose head holds 40 tags (meta and link tags of
// every kind the scan reads, and some it skips), body text after it. Reports the time per page
// and the bytes scanned per second.
#include <benchmark/benchmark.h>

#include <string>

#include "company/MRVSiteIconDiscovery.h"

namespace {

NSData benchPage() {
  std::string head = "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Northwind Traders</title>";
  const char* tags[] = {
      R"(<meta name="viewport" content="width=device-width, initial-scale=1">)",
      R"(<meta property="og:image" content="https://cdn.northwind.example/og.png">)",
      R"(<meta itemprop="image" content="/img/logo-large.png">)",
      R"(<meta name="msapplication-TileImage" content="/tile-144.png">)",
      R"(<meta name="msapplication-TileColor" content="#2b5797">)",
      R"(<meta name="description" content="Fine foods &amp; traders since 1996">)",
      R"(<link rel="stylesheet" href="/css/site.css">)",
      R"(<link rel="apple-touch-icon" sizes="180x180" href="/apple-touch-icon-180.png">)",
      R"(<link rel="icon" type="image/png" sizes="96x96" href="//static.northwind.example/favicon-96.png">)",
      R"(<link rel="shortcut icon" href="favicon.ico"/>)",
  };
  for (int i = 0; i < 4; ++i)
    for (const char* tag : tags) head += tag;  // 40 tags
  head += "<script>var analytics = 1;</script></head><body>";
  std::string page = head;
  const std::string paragraph =
      "<p>Northwind Traders imports and exports specialty foods from around the world. "
      "Ask us about seasonal offers, wholesale accounts and deliveries.</p>\n";
  while (page.size() < 100 * 1024) page += paragraph;
  page += "</body></html>";
  return dataFromString(page);
}

void BM_HeadScanOf100KBPageWith40Tags(benchmark::State& state) {
  const NSData page = benchPage();
  const NSURL base = *NSURL::URLWithString("http://northwind.example/");
  std::size_t candidates = 0;
  for (auto _ : state) {
    std::vector<NSURL> found = MRVSiteIconDiscovery::faviconURLsFromPage(page, base);
    candidates = found.size();
    benchmark::DoNotOptimize(found);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(page.size()));
  state.counters["candidates"] = static_cast<double>(candidates);
}
BENCHMARK(BM_HeadScanOf100KBPageWith40Tags)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
