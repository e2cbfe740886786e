/*
 * Feeds each input, GIF89a signature ensured in front, to full and reduced-scale decoding.
 */
#include "fuzz_image_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const NSData input = withSignature(data, size, {'G', 'I', 'F', '8', '9', 'a'});
  fuzzImageCheck(input, 0);
  fuzzImageCheck(input, 40);  // the reduced-scale path
  return 0;
}
