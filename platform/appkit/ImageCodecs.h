#pragma once
// Internal to the image stand-in: one decoder per container, the size checks every decoder
// makes before it allocates, and pixel packing. Decoders answer an empty list on any failure.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "appkit/NSImage.h"

namespace mrv::image {

using RepList = std::vector<std::shared_ptr<NSBitmapImageRep>>;

// True when an image of w x h pixels may be allocated (both positive, within the shared limits).
bool dimensionsAllowed(std::int64_t w, std::int64_t h);
// A zero-filled (transparent) bitmap, or nullptr when the size is not allowed.
std::shared_ptr<NSBitmapImageRep> makeRep(std::int64_t w, std::int64_t h);

inline std::uint32_t packPremultiplied(unsigned r, unsigned g, unsigned b, unsigned a) {
  if (a == 255) return 0xFF000000u | (r << 16) | (g << 8) | b;
  if (a == 0) return 0;
  r = (r * a + 127) / 255;
  g = (g * a + 127) / 255;
  b = (b * a + 127) / 255;
  return (a << 24) | (r << 16) | (g << 8) | b;
}

// Straight (non-premultiplied) RGBA bytes of one premultiplied pixel.
inline void unpackStraight(std::uint32_t p, std::uint8_t out[4]) {
  unsigned a = p >> 24, r = (p >> 16) & 0xFF, g = (p >> 8) & 0xFF, b = p & 0xFF;
  if (a != 0 && a != 255) {
    r = (r * 255 + a / 2) / a;
    g = (g * 255 + a / 2) / a;
    b = (b * 255 + a / 2) / a;
    if (r > 255) r = 255;
    if (g > 255) g = 255;
    if (b > 255) b = 255;
  }
  out[0] = static_cast<std::uint8_t>(r);
  out[1] = static_cast<std::uint8_t>(g);
  out[2] = static_cast<std::uint8_t>(b);
  out[3] = static_cast<std::uint8_t>(a);
}

RepList decodePNG(const std::uint8_t* data, std::size_t size);
RepList decodeJPEG(const std::uint8_t* data, std::size_t size, int wantedPixels);
RepList decodeGIF(const std::uint8_t* data, std::size_t size);
RepList decodeTIFF(const std::uint8_t* data, std::size_t size);
RepList decodeWebP(const std::uint8_t* data, std::size_t size);
RepList decodeBMP(const std::uint8_t* data, std::size_t size);
RepList decodeICO(const std::uint8_t* data, std::size_t size);

NSData encodePNG(const NSBitmapImageRep& rep);
NSData encodeTIFF(const NSBitmapImageRep& rep);

}  // namespace mrv::image
