#include "TerminalText.h"

#include <cstddef>

namespace mailhost {
namespace {

constexpr const char* kReplacement = "\xEF\xBF\xBD";

// The length of the control sequence starting at `i` (in UTF-8), or 0 when there is none.
std::size_t controlLength(const std::string& text, std::size_t i) {
  auto byte = [&](std::size_t k) -> unsigned { return k < text.size() ? static_cast<unsigned char>(text[k]) : 0u; };
  const unsigned c = byte(i);
  if (c < 0x20 || c == 0x7F) return 1;
  if (c == 0xC2 && byte(i + 1) >= 0x80 && byte(i + 1) <= 0x9F) return 2;  // C1
  if (c == 0xD8 && byte(i + 1) == 0x9C) return 2;                         // U+061C arabic letter mark
  if (c == 0xE2 && byte(i + 1) == 0x80) {
    const unsigned d = byte(i + 2);
    if (d == 0x8B) return 3;                            // U+200B zero-width space
    if (d == 0x8E || d == 0x8F) return 3;               // U+200E, U+200F marks
    if (d == 0xA8 || d == 0xA9) return 3;               // U+2028, U+2029 line, paragraph separators
    if (d >= 0xAA && d <= 0xAE) return 3;               // U+202A..U+202E embeddings, overrides
  }
  if (c == 0xE2 && byte(i + 1) == 0x81 && byte(i + 2) >= 0xA6 && byte(i + 2) <= 0xA9) return 3;  // U+2066..U+2069
  if (c == 0xE2 && byte(i + 1) == 0x81 && byte(i + 2) == 0xA0) return 3;  // U+2060 word joiner
  if (c == 0xEF && byte(i + 1) == 0xBB && byte(i + 2) == 0xBF) return 3;  // U+FEFF zero-width no-break space
  return 0;
}

}  // namespace

std::string printable(const std::string& text) {
  std::string shown;
  shown.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (std::size_t n = controlLength(text, i)) {
      shown += kReplacement;
      i += n;
    } else {
      shown += text[i++];
    }
  }
  return shown;
}

}  // namespace mailhost
