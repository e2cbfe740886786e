/*
 * Checks little-endian TIFF input, signature ensured, at full size only.
 */
#include "fuzz_image_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzImageCheck(withSignature(data, size, {'I', 'I', 0x2A, 0}), 0);
  return 0;
}
