#include "util/MRVURLPathSegment.h"

#include "util/NSString+VLAdditions.h"

std::optional<std::string> MRVEscapedPathSegment(std::string_view value) {
  if (value.empty() || value == "." || value == "..") return std::nullopt;
  const std::string escaped = urlEncodedString(value);
  std::string out;
  out.reserve(escaped.size());
  for (std::size_t i = 0; i < escaped.size(); ++i) {
    if (escaped[i] == '%' && i + 2 < escaped.size()) {
      const std::string_view code(escaped.data() + i + 1, 2);
      const char kept = code == "40" ? '@' : code == "3A" ? ':' : code == "2B" ? '+' : '\0';
      if (kept) {
        out += kept;
        i += 2;
        continue;
      }
    }
    out += escaped[i];
  }
  return out;
}
