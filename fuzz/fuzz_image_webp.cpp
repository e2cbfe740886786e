/*
 * Feeds WebP input to both decode scales: input already in a RIFF/WEBP container goes unchanged,
 * anything else gets a 12-byte container header prepended.
 */
#include "fuzz_image_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size >= 12 && std::memcmp(data, "RIFF", 4) == 0 && std::memcmp(data + 8, "WEBP", 4) == 0) {
    const NSData input(data, data + size);
    fuzzImageCheck(input, 0);
    fuzzImageCheck(input, 40);  // the scaled path
    return 0;
  }
  // A container around the input, with the length field it would carry.
  const std::uint32_t length = static_cast<std::uint32_t>(size + 4);
  // Little-endian size of what follows the field: a 10-byte input gives 14, stored as bytes 14, 0,
  // 0, 0.
  const std::uint8_t header[12] = {'R', 'I', 'F', 'F', std::uint8_t(length), std::uint8_t(length >> 8),
                                   std::uint8_t(length >> 16), std::uint8_t(length >> 24), 'W', 'E', 'B', 'P'};
  NSData input;
  input.reserve(sizeof header + size);
  input.insert(input.end(), header, header + sizeof header);
  input.insert(input.end(), data, data + size);
  fuzzImageCheck(input, 0);
  fuzzImageCheck(input, 40);
  return 0;
}
