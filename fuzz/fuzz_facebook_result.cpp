// The people-search page comes from the network: any bytes must give a name or nothing.
#include <cstddef>
#include <cstdint>

#include "sources/MRVFacebookLoader.h"
#include "util/MRVURLPathSegment.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::optional<std::string> name = MRVFacebookLoader::profileNameFromSearchPage(NSData(data, data + size));
  if (name) {
    // Whatever the name, its escaped form is one path segment.
    std::optional<std::string> segment = MRVEscapedPathSegment(*name);
    if (segment && segment->find_first_of("/?#") != std::string::npos) __builtin_trap();
  }
  return 0;
}
