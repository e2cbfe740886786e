// Any bytes as a vCard file: parsing, photo decoding and address folding must not fail.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "contacts/ABAddressBook.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  std::size_t previous = 0;
  for (const auto& person : ABPeopleFromVCardText(text, "fuzz.vcf")) {
    if (person->positionInFile() != previous++) std::abort();  // cards are numbered in order
    for (const auto& email : person->emails()) {
      if (email.address.empty()) std::abort();
      // Folding is idempotent, or lookups by a folded key would miss.
      auto folded = ABFoldCase(email.address);
      if (ABFoldCase(folded) != folded) std::abort();
    }
    auto photo = person->imageData();
    if (photo && photo->empty()) std::abort();
    if (photo && !person->hasPhoto()) std::abort();
  }
  return 0;
}
