#pragma once
// A scanner over UTF-8 text, as far as the plug-in uses the platform's one: skipping blanks,
// matching a marker at the scan location or scanning up to it, and reading hexadecimal numbers.
// Like the platform's scanner it starts case-insensitive and skips blanks and line breaks
// before each scan. Case-insensitive matching folds ASCII letters only; the markers the
// plug-in looks for ("<head", "</head>") are ASCII.
//
// Threads: one scanner belongs to one thread; the text it reads must outlive it.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

class NSScanner {
 public:
  explicit NSScanner(std::string_view text) : text_(text) {}

  // Byte offset of the next scan.
  std::size_t scanLocation() const { return location_; }
  void setScanLocation(std::size_t location) { location_ = location < text_.size() ? location : text_.size(); }
  bool caseSensitive() const { return caseSensitive_; }
  void setCaseSensitive(bool flag) { caseSensitive_ = flag; }
  // Whether blanks and line breaks (Unicode White_Space) are skipped before each scan.
  bool skipsWhitespace() const { return skipsWhitespace_; }
  void setSkipsWhitespace(bool flag) { skipsWhitespace_ = flag; }

  // Whether nothing but skipped characters is left.
  bool isAtEnd();
  // Matches `string` at the scan location (after skipping) and moves past it.
  bool scanString(std::string_view string, std::string_view* into = nullptr);
  // Moves up to the next occurrence of `stop` (or to the end when there is none). Answers
  // false, and moves nothing but the skipped characters, when `stop` stands at the scan
  // location or nothing is left.
  bool scanUpToString(std::string_view stop, std::string_view* into = nullptr);
  // An optional "0x" or "0X", then hexadecimal digits of either case. A value too large for
  // 32 bits gives UINT32_MAX; the digits are consumed all the same.
  bool scanHexInt(std::uint32_t* value);

 private:
  void skip();
  std::optional<std::size_t> find(std::string_view needle, std::size_t from) const;
  bool matchesAt(std::string_view needle, std::size_t at) const;

  std::string_view text_;
  std::size_t location_ = 0;
  bool caseSensitive_ = false;
  bool skipsWhitespace_ = true;
};
