// Property lists come from files anyone can edit (settings, Info.plist, downloaded lists).
#include <cstddef>
#include <cstdint>

#include "foundation/PropertyList.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  NSData bytes(data, data + size);
  auto value = PlistFromData(bytes);
  if (value) {
    // What was read can be written and read again.
    auto again = PlistFromData(dataFromString(PlistToXML(*value)));
    if (!again) __builtin_trap();
    value->boolValue();
    value->integerValue();
    value->doubleValue();
  }
  return 0;
}
