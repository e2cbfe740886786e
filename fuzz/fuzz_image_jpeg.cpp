/*
 * Feeds each input, JPEG signature ensured in front, to both decode scales.
 */
#include "fuzz_image_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const NSData input = withSignature(data, size, {0xFF, 0xD8, 0xFF});
  fuzzImageCheck(input, 0);
  fuzzImageCheck(input, 40);  // the reduced-scale path
  return 0;
}
