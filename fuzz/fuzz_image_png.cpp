/*
 * Feeds each input, eight-byte PNG signature ensured in front, to full and reduced-scale decoding.
 */
#include "fuzz_image_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const NSData input = withSignature(data, size, {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A});
  fuzzImageCheck(input, 0);
  fuzzImageCheck(input, 40);  // the reduced-scale path
  return 0;
}
