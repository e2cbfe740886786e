// The markup limits scan every page and reply before the parser: any bytes must be scanned to
// the end without reading outside them, and a text within the limits stays within them when
// the limits are raised.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "util/MRVMarkupLimits.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const MRVMarkupLimits tight{8, 3, 6};
  const bool within = MRVMarkupWithinLimits(text, tight);
  if (within && !MRVMarkupWithinLimits(text)) __builtin_trap();
  (void)MRVTagWithinLimits(text, tight);
  return 0;
}
