/*
 * Implements the scanner's reading steps over text_, with location_ as the cursor. Each scan first
 * skips Unicode white space when skipsWhitespace_ is set. scanString and scanHexInt put the cursor
 * back on failure, while scanUpToString keeps the blanks it skipped. Case-insensitive matching
 * folds ASCII letters only; every other byte, including each byte of a UTF-8 sequence, must match
 * exactly.
 */
#include "foundation/NSScanner.h"

#include <cstring>
#include <limits>

namespace {

char foldASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Length of the blank or line break (Unicode White_Space) encoded at `at`, or 0.
std::size_t whitespaceLength(std::string_view s, std::size_t at) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char b = byte(at);
  if (b == ' ' || (b >= 0x09 && b <= 0x0D)) return 1;
  // Only UTF-8 lead bytes of the listed characters are checked; a byte below 0xC2 that is not an
  // ASCII blank cannot start one.
  if (b < 0xC2) return 0;
  std::size_t rest = s.size() - at;
  // C2 85 and C2 A0 are U+0085 (next line) and U+00A0 (no-break space).
  if (b == 0xC2 && rest >= 2) return byte(at + 1) == 0x85 || byte(at + 1) == 0xA0 ? 2 : 0;
  // A three-byte sequence cut off by the end of text counts as no blank.
  if (rest < 3) return 0;
  unsigned c1 = byte(at + 1), c2 = byte(at + 2);
  if (b == 0xE1) return c1 == 0x9A && c2 == 0x80 ? 3 : 0;  // U+1680
  if (b == 0xE2 && c1 == 0x80)                              // U+2000...U+200A, U+2028, U+2029, U+202F
    return (c2 >= 0x80 && c2 <= 0x8A) || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF ? 3 : 0;
  if (b == 0xE2 && c1 == 0x81) return c2 == 0x9F ? 3 : 0;  // U+205F
  if (b == 0xE3) return c1 == 0x80 && c2 == 0x80 ? 3 : 0;  // U+3000
  return 0;
}

}  // namespace

void NSScanner::skip() {
  if (!skipsWhitespace_) return;
  while (location_ < text_.size()) {
    std::size_t n = whitespaceLength(text_, location_);
    if (n == 0) break;
    location_ += n;
  }
}

bool NSScanner::isAtEnd() {
  // Answers whether only blanks remain, without consuming them.
  std::size_t saved = location_;
  skip();
  bool atEnd = location_ >= text_.size();
  location_ = saved;
  return atEnd;
}

bool NSScanner::matchesAt(std::string_view needle, std::size_t at) const {
  // The first test also keeps the subtraction from wrapping when at is past the end.
  if (at > text_.size() || text_.size() - at < needle.size()) return false;
  if (caseSensitive_) return text_.compare(at, needle.size(), needle) == 0;
  for (std::size_t i = 0; i < needle.size(); ++i)
    if (foldASCII(text_[at + i]) != foldASCII(needle[i])) return false;
  return true;
}

std::optional<std::size_t> NSScanner::find(std::string_view needle, std::size_t from) const {
  // An empty needle finds nothing, so scanUpToString with an empty stop reads to the end of text.
  if (needle.empty()) return std::nullopt;
  if (caseSensitive_) {
    std::size_t at = text_.find(needle, from);
    if (at == std::string_view::npos) return std::nullopt;
    return at;
  }
  const char first = foldASCII(needle[0]);
  // The upper-case form of the first byte; for a non-letter it equals first, and the second search
  // is skipped.
  const char other = first >= 'a' && first <= 'z' ? static_cast<char>(first - 'a' + 'A') : first;
  const char* base = text_.data();
  for (std::size_t at = from; at + needle.size() <= text_.size();) {
    // Jump to the next byte that can start the needle, in either case.
    const void* p1 = std::memchr(base + at, first, text_.size() - at);
    const void* p2 = other == first ? nullptr : std::memchr(base + at, other, text_.size() - at);
    const char* next = static_cast<const char*>(p1);
    if (p2 && (!next || static_cast<const char*>(p2) < next)) next = static_cast<const char*>(p2);
    if (!next) return std::nullopt;
    at = static_cast<std::size_t>(next - base);
    if (matchesAt(needle, at)) return at;
    // A failed match moves on one byte, so a start overlapping the false one, as in "aab" for
    // "ab", is still found.
    ++at;
  }
  return std::nullopt;
}

bool NSScanner::scanString(std::string_view string, std::string_view* into) {
  std::size_t saved = location_;
  skip();
  // An empty string never matches.
  if (string.empty() || !matchesAt(string, location_)) {
    location_ = saved;
    return false;
  }
  if (into) *into = text_.substr(location_, string.size());
  location_ += string.size();
  return true;
}

bool NSScanner::scanUpToString(std::string_view stop, std::string_view* into) {
  skip();
  // Fails at the end of text, and below also when the stop string sits right at the cursor, since
  // nothing would be read.
  if (location_ >= text_.size()) return false;
  std::size_t end = find(stop, location_).value_or(text_.size());
  if (end == location_) return false;
  if (into) *into = text_.substr(location_, end - location_);
  location_ = end;
  return true;
}

bool NSScanner::scanHexInt(std::uint32_t* value) {
  std::size_t saved = location_;
  skip();
  std::size_t at = location_;
  // The prefix counts only when a digit follows it; "0x" alone is the number 0.
  if (at + 2 < text_.size() && text_[at] == '0' && (text_[at + 1] == 'x' || text_[at + 1] == 'X') &&
      hexValue(text_[at + 2]) >= 0)
    at += 2;
  if (at >= text_.size() || hexValue(text_[at]) < 0) {
    location_ = saved;
    return false;
  }
  std::uint64_t result = 0;
  bool overflow = false;
  for (; at < text_.size() && hexValue(text_[at]) >= 0; ++at) {
    result = result * 16 + static_cast<std::uint64_t>(hexValue(text_[at]));
    // Clamping keeps result bounded: nine or more significant digits answer UINT32_MAX, and the
    // remaining digits are still consumed.
    if (result > std::numeric_limits<std::uint32_t>::max()) {
      overflow = true;
      result = std::numeric_limits<std::uint32_t>::max();
    }
  }
  if (value) *value = overflow ? std::numeric_limits<std::uint32_t>::max() : static_cast<std::uint32_t>(result);
  location_ = at;
  return true;
}
