// URL parsing must survive any text: whatever parses has a scheme, and resolving a reference
// against the parsed URL answers a URL or nothing.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "foundation/NSURL.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  auto url = NSURL::URLWithString(text);
  if (url) {
    if (!url->scheme() || url->scheme()->empty()) std::abort();
    if (url->absoluteString() != text) std::abort();
    // The second half of the input as a reference relative to the first.
    auto resolved = NSURL::URLWithString(text.substr(size / 2), *url);
    if (resolved && !resolved->scheme()) std::abort();
  }
  return 0;
}
