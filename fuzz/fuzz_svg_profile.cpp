// The SVG profile check must survive any bytes, and a document it passes declares nothing;
// drawing what passes must survive too (at a small size, so runs stay fast).
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "appkit/NSImageSVG.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const NSData bytes(data, data + size);
  for (SVGProfile profile : {SVGProfile::TinyPS, SVGProfile::SiteIcon}) {
    if (!SVGConformsToProfile(bytes, profile)) continue;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // Markup declarations are refused wherever they appear, comments included.
    if (text.find("<!DOCTYPE") != std::string_view::npos || text.find("<!ENTITY") != std::string_view::npos)
      std::abort();
    NSImageFromSVG(bytes, profile, 16);
  }
  return 0;
}
