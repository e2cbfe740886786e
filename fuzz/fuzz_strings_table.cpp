// Strings tables come from bundles anyone can edit: any bytes give a table or none, never a crash.
#include <cstddef>
#include <cstdint>
#include <string>

#include "foundation/NSLog.h"
#include "foundation/StringsTable.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  setLogSink([](const std::string&) {});
  auto table = NSParseStringsTable(std::string_view(reinterpret_cast<const char*>(data), size), "fuzz");
  if (table) {
    for (const auto& [key, value] : *table) {
      if (key.find('\0') != std::string::npos) __builtin_trap();  // NUL is refused, never read
      (void)value;
    }
  }
  return 0;
}
