/*
 * Computes digests and Base64 over byte buffers. MD5 and SHA-256 come from OpenSSL's one-shot
 * EVP_Digest and are written as lower-case hex. Base64 goes through Base64.h's base64Encode and
 * base64Decode, wrapped in malloc'd C buffers that the caller frees. The NSData and std::string
 * forms call those C-buffer forms and free the buffer before returning, so an allocation failure
 * gives them empty results.
 */
#include "util/NSData+VLAdditions.h"

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/Base64.h"

namespace {

constexpr std::size_t kBinaryUnitSize = 3;
constexpr std::size_t kBase64UnitSize = 4;

void md5(const void* bytes, std::size_t length, unsigned char out[16]) {
  unsigned int len = 0;
  EVP_Digest(bytes, length, out, &len, EVP_md5(), nullptr);
}

std::string hex(const unsigned char* digest, std::size_t length) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (std::size_t i = 0; i < length; ++i) {
    out += digits[digest[i] >> 4];
    out += digits[digest[i] & 0xf];
  }
  return out;
}

}  // namespace

NSData MD5Digest(const NSData& data) {
  unsigned char digest[16];
  md5(data.data(), data.size(), digest);
  return NSData(digest, digest + 16);
}

// Gives the same lower-case digits as hex(), written pair by pair with snprintf.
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

std::string SHA256HexDigest(const void* bytes, std::size_t length) {
  unsigned char digest[32];
  unsigned int len = 0;
  EVP_Digest(bytes, length, digest, &len, EVP_sha256(), nullptr);
  return hex(digest, sizeof digest);
}

char* NewBase64Encode(const void* buffer, std::size_t length, bool separateLines,
                      std::size_t* outputLength) {
  const std::string text = base64Encode(buffer, length, separateLines);
  char* out = static_cast<char*>(std::malloc(text.size() + 1));
  if (!out) return nullptr;
  // The copy includes the NUL, so the buffer is a C string of text.size() characters.
  std::memcpy(out, text.c_str(), text.size() + 1);
  if (outputLength) *outputLength = text.size();
  return out;
}

void* NewBase64Decode(const char* inputBuffer, std::size_t length, std::size_t* outputLength) {
  if (length == kBase64MeasureLength) length = std::strlen(inputBuffer);
  // Every 4 characters decode to at most 3 bytes, and skipped characters only lower that count. So
  // 8 characters need at most 6 bytes, and 5 characters round up to 6.
  std::size_t capacity = ((length + kBase64UnitSize - 1) / kBase64UnitSize) * kBinaryUnitSize;
  // malloc(0) may answer nullptr; one spare byte keeps "empty" distinct from "no memory".
  auto* out = static_cast<unsigned char*>(std::malloc(capacity ? capacity : 1));
  if (!out) return nullptr;
  const NSData bytes = base64Decode(std::string_view(inputBuffer, length));
  // Empty decoded data has nothing to copy. outputLength then reads 0, and the 1-byte block is
  // still returned.
  if (!bytes.empty()) std::memcpy(out, bytes.data(), bytes.size());
  if (outputLength) *outputLength = bytes.size();
  return out;
}

NSData dataFromBase64String(std::string_view text) {
  // Any byte above 0x7F makes the whole text decode to empty data, before anything is allocated.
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
