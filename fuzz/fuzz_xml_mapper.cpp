// Service replies are mapped from whatever bytes a server sends.
#include <cstddef>
#include <cstdint>

#include "sources/OFXMLMapper.h"

namespace {
// Every value in a mapped tree is a dictionary, an array of dictionaries, or text.
void walk(const PlistDict& dictionary) {
  for (const auto& [key, value] : dictionary) {
    if (const PlistDict* child = value.get<PlistDict>()) {
      walk(*child);
    } else if (const PlistArray* list = value.get<PlistArray>()) {
      for (const PlistValue& item : *list) {
        const PlistDict* element = item.get<PlistDict>();
        if (!element) __builtin_trap();
        walk(*element);
      }
    } else if (!value.is<std::string>()) {
      __builtin_trap();
    }
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    auto result = OFXMLMapper::dictionaryMappedFromXMLData(NSData(data, data + size));
    if (result) {
      if (result->size() > 1) __builtin_trap();  // one document element at most
      walk(*result);
    }
  } catch (const OFXMLMapperException&) {
  }
  return 0;
}
