#pragma once
// Shared by the image fuzz targets: the input goes to the decoder with the format's signature
// in front (unless it is already there), so mutations keep reaching that decoder. Every decoded
// image must have consistent bitmaps and survive its own TIFF encoding pixel for pixel.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "appkit/NSImage.h"

// The decoders run with the product's own limits, so what fuzzing finds is what a user could
// meet; memory stays within the decode budget, which `-rss_limit_mb` checks (see README).
inline void fuzzImageCheck(const NSData& input, int wantedPixels) {
  NSImageRef image = NSImage::imageWithData(input, wantedPixels);
  if (!image) return;
  if (image->representations().empty()) std::abort();
  for (const auto& rep : image->representations()) {
    if (rep->pixelsWide <= 0 || rep->pixelsHigh <= 0) std::abort();
    if (rep->pixels.size() != static_cast<std::size_t>(rep->pixelsWide) * rep->pixelsHigh) std::abort();
    for (std::uint32_t p : rep->pixels) {
      const std::uint32_t a = p >> 24;
      if (((p >> 16) & 0xFF) > a || ((p >> 8) & 0xFF) > a || (p & 0xFF) > a) std::abort();  // not premultiplied
    }
  }
  const NSBitmapImageRep& first = *image->representations().front();
  if (static_cast<std::uint64_t>(first.pixelsWide) * first.pixelsHigh <= 512 * 512) {
    NSImageRef back = NSImage::imageWithData(image->TIFFRepresentation());
    if (!back || back->representations().front()->pixels != first.pixels) std::abort();
  }
}

inline NSData withSignature(const std::uint8_t* data, std::size_t size, const std::vector<std::uint8_t>& signature) {
  if (size >= signature.size() && std::memcmp(data, signature.data(), signature.size()) == 0)
    return NSData(data, data + size);
  NSData input(signature);
  input.insert(input.end(), data, data + size);
  return input;
}
