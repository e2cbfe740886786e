#include "util/NSData+VLAdditions.h"

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr char base64EncodeLookup[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr unsigned char xx = 65;  // skip marker: the byte is not part of the alphabet

struct DecodeTable {
  unsigned char v[256];
  constexpr DecodeTable() : v() {
    for (auto& e : v) e = xx;
    for (int i = 0; i < 64; ++i) v[static_cast<unsigned char>(base64EncodeLookup[i])] = static_cast<unsigned char>(i);
  }
};
constexpr DecodeTable base64DecodeLookup;

constexpr std::size_t kBinaryUnitSize = 3;
constexpr std::size_t kBase64UnitSize = 4;
constexpr std::size_t kInputLineBytes = 48;  // one 64-character output line

void md5(const void* bytes, std::size_t length, unsigned char out[16]) {
  unsigned int len = 0;
  EVP_Digest(bytes, length, out, &len, EVP_md5(), nullptr);
}

}  // namespace

NSData MD5Digest(const NSData& data) {
  unsigned char digest[16];
  md5(data.data(), data.size(), digest);
  return NSData(digest, digest + 16);
}

std::string MD5HexDigest(const void* bytes, std::size_t length) {
  unsigned char digest[16];
  md5(bytes, length, digest);
  std::string out;
  out.reserve(32);
  char two[3];
  for (unsigned char b : digest) {
    std::snprintf(two, sizeof two, "%02x", b);
    out.append(two, 2);
  }
  return out;
}

std::string MD5HexDigest(const NSData& data) { return MD5HexDigest(data.data(), data.size()); }

char* NewBase64Encode(const void* buffer, std::size_t length, bool separateLines,
                      std::size_t* outputLength) {
  const auto* in = static_cast<const unsigned char*>(buffer);
  std::size_t groups = length / kBinaryUnitSize + (length % kBinaryUnitSize ? 1 : 0);
  std::size_t chars = groups * kBase64UnitSize;
  if (separateLines) chars += 2 * (chars / 64);
  char* out = static_cast<char*>(std::malloc(chars + 1));
  if (!out) return nullptr;

  std::size_t i = 0, j = 0;
  const std::size_t lineLength = separateLines ? kInputLineBytes : length;
  std::size_t lineEnd = lineLength;
  while (true) {
    if (lineEnd > length) lineEnd = length;
    for (; i + kBinaryUnitSize - 1 < lineEnd; i += kBinaryUnitSize) {
      out[j++] = base64EncodeLookup[(in[i] & 0xFC) >> 2];
      out[j++] = base64EncodeLookup[((in[i] & 0x03) << 4) | ((in[i + 1] & 0xF0) >> 4)];
      out[j++] = base64EncodeLookup[((in[i + 1] & 0x0F) << 2) | ((in[i + 2] & 0xC0) >> 6)];
      out[j++] = base64EncodeLookup[in[i + 2] & 0x3F];
    }
    if (lineEnd == length) break;
    out[j++] = '\r';
    out[j++] = '\n';
    lineEnd += lineLength;
  }
  if (i + 1 < length) {
    out[j++] = base64EncodeLookup[(in[i] & 0xFC) >> 2];
    out[j++] = base64EncodeLookup[((in[i] & 0x03) << 4) | ((in[i + 1] & 0xF0) >> 4)];
    out[j++] = base64EncodeLookup[(in[i + 1] & 0x0F) << 2];
    out[j++] = '=';
  } else if (i < length) {
    out[j++] = base64EncodeLookup[(in[i] & 0xFC) >> 2];
    out[j++] = base64EncodeLookup[(in[i] & 0x03) << 4];
    out[j++] = '=';
    out[j++] = '=';
  }
  out[j] = '\0';
  if (outputLength) *outputLength = j;
  return out;
}

void* NewBase64Decode(const char* inputBuffer, std::size_t length, std::size_t* outputLength) {
  if (length == kBase64MeasureLength) length = std::strlen(inputBuffer);
  std::size_t capacity = ((length + kBase64UnitSize - 1) / kBase64UnitSize) * kBinaryUnitSize;
  // malloc(0) may answer nullptr; one spare byte keeps "empty" distinct from "no memory".
  auto* out = static_cast<unsigned char*>(std::malloc(capacity ? capacity : 1));
  if (!out) return nullptr;

  const auto* in = reinterpret_cast<const unsigned char*>(inputBuffer);
  std::size_t i = 0, j = 0;
  while (i < length) {
    unsigned char group[kBase64UnitSize];
    std::size_t n = 0;
    while (i < length && n < kBase64UnitSize) {
      unsigned char v = base64DecodeLookup.v[in[i++]];
      if (v != xx) group[n++] = v;
    }
    // Two values give one byte, three give two, four give three; fewer than two give none.
    if (n >= 2) out[j++] = static_cast<unsigned char>((group[0] << 2) | (group[1] >> 4));
    if (n >= 3) out[j++] = static_cast<unsigned char>((group[1] << 4) | (group[2] >> 2));
    if (n >= 4) out[j++] = static_cast<unsigned char>((group[2] << 6) | group[3]);
  }
  if (outputLength) *outputLength = j;
  return out;
}

NSData dataFromBase64String(std::string_view text) {
  for (unsigned char c : text)
    if (c > 0x7F) return {};
  std::size_t n = 0;
  void* bytes = NewBase64Decode(text.data(), text.size(), &n);
  if (!bytes) return {};
  const auto* b = static_cast<const std::uint8_t*>(bytes);
  NSData out(b, b + n);
  std::free(bytes);
  return out;
}

std::string base64EncodedString(const NSData& data) {
  std::size_t n = 0;
  char* chars = NewBase64Encode(data.data(), data.size(), true, &n);
  if (!chars) return {};
  std::string out(chars, n);
  std::free(chars);
  return out;
}
