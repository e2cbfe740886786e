// The manifest reader must survive any bytes; an icon it answers is an http or https URL.
#include <cstdint>
#include <cstdlib>

#include "company/MRVWebAppManifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const NSURL base = *NSURL::URLWithString("https://www.fuzz.example/app/manifest.json");
  if (std::optional<NSURL> icon = MRVWebAppManifest::largestIconURL(NSData(data, data + size), base)) {
    const std::string scheme = icon->scheme().value_or("");
    if (scheme != "http" && scheme != "https") std::abort();
  }
  return 0;
}
