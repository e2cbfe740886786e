#pragma once
// Internal to the image stand-in: one decoder per container, the size checks every decoder
// makes before it allocates, and pixel packing. Decoders answer an empty list on any failure.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "appkit/NSImage.h"

namespace mrv::image {

using RepList = std::vector<std::shared_ptr<NSBitmapImageRep>>;

// True when an image of w x h pixels may be allocated (both positive, within the shared limits).
bool dimensionsAllowed(std::int64_t w, std::int64_t h);
// A zero-filled (transparent) bitmap, or nullptr when the size is not allowed.
std::shared_ptr<NSBitmapImageRep> makeRep(std::int64_t w, std::int64_t h);

// True when a header may declare w x h pixels: both positive, neither beyond the dimension
// limit, and w * h at most `pixelsPerByte` times the bytes that carry the picture (the most
// that format's coding can describe per byte). The decoded bitmap is checked separately.
bool declaredSizeAllowed(std::int64_t w, std::int64_t h, std::size_t bytes, double pixelsPerByte);

// The whole-pixel reduction factor for a w x h picture wanted at `wanted` pixels: the largest
// factor whose output's shorter side still covers `wanted` (1 when nothing is wanted).
int reductionFactor(std::int64_t w, std::int64_t h, int wanted);

// A share of the process-wide decode budget (NSImageDecodeLimits::maxBytesInFlight), held for
// the time a decode runs and given back when it is destroyed. Threads: any.
class DecodeReservation {
 public:
  // Waits until `bytes` fit beside the decodes in flight. Fails at once (nullopt) when `bytes`
  // exceed the whole budget, or when this thread already holds a share and the rest does not
  // fit now (a nested decode never waits for its own caller).
  static std::optional<DecodeReservation> acquire(std::uint64_t bytes);
  // Bytes reserved by all decodes now (for tests and benchmarks).
  static std::uint64_t bytesInFlight();

  // A share is given back on the thread that took it (decodes hold theirs for one call).
  DecodeReservation(DecodeReservation&& other) noexcept : bytes_(other.bytes_) { other.bytes_ = 0; }
  DecodeReservation& operator=(DecodeReservation&& other) noexcept {
    if (this != &other) {
      release();
      bytes_ = other.bytes_;
      other.bytes_ = 0;
    }
    return *this;
  }
  DecodeReservation(const DecodeReservation&) = delete;
  DecodeReservation& operator=(const DecodeReservation&) = delete;
  ~DecodeReservation() { release(); }

 private:
  explicit DecodeReservation(std::uint64_t bytes) : bytes_(bytes) {}
  void release() noexcept;
  std::uint64_t bytes_;
};

// Box-averages rows of premultiplied pixels, given top to bottom, into a bitmap `factor` times
// smaller in each direction (edge cells average what they cover). Factor 1 copies.
class RowReducer {
 public:
  // Not valid() when the reduced size is not allowed.
  RowReducer(std::int64_t width, std::int64_t height, int factor);
  bool valid() const { return rep_ != nullptr; }
  static std::uint64_t bytesNeeded(std::int64_t width, std::int64_t height, int factor);
  void addRow(const std::uint32_t* pixels);  // `width` pixels; rows beyond the height are ignored
  std::shared_ptr<NSBitmapImageRep> finish();  // the bitmap once every row was added, else nullptr

 private:
  void flushBand();
  std::int64_t width_, height_;
  int factor_;
  std::int64_t rowsSeen_ = 0;
  std::vector<std::uint64_t> sums_;  // one output row of four channel sums
  std::shared_ptr<NSBitmapImageRep> rep_;
};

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

// `wantedPixels` > 0 lets the decoder reduce the picture as far as its shorter side still
// covers that many pixels.
RepList decodePNG(const std::uint8_t* data, std::size_t size, int wantedPixels);
RepList decodeJPEG(const std::uint8_t* data, std::size_t size, int wantedPixels);
RepList decodeGIF(const std::uint8_t* data, std::size_t size, int wantedPixels);
RepList decodeTIFF(const std::uint8_t* data, std::size_t size);
RepList decodeWebP(const std::uint8_t* data, std::size_t size, int wantedPixels);
RepList decodeBMP(const std::uint8_t* data, std::size_t size, int wantedPixels);
RepList decodeICO(const std::uint8_t* data, std::size_t size);

NSData encodePNG(const NSBitmapImageRep& rep);
NSData encodeTIFF(const NSBitmapImageRep& rep);

}  // namespace mrv::image
