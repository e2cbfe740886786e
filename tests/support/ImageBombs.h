#pragma once
// Small pictures whose headers ask for far more memory or time than their bytes could fill:
// each well-formed as far as its header goes. Used by the decoder tests and written to files by
// bench/make_image_bombs for the mailhost bench script.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace mrv::bombs {

using Bytes = std::vector<std::uint8_t>;

inline std::uint32_t crc32(const std::uint8_t* p, std::size_t n) {
  std::uint32_t c = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < n; ++i) {
    c ^= p[i];
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
  }
  return ~c;
}

inline void be32(Bytes& d, std::uint32_t v) {
  for (int i = 3; i >= 0; --i) d.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
inline void le16(Bytes& d, std::uint32_t v) {
  d.push_back(static_cast<std::uint8_t>(v));
  d.push_back(static_cast<std::uint8_t>(v >> 8));
}
inline void le32(Bytes& d, std::uint32_t v) {
  le16(d, v & 0xFFFF);
  le16(d, v >> 16);
}

inline void pngChunk(Bytes& d, const char* type, const Bytes& body) {
  be32(d, static_cast<std::uint32_t>(body.size()));
  const std::size_t start = d.size();
  d.insert(d.end(), type, type + 4);
  d.insert(d.end(), body.begin(), body.end());
  be32(d, crc32(&d[start], d.size() - start));
}

// 65 bytes: an 8192 x 4882 RGBA header, eight bytes of pixel data.
inline Bytes png(std::uint32_t width = 8192, std::uint32_t height = 4882) {
  Bytes d = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  Bytes ihdr;
  be32(ihdr, width);
  be32(ihdr, height);
  ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});
  pngChunk(d, "IHDR", ihdr);
  pngChunk(d, "IDAT", {0x78, 0x9c, 0x62, 0x60, 0x18, 0x05, 0x00, 0x00});
  pngChunk(d, "IEND", {});
  return d;
}

// 35 bytes: an 8192 x 4882 screen and frame.
inline Bytes gif() {
  Bytes d = {'G', 'I', 'F', '8', '9', 'a'};
  le16(d, 8192);
  le16(d, 4882);
  d.insert(d.end(), {0x80, 0, 0, 0, 0, 0, 255, 255, 255, ','});
  le16(d, 0);
  le16(d, 0);
  le16(d, 8192);
  le16(d, 4882);
  d.insert(d.end(), {0, 2, 2, 0x4C, 0x01, 0, ';'});
  return d;
}

// 33 bytes: a lossless 8192 x 4882 header and a few bytes of codes.
inline Bytes webp() {
  Bytes d = {'R', 'I', 'F', 'F'};
  le32(d, 25);
  d.insert(d.end(), {'W', 'E', 'B', 'P', 'V', 'P', '8', 'L'});
  le32(d, 13);
  d.push_back(0x2f);
  le32(d, (8192 - 1) | (4882 - 1) << 14);
  d.insert(d.end(), {0, 0, 0, 0, 0, 0, 0, 0});
  return d;
}

// 130 bytes: an uncompressed 8192 x 4882 grey page whose one strip lies beyond the file.
inline Bytes tiff() {
  Bytes d = {'I', 'I', 42, 0};
  le32(d, 8);
  struct Entry {
    std::uint16_t tag, type;
    std::uint32_t value;
  };
  const Entry entries[] = {{256, 4, 8192}, {257, 4, 4882}, {258, 3, 8},   {259, 3, 1},       {262, 3, 1},
                           {273, 4, 8},    {277, 3, 1},    {278, 4, 4882}, {279, 4, 40000000}};
  le16(d, sizeof entries / sizeof entries[0]);
  for (const Entry& e : entries) {
    le16(d, e.tag);
    le16(d, e.type);
    le32(d, 1);
    if (e.type == 3) {
      le16(d, e.value);
      le16(d, 0);
    } else {
      le32(d, e.value);
    }
  }
  le32(d, 0);
  d.resize(130, 0);
  return d;
}

// A progressive JPEG (`progressive`, any small one) declared as width x height and padded
// with comment segments to `size` bytes, so its size alone does not give it away.
inline Bytes jpeg(const Bytes& progressive, std::uint16_t width = 38000, std::uint16_t height = 4400,
                  std::size_t size = 1'004'000) {
  Bytes d(progressive.begin(), progressive.begin() + 2);
  // Each comment segment is 4 bytes of marker and length and up to 65533 bytes of text.
  while (d.size() + progressive.size() - 2 + 5 <= size) {
    const std::size_t chunk = std::min<std::size_t>(65533, size - (d.size() + progressive.size() - 2) - 4);
    d.insert(d.end(), {0xFF, 0xFE, static_cast<std::uint8_t>((chunk + 2) >> 8), static_cast<std::uint8_t>(chunk + 2)});
    d.insert(d.end(), chunk, ' ');
  }
  const std::size_t rest = d.size();
  d.insert(d.end(), progressive.begin() + 2, progressive.end());
  for (std::size_t i = rest; i + 9 < d.size(); ++i) {
    if (d[i] == 0xFF && (d[i + 1] == 0xC2 || d[i + 1] == 0xC0)) {
      d[i + 5] = static_cast<std::uint8_t>(height >> 8);
      d[i + 6] = static_cast<std::uint8_t>(height);
      d[i + 7] = static_cast<std::uint8_t>(width >> 8);
      d[i + 8] = static_cast<std::uint8_t>(width);
      break;
    }
  }
  return d;
}

// An icon directory of `entries` entries. `distinct`: each points at its own copy of `image`;
// otherwise all point at one copy (4 KB for 256 entries and the PNG above).
inline Bytes ico(const Bytes& image, std::size_t entries = 256, bool distinct = false) {
  Bytes d = {0, 0, 1, 0};
  le16(d, static_cast<std::uint32_t>(entries));
  const std::size_t dataStart = 6 + 16 * entries;
  for (std::size_t i = 0; i < entries; ++i) {
    d.insert(d.end(), {0, 0, 0, 0, 1, 0, 32, 0});
    le32(d, static_cast<std::uint32_t>(image.size()));
    le32(d, static_cast<std::uint32_t>(dataStart + (distinct ? i * image.size() : 0)));
  }
  for (std::size_t i = 0; i < (distinct ? entries : 1); ++i) d.insert(d.end(), image.begin(), image.end());
  return d;
}

}  // namespace mrv::bombs
