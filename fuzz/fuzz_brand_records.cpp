// The DMARC and BIMI readers must survive any TXT text: the input is split at NUL bytes into
// records. A logo they answer is always an https URL with a host.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "foundation/NSURL.h"
#include "sources/MRVBrandRecords.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> records(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0)
      records.emplace_back();
    else
      records.back() += static_cast<char>(data[i]);
  }
  if (std::optional<MRVDMARCRecord> dmarc = MRVReadDMARCRecord(records)) {
    if (dmarc->percent < 0 || dmarc->percent > 100) std::abort();
    MRVDMARCAllowsBrand(*dmarc, true);
    MRVDMARCAllowsBrand(*dmarc, false);
  }
  if (std::optional<std::string> logo = MRVReadBIMILogoURL(records)) {
    std::optional<NSURL> url = NSURL::URLWithString(*logo);
    std::string scheme = url ? url->scheme().value_or("") : "";
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (scheme != "https" || url->host().value_or("").empty()) std::abort();
  }
  MRVOrganizationalDomain(records.front());
  return 0;
}
