// The head scan of a home page must survive any bytes: it answers nothing (a page read but
// without a head), or candidates that end with the three conventional names beside the base,
// each one a URL.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "company/MRVSiteIconDiscovery.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const NSURL base = *NSURL::URLWithString("https://www.fuzz.example/dir/");
  const std::vector<NSURL> found = MRVSiteIconDiscovery::faviconURLsFromPage(NSData(data, data + size), base);
  if (found.empty()) return 0;
  if (found.size() < 3) std::abort();
  const std::size_t first = found.size() - 3;
  for (std::size_t i = 0; i < 3; ++i)
    if (found[first + i].absoluteString() !=
        std::string("https://www.fuzz.example/dir/") + MRVSiteIconDiscovery::kConventionalNames[i])
      std::abort();
  for (const NSURL& url : found)
    if (!url.scheme() || url.scheme()->empty()) std::abort();
  return 0;
}
