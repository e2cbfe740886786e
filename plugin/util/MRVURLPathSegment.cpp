/*
 * Escapes values from outside for a URL. urlEncodedString escapes every byte except the unreserved
 * ones, and escapedKeeping then turns back the escapes of characters that are harmless in that
 * place: ":", "@" and "+" in a path segment, and "@" alone in a query value.
 */
#include "util/MRVURLPathSegment.h"

#include "util/NSString+VLAdditions.h"

namespace {

// urlEncodedString's escapes, with the escapes of `kept` characters (upper-case hex codes)
// turned back into the characters.
std::string escapedKeeping(std::string_view value, std::string_view kept) {
  const std::string escaped = urlEncodedString(value);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(escaped.size());
  for (std::size_t i = 0; i < escaped.size(); ++i) {
    if (escaped[i] == '%' && i + 2 < escaped.size()) {
      bool restored = false;
      for (char c : kept) {
        const auto u = static_cast<unsigned char>(c);
        // libcurl writes upper-case hex, so the two digits are matched as kHex spells them: "@"
        // (0x40) matches "%40", u >> 4 = 4 and u & 15 = 0.
        if (escaped[i + 1] == kHex[u >> 4] && escaped[i + 2] == kHex[u & 15]) {
          out += c;
          i += 2;
          restored = true;
          break;
        }
      }
      if (restored) continue;
    }
    out += escaped[i];
  }
  return out;
}

}  // namespace

std::optional<std::string> MRVEscapedPathSegment(std::string_view value) {
  if (value.empty() || value == "." || value == "..") return std::nullopt;
  // Example: "a/b@c" escapes to "a%2Fb%40c" and comes back as "a%2Fb@c".
  return escapedKeeping(value, "@:+");
}

std::string MRVEscapedQueryValue(std::string_view value) { return escapedKeeping(value, "@"); }
