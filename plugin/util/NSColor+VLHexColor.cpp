/*
 * Reads colour text such as "#fff" or "#2b5797" into an opaque NSColor, and writes a colour back
 * as "#RRGGBB". charactersWithoutHash splits the text into UTF-8 characters and leaves out "#", so
 * colorWithHex's length test counts characters, not bytes. Each two-character group is scanned
 * with NSScanner and divided by 255.
 */
#include "util/NSColor+VLHexColor.h"

#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "foundation/NSScanner.h"

namespace {

// The text as characters (UTF-8 sequences), every "#" left out, up to a NUL character.
std::vector<std::string_view> charactersWithoutHash(std::string_view text) {
  std::vector<std::string_view> characters;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  // U8_NEXT works on 32-bit indices, so longer text is cut at INT32_MAX bytes.
  const auto length = static_cast<std::int32_t>(std::min<std::size_t>(text.size(), INT32_MAX));
  for (std::int32_t i = 0; i < length;) {
    std::int32_t start = i;
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    // The index has already moved past the "#", so skipping the push drops it.
    if (c == '#') continue;
    characters.push_back(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
  }
  return characters;
}

}  // namespace

std::optional<NSColor> colorWithHex(std::string_view text) {
  const std::vector<std::string_view> characters = charactersWithoutHash(text);
  const std::size_t count = characters.size();
  if (count != 3 && count != 6) return std::nullopt;

  std::vector<double> components;
  std::string group;
  auto scanGroup = [&] {
    NSScanner scanner(group);
    std::uint32_t value = 0;
    if (scanner.scanHexInt(&value)) components.push_back(static_cast<double>(static_cast<float>(value) / 255.0f));
    group.clear();
  };
  for (std::size_t i = 0; i < count; ++i) {
    const std::string_view c = characters[i];
    // A NUL stops the reading, but count still includes what follows it. "ab\0def" passes as six
    // characters, scans only "ab" and gives the components 0xab/255, 0 and 0.
    if (c == std::string_view("\0", 1)) break;
    group += c;
    if (count == 3) group += c;
    // A group is complete with two characters: one doubled, or two consecutive ones.
    if (count == 3 || i % 2 == 1) scanGroup();
  }
  while (components.size() < 3) components.push_back(0.0);
  return NSColor::colorWithCalibratedRed(components[0], components[1], components[2], 1.0);
}

std::string hexColor(const NSColor& color) {
  auto byte = [](double component) {
    double scaled = component * 255.0;
    // Negative components and NaN give 0, and values above 1 are capped at 255. A component of 0.5
    // gives 127.5, which truncates to 127 ("7F").
    if (!(scaled > 0)) return 0u;
    return static_cast<unsigned>(std::min(scaled, 255.0));
  };
  // Room for "#", six digits and the NUL.
  char text[8];
  std::snprintf(text, sizeof text, "#%02X%02X%02X", byte(color.red), byte(color.green), byte(color.blue));
  return text;
}
