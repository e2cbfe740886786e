#include "fuzz_image_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzImageCheck(withSignature(data, size, {'G', 'I', 'F', '8', '9', 'a'}), 0);
  return 0;
}
