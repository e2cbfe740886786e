// Our own BMP and ICO containers. Every offset and size read from the file is checked
// against the buffer before use; ICO entries hold PNG streams or DIBs with an AND mask.
#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "appkit/ImageCodecs.h"

namespace mrv::image {
namespace {

// Values of the header's compression field (offset 16) that are accepted; any other value makes
// decodeDib fail.
constexpr std::uint32_t kRGB = 0, kBitfields = 3, kAlphaBitfields = 6;
constexpr std::size_t kMaxIconEntries = 256;
// An icon holds a handful of sizes of one picture; a directory that keeps failing is not one.
constexpr int kMaxIconAttempts = 32;
// attempts counts entries that reach decoding; the loop also ends once failures reaches this.
constexpr int kMaxIconFailures = 4;

// Little-endian readers for BMP and ICO fields; be32 reads the big-endian width and height of a
// PNG header. Callers must check that the bytes lie within the buffer.
std::uint16_t u16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
std::uint32_t u32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}
std::int32_t s32(const std::uint8_t* p) { return static_cast<std::int32_t>(u32(p)); }
std::uint32_t be32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | std::uint32_t{p[3]};
}

// One colour channel described by a bit mask, widened to 0...255.
struct Channel {
  std::uint32_t mask = 0;
  int shift = 0;
  std::uint32_t max = 0;
  // Example: mask 0x03E0 gives shift 5, five bits and max 31, so a field of 16 widens to
  // (16*255+15)/31 = 132 and a field of 31 widens to 255.
  explicit Channel(std::uint32_t m = 0) : mask(m) {
    if (!m) return;
    shift = std::countr_zero(m);
    // Only the lowest contiguous run of the mask counts; stray higher bits are ignored.
    const int bits = std::countr_one(m >> shift);
    // An all-ones mask has 32 bits, and shifting 1 by 32 is undefined, so max is set directly in
    // that case.
    max = bits >= 32 ? 0xFFFFFFFFu : (std::uint32_t{1} << bits) - 1;
  }
  unsigned get(std::uint32_t v) const {
    if (!mask || !max) return 0;
    // Adding max/2 before dividing rounds to nearest. The 64-bit product keeps a 32-bit max from
    // overflowing.
    return static_cast<unsigned>((static_cast<std::uint64_t>((v >> shift) & max) * 255 + max / 2) / max);
  }
};

// BMP sets bits from the file header's pixel offset. ICO passes nullptr, so the pixels start right
// after the colour table.
struct DibView {
  const std::uint8_t* dib;  // the header
  std::size_t dibSize;      // bytes available from the header to the end of the buffer
  const std::uint8_t* bits; // pixel rows, or nullptr: right after the colour table
};

// Decodes a DIB. `icon`: the height counts the colour rows and the AND mask rows.
std::shared_ptr<NSBitmapImageRep> decodeDib(const DibView& view, bool icon, int wantedPixels) {
  const std::uint8_t* d = view.dib;
  const std::size_t n = view.dibSize;
  if (n < 12) return nullptr;
  const std::uint32_t headerSize = u32(d);
  std::int64_t width, height;
  unsigned bpp;
  std::uint32_t compression = kRGB, colorsUsed = 0;
  std::size_t paletteEntrySize = 4;
  std::uint32_t masks[4] = {0, 0, 0, 0};
  std::size_t afterHeader = headerSize;
  // A 12-byte core header has 16-bit sizes, 3-byte palette entries and no compression field. The n
  // >= 12 check above covers every read here.
  if (headerSize == 12) {
    width = u16(d + 4);
    height = static_cast<std::int16_t>(u16(d + 6));
    bpp = u16(d + 10);
    paletteEntrySize = 3;
  } else if (headerSize >= 40 && headerSize <= n) {
    width = s32(d + 4);
    height = s32(d + 8);
    bpp = u16(d + 14);
    compression = u32(d + 16);
    colorsUsed = u32(d + 32);
    if (compression == kBitfields || compression == kAlphaBitfields) {
      const std::size_t maskCount = compression == kAlphaBitfields ? 4 : 3;
      // Headers of 56 bytes or more hold all four masks, and 52-byte ones hold three. A 40-byte
      // header is followed by the masks, which moves the palette start past them.
      if (headerSize >= 56) {
        for (std::size_t i = 0; i < 4; ++i) masks[i] = u32(d + 40 + 4 * i);
      } else if (headerSize >= 52) {
        for (std::size_t i = 0; i < 3; ++i) masks[i] = u32(d + 40 + 4 * i);
      } else {
        // A plain info header is followed by the masks.
        if (n < 40 + 4 * maskCount) return nullptr;
        for (std::size_t i = 0; i < maskCount; ++i) masks[i] = u32(d + 40 + 4 * i);
        afterHeader = 40 + 4 * maskCount;
      }
    }
  } else {
    return nullptr;
  }
  if (n < afterHeader) return nullptr;
  if (compression != kRGB && compression != kBitfields && compression != kAlphaBitfields) return nullptr;
  if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32) return nullptr;
  if ((compression == kBitfields || compression == kAlphaBitfields) && bpp != 16 && bpp != 32) return nullptr;

  // A negative height means rows are stored top first; otherwise the last stored row is the top
  // one.
  const bool topDown = height < 0;
  if (topDown) height = -height;
  // An icon's header counts colour rows plus AND-mask rows, so a declared 32 x 64 becomes 32 rows.
  if (icon) height /= 2;
  if (width <= 0 || height <= 0) return nullptr;
  if (!dimensionsAllowed(width, height)) return nullptr;

  std::size_t paletteCount = 0;
  if (bpp <= 8) {
    // A count of 0 means 2^bpp entries, for example 16 at 4 bpp. No more than 256 entries are
    // read.
    paletteCount = colorsUsed ? colorsUsed : (std::size_t{1} << bpp);
    if (paletteCount > 256) paletteCount = 256;
  }
  const std::uint8_t* palette = d + afterHeader;
  if (paletteCount * paletteEntrySize > n - afterHeader) return nullptr;
  const std::uint8_t* bits = view.bits ? view.bits : palette + paletteCount * paletteEntrySize;
  const std::uint8_t* end = d + n;
  if (bits < d || bits > end) return nullptr;

  // Each row is padded to a multiple of 4 bytes. For example, width 5 at 24 bpp is 120 bits, which
  // rounds up to 16 bytes.
  const std::uint64_t stride = ((static_cast<std::uint64_t>(width) * bpp + 31) / 32) * 4;
  if (stride * static_cast<std::uint64_t>(height) > static_cast<std::uint64_t>(end - bits)) return nullptr;

  // Without bitfields, 16-bit pixels are 5-5-5, and 32-bit pixels carry alpha in the top byte.
  if (bpp == 16 && compression == kRGB) {
    masks[0] = 0x7C00;
    masks[1] = 0x03E0;
    masks[2] = 0x001F;
  }
  if (bpp == 32 && compression == kRGB) {
    masks[0] = 0x00FF0000;
    masks[1] = 0x0000FF00;
    masks[2] = 0x000000FF;
    masks[3] = 0xFF000000;
  }
  const Channel red(masks[0]), green(masks[1]), blue(masks[2]), alpha(masks[3]);
  // Maps output row y, counted from the top, to its stored row.
  auto sourceRow = [&](std::int64_t y) { return bits + stride * static_cast<std::uint64_t>(topDown ? y : height - 1 - y); };
  auto word = [&](const std::uint8_t* row, std::int64_t x) { return bpp == 16 ? u16(row + x * 2) : u32(row + x * 4); };
  // Many writers leave the fourth byte zero; such files are opaque, and icons use their mask.
  bool useAlpha = false;
  // Alpha is used only if some pixel has a non-zero alpha. The scan stops at the first such pixel.
  if (masks[3] && bpp > 8) {
    for (std::int64_t y = 0; y < height && !useAlpha; ++y)
      for (std::int64_t x = 0; x < width && !useAlpha; ++x) useAlpha = alpha.get(word(sourceRow(y), x)) != 0;
  }
  // The AND mask follows the colour rows at 1 bit per pixel, padded to 4 bytes per row. For
  // example, width 20 gives 4 bytes per row.
  const std::uint64_t maskStride = ((static_cast<std::uint64_t>(width) + 31) / 32) * 4;
  const std::uint8_t* mask = bits + stride * static_cast<std::uint64_t>(height);
  // If the mask rows do not fit in the buffer, the icon is decoded without a mask instead of
  // failing.
  const bool useMask = icon && !useAlpha &&
                       maskStride * static_cast<std::uint64_t>(height) <= static_cast<std::uint64_t>(end - mask);

  // Icons are never reduced. The reservation covers the reducer plus the one-row buffer out.
  const int factor = icon ? 1 : reductionFactor(width, height, wantedPixels);
  auto reservation = DecodeReservation::acquire(RowReducer::bytesNeeded(width, height, factor) +
                                                static_cast<std::uint64_t>(width) * 4);
  if (!reservation) return nullptr;
  RowReducer reducer(width, height, factor);
  if (!reducer.valid()) return nullptr;
  std::vector<std::uint32_t> out(static_cast<std::size_t>(width));
  for (std::int64_t y = 0; y < height; ++y) {
    const std::uint8_t* row = sourceRow(y);
    for (std::int64_t x = 0; x < width; ++x) {
      unsigned r, g, b, a = 255;
      if (bpp <= 8) {
        const std::size_t bit = static_cast<std::size_t>(x) * bpp;
        // Pixels take the most significant bits first. For example, at 4 bpp, x = 3 is bit 12,
        // which is the low nibble of byte 1.
        const unsigned index = (row[bit / 8] >> (8 - bpp - bit % 8)) & ((1u << bpp) - 1);
        // An index past the palette yields opaque black.
        if (index < paletteCount) {
          const std::uint8_t* entry = palette + index * paletteEntrySize;
          b = entry[0];
          g = entry[1];
          r = entry[2];
        } else {
          r = g = b = 0;
        }
      } else if (bpp == 24) {
        const std::uint8_t* p = row + x * 3;
        b = p[0];
        g = p[1];
        r = p[2];
      } else {
        const std::uint32_t v = word(row, x);
        r = red.get(v);
        g = green.get(v);
        b = blue.get(v);
        if (useAlpha) a = alpha.get(v);
      }
      out[static_cast<std::size_t>(x)] = packPremultiplied(r, g, b, a);
    }
    if (useMask) {
      const std::uint8_t* maskRow = mask + maskStride * static_cast<std::uint64_t>(topDown ? y : height - 1 - y);
      for (std::int64_t x = 0; x < width; ++x)
        if (maskRow[x / 8] & (0x80 >> (x % 8))) out[static_cast<std::size_t>(x)] = 0;
    }
    reducer.addRow(out.data());
  }
  return reducer.finish();
}

}  // namespace

RepList decodeBMP(const std::uint8_t* data, std::size_t size, int wantedPixels) {
  // A BMP needs the 14-byte file header, at least a 12-byte core header, and the "BM" signature.
  if (size < 14 + 12 || data[0] != 'B' || data[1] != 'M') return {};
  const std::uint32_t bitsOffset = u32(data + 10);
  if (bitsOffset < 14 + 12 || bitsOffset > size) return {};
  auto rep = decodeDib(DibView{data + 14, size - 14, data + bitsOffset}, false, wantedPixels);
  if (!rep) return {};
  return {std::move(rep)};
}

RepList decodeICO(const std::uint8_t* data, std::size_t size) {
  // The reserved word must be 0, and the type must be 1 or 2.
  if (size < 6 || u16(data) != 0 || (u16(data + 2) != 1 && u16(data + 2) != 2)) return {};
  std::size_t count = u16(data + 4);
  if (count > kMaxIconEntries) count = kMaxIconEntries;
  // Keeps only the directory entries whose 16 bytes fit; for example, size 54 leaves 3.
  if (size < 6 + 16 * count) count = (size - 6) / 16;
  RepList reps;
  std::uint64_t declaredPixels = 0;
  int attempts = 0, failures = 0;
  std::vector<std::uint64_t> tried;
  for (std::size_t i = 0; i < count && attempts < kMaxIconAttempts && failures < kMaxIconFailures; ++i) {
    const std::uint8_t* entry = data + 6 + 16 * i;
    const std::uint64_t length = u32(entry + 8);
    const std::uint64_t offset = u32(entry + 12);
    if (offset >= size || length == 0) continue;
    // Entries that point at the same bytes give the same picture: it is decoded once.
    if (std::find(tried.begin(), tried.end(), offset) != tried.end()) continue;
    tried.push_back(offset);
    const std::size_t available = static_cast<std::size_t>(std::min<std::uint64_t>(length, size - offset));
    const std::uint8_t* slice = data + offset;
    // Every entry's declared size counts, whether or not it then decodes.
    const bool png = available >= 8 && std::memcmp(slice, "\x89PNG\r\n\x1a\n", 8) == 0;
    if (png) {
      if (available < 24) continue;
      // A PNG's width and height sit big-endian at bytes 16 and 20, so at least 24 bytes are
      // needed to read them.
      declaredPixels += std::uint64_t{be32(slice + 16)} * be32(slice + 20);
    } else if (available >= 16) {
      const std::uint32_t headerSize = u32(slice);
      const std::int64_t w = headerSize == 12 ? u16(slice + 4) : s32(slice + 4);
      const std::int64_t h = headerSize == 12 ? static_cast<std::int16_t>(u16(slice + 6)) : s32(slice + 8);
      // Each side is capped at 65536 so the sum cannot overflow. The height is halved, as in
      // decodeDib.
      declaredPixels += static_cast<std::uint64_t>(std::min<std::int64_t>(std::abs(w), 1 << 16)) *
                        static_cast<std::uint64_t>(std::min<std::int64_t>(std::abs(h) / 2, 1 << 16));
    }
    // Once the running total passes the limit, the loop ends and the pictures decoded so far are
    // returned.
    if (declaredPixels > imageDecodeLimits().maxPixelCount) break;
    ++attempts;
    std::shared_ptr<NSBitmapImageRep> rep;
    if (png) {
      // Icon PNGs are decoded at full size, and only the first picture is kept.
      RepList decoded = decodePNG(slice, available, 0);
      if (!decoded.empty()) rep = std::move(decoded.front());
    } else {
      rep = decodeDib(DibView{slice, available, nullptr}, true, 0);
    }
    if (!rep) {
      ++failures;
      continue;
    }
    reps.push_back(std::move(rep));
  }
  return reps;
}

}  // namespace mrv::image
