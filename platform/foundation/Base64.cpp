/*
 * Converts bytes to Base64 text and back. Encoding turns each 3-byte group into 4 characters taken
 * from kEncodeLookup, optionally breaking lines every 48 input bytes, and pads the final group
 * with "=". Decoding goes through a 256-entry reverse table built at compile time, in which every
 * byte outside the alphabet is marked kSkip and ignored.
 */
#include "foundation/Base64.h"

namespace {

constexpr char kEncodeLookup[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// 65 lies outside the 0 to 63 range of alphabet values, so it cannot be mistaken for a real digit.
constexpr unsigned char kSkip = 65;  // the byte is not part of the alphabet

struct DecodeTable {
  unsigned char v[256];
  // Every entry first becomes kSkip; then each of the 64 alphabet characters is set to its index.
  // Being constexpr, the whole table is built at compile time.
  constexpr DecodeTable() : v() {
    for (auto& e : v) e = kSkip;
    for (int i = 0; i < 64; ++i) v[static_cast<unsigned char>(kEncodeLookup[i])] = static_cast<unsigned char>(i);
  }
};
constexpr DecodeTable kDecodeLookup;

constexpr std::size_t kBinaryUnitSize = 3;
constexpr std::size_t kBase64UnitSize = 4;
// 48 bytes make 16 groups, and 16 groups make 64 characters.
constexpr std::size_t kInputLineBytes = 48;  // one 64-character output line

}  // namespace

std::string base64Encode(const void* bytes, std::size_t length, bool separateLines) {
  const auto* in = static_cast<const unsigned char*>(bytes);
  // The group count is length divided by 3, rounded up; for example, 5 bytes give 2 groups and 8
  // characters. With line breaks, 2 characters are reserved for every full 64 characters of
  // output.
  std::size_t groups = length / kBinaryUnitSize + (length % kBinaryUnitSize ? 1 : 0);
  std::size_t chars = groups * kBase64UnitSize;
  if (separateLines) chars += 2 * (chars / 64);
  std::string out;
  out.reserve(chars);

  std::size_t i = 0;
  // Without line breaks, a single line covers the whole input, so the loop below runs once.
  const std::size_t lineLength = separateLines ? kInputLineBytes : length;
  std::size_t lineEnd = lineLength;
  while (true) {
    if (lineEnd > length) lineEnd = length;
    // Only full groups are encoded here. Because 48 is a multiple of 3, each line ends on a group
    // boundary, and a partial group can occur only at the very end.
    for (; i + kBinaryUnitSize - 1 < lineEnd; i += kBinaryUnitSize) {
      out += kEncodeLookup[(in[i] & 0xFC) >> 2];
      out += kEncodeLookup[((in[i] & 0x03) << 4) | ((in[i + 1] & 0xF0) >> 4)];
      out += kEncodeLookup[((in[i + 1] & 0x0F) << 2) | ((in[i + 2] & 0xC0) >> 6)];
      out += kEncodeLookup[in[i + 2] & 0x3F];
    }
    if (lineEnd == length) break;
    out += "\r\n";
    lineEnd += lineLength;
  }
  // Two leftover bytes give three characters and one "="; a single leftover byte gives two
  // characters and "==".
  if (i + 1 < length) {
    out += kEncodeLookup[(in[i] & 0xFC) >> 2];
    out += kEncodeLookup[((in[i] & 0x03) << 4) | ((in[i + 1] & 0xF0) >> 4)];
    out += kEncodeLookup[(in[i + 1] & 0x0F) << 2];
    out += '=';
  } else if (i < length) {
    out += kEncodeLookup[(in[i] & 0xFC) >> 2];
    out += kEncodeLookup[(in[i] & 0x03) << 4];
    out += "==";
  }
  return out;
}

NSData base64Decode(std::string_view text) {
  NSData out;
  // This is an upper bound: every 4 characters give at most 3 bytes.
  out.reserve((text.size() + kBase64UnitSize - 1) / kBase64UnitSize * kBinaryUnitSize);
  std::size_t i = 0;
  while (i < text.size()) {
    unsigned char group[kBase64UnitSize];
    std::size_t n = 0;
    // Up to four alphabet values are collected, skipping anything else, so "=" and line breaks
    // anywhere are ignored.
    while (i < text.size() && n < kBase64UnitSize) {
      unsigned char v = kDecodeLookup.v[static_cast<unsigned char>(text[i++])];
      if (v != kSkip) group[n++] = v;
    }
    // Two values give one byte, three give two, four give three; fewer than two give none.
    if (n >= 2) out.push_back(static_cast<std::uint8_t>((group[0] << 2) | (group[1] >> 4)));
    if (n >= 3) out.push_back(static_cast<std::uint8_t>((group[1] << 4) | (group[2] >> 2)));
    if (n >= 4) out.push_back(static_cast<std::uint8_t>((group[2] << 6) | group[3]));
  }
  return out;
}
