/*
 * Reads and writes the XML form of property lists. PlistParseXML runs a Reader, a cursor over the
 * input text that pulls tags one at a time and recursively builds dictionaries, arrays and
 * scalars, with a depth limit. The writers send each value through appendValue, which escapes
 * text, formats dates and encodes data, so that the output reads back through the same Reader.
 * Both directions use only stack-local state, so calls never interfere with each other.
 */
#include "foundation/PropertyListXML.h"

#include <openssl/evp.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>

#include "foundation/Base64.h"
#include "foundation/TextTrim.h"

namespace {

// Days between 1970-01-01 and the given civil date (proleptic Gregorian).
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Shifts the year to start in March, so the leap day falls at the end of the year. Trace for
  // 1970-01-01: y=1969, era=4, yoe=369, doy=306, doe=135080, and 4*146097+135080-719468 gives 0.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The inverse of daysFromCivil. For example, z=-1 yields 1969-12-31, and z=0 yields 1970-01-01.
void civilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
}

// Covers the four characters that XML counts as white space, and no others.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Encodes one code point as 1 to 4 UTF-8 bytes. For example, 0xE9 gives C3 A9. The caller must
// pass a value no greater than 0x10FFFF; readReference checks this before calling.
void appendUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The sign and any "0x" prefix are removed by hand because from_chars into an unsigned type
// accepts neither. For example, "-0x10" gives -16. On overflow, "-9223372036854775809" clamps to
// the smallest value, while "18446744073709551615" comes back as -1.
std::optional<std::int64_t> parseInteger(std::string_view t) {
  t = trimmedText(t);
  bool negative = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    negative = t[0] == '-';
    t.remove_prefix(1);
  }
  int base = 10;
  // A bare "0x" has size 2, so it stays in base 10. from_chars then stops after the "0", and the
  // end check rejects the input.
  if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
    base = 16;
    t.remove_prefix(2);
  }
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), magnitude, base);
  if (t.empty() || end != t.data() + t.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    magnitude = std::numeric_limits<std::uint64_t>::max();
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  if (negative) {
    // Below the smallest 64-bit integer: the smallest one.
    if (magnitude > std::uint64_t{1} << 63) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(0 - magnitude);
  }
  // Above the largest signed value: kept as its two's complement, as libplist does.
  return static_cast<std::int64_t>(magnitude);
}

// from_chars also reads "inf", "infinity" and "nan", so the "+infinity" and "-infinity" written by
// appendValue read back here.
std::optional<double> parseReal(std::string_view t) {
  t = trimmedText(t);
  // from_chars takes a leading '-' but not a '+'.
  if (!t.empty() && t[0] == '+') t.remove_prefix(1);
  double d = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), d);
  if (t.empty() || end != t.data() + t.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Too small rounds to zero, too large to infinity; from_chars leaves `d` alone.
    bool negative = t[0] == '-';
    auto e = t.find_first_of("eE");
    bool tiny = e != std::string_view::npos && e + 1 < t.size() && t[e + 1] == '-';
    return tiny ? (negative ? -0.0 : 0.0)
                : (negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity());
  }
  if (ec != std::errc()) return std::nullopt;
  return d;
}

// "2026-12-12T19:51:51Z", optionally with a fraction of a second.
std::optional<double> parseDate(std::string_view t) {
  t = trimmedText(t);
  // Reads exactly `len` decimal digits at `pos`. It fails on a non-digit or when the text is too
  // short.
  auto number = [&](std::size_t pos, std::size_t len, unsigned& out) {
    if (pos + len > t.size()) return false;
    out = 0;
    for (std::size_t i = pos; i < pos + len; ++i) {
      if (t[i] < '0' || t[i] > '9') return false;
      out = out * 10 + static_cast<unsigned>(t[i] - '0');
    }
    return true;
  };
  unsigned year, month, day, hour, minute, second;
  // The minimum length is 20 because "YYYY-MM-DDTHH:MM:SSZ" has 20 characters. Fixed offsets check
  // each separator.
  if (t.size() < 20 || !number(0, 4, year) || t[4] != '-' || !number(5, 2, month) || t[7] != '-' ||
      !number(8, 2, day) || t[10] != 'T' || !number(11, 2, hour) || t[13] != ':' || !number(14, 2, minute) ||
      t[16] != ':' || !number(17, 2, second) || t.back() != 'Z') {
    return std::nullopt;
  }
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  double fraction = 0;
  // Everything between the seconds and the final 'Z'. For "…:51.5Z" that is ".5", which adds 0.5
  // seconds. For the plain form it is empty.
  std::string_view rest = t.substr(19, t.size() - 20);
  if (!rest.empty()) {
    if (rest[0] != '.' || rest.size() < 2) return std::nullopt;
    double scale = 0.1;
    for (char c : rest.substr(1)) {
      if (c < '0' || c > '9') return std::nullopt;
      fraction += (c - '0') * scale;
      scale /= 10;
    }
  }
  std::int64_t days = daysFromCivil(year, month, day);
  // The date becomes seconds since 1970 as a double. For example, 1970-01-02T00:00:01Z gives
  // 1*86400+1 = 86401.
  return static_cast<double>(days * 86400 + hour * 3600 + minute * 60 + second) + fraction;
}

// Line breaks and blanks inside the element are removed before decoding.
std::optional<NSData> decodeBase64(std::string_view text) {
  std::string clean;
  clean.reserve(text.size());
  for (char c : text) {
    if (!isSpace(c)) clean.push_back(c);
  }
  std::size_t padding = 0;
  while (padding < clean.size() && clean[clean.size() - 1 - padding] == '=') ++padding;
  // Some writers drop the padding; the decoder wants whole groups of four.
  while (clean.size() % 4 != 0) {
    clean.push_back('=');
    ++padding;
  }
  // Empty content, or content that is only blanks, decodes to empty data.
  if (clean.empty()) return NSData();
  // More than two '=' can never be valid. For example, "Q" pads to "Q===" and is refused.
  if (padding > 2) return std::nullopt;
  NSData out(clean.size() / 4 * 3);
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(clean.data()),
                          static_cast<int>(clean.size()));
  // EVP_DecodeBlock returns -1 on bad input. Otherwise it reports 3 bytes for every group of 4,
  // padding included, so the padding is subtracted. For example, "QQ==" reports 3 bytes and keeps
  // 1.
  if (n < 0 || static_cast<std::size_t>(n) < padding) return std::nullopt;
  out.resize(static_cast<std::size_t>(n) - padding);
  return out;
}

// A forward-only cursor over the input. Tag names are views into that text, so the text must
// outlive the Reader. Each parse step consumes input, and a failure anywhere ends the whole parse
// with nullopt.
class Reader {
 public:
  Reader(std::string_view text, int maxDepth) : p_(text.data()), end_(text.data() + text.size()), maxDepth_(maxDepth) {}

  // The root may be wrapped in <plist>…</plist> or appear bare. Either way it is parsed at depth
  // 1.
  std::optional<PlistValue> document() {
    // Drops a leading three-byte marker if one is there, before the prolog is read.
    if (end_ - p_ >= 3 && std::memcmp(p_, "\xEF\xBB\xBF", 3) == 0) p_ += 3;
    Tag tag;
    // Only this first tag lookup lets a document type be skipped.
    if (!nextTag(tag, true)) return std::nullopt;
    std::optional<PlistValue> value;
    if (tag.name == "plist") {
      if (tag.kind != Tag::Open) return std::nullopt;
      Tag inner;
      if (!nextTag(inner, false)) return std::nullopt;
      value = parseValue(inner, 1);
      Tag close;
      if (!value || !nextTag(close, false) || close.kind != Tag::Close || close.name != "plist") return std::nullopt;
    } else {
      value = parseValue(tag, 1);
      if (!value) return std::nullopt;
    }
    // Only comments, processing instructions and blanks may follow.
    if (!skipMisc(false) || p_ != end_) return std::nullopt;
    return value;
  }

 private:
  // One start, end or self-closed tag. Attributes are skipped and not stored.
  struct Tag {
    enum Kind { Open, Close, Empty } kind = Open;
    std::string_view name;
  };

  // The current read position. It only moves forward and never passes end_.
  const char* p_;
  const char* end_;
  // The root counts as depth 1. With maxDepth 2, a dict may hold scalars, but any value nested one
  // level deeper than that is refused.
  int maxDepth_;

  bool startsWith(const char* s) const {
    std::size_t n = std::strlen(s);
    return static_cast<std::size_t>(end_ - p_) >= n && std::memcmp(p_, s, n) == 0;
  }

  bool skipPast(const char* terminator) {
    std::size_t n = std::strlen(terminator);
    std::string_view rest(p_, static_cast<std::size_t>(end_ - p_));
    std::size_t at = rest.find(std::string_view(terminator, n));
    if (at == std::string_view::npos) return false;
    p_ += at + n;
    return true;
  }

  // The document type, with an internal subset if any; what it declares is not used.
  bool skipDoctype() {
    // Quotes hide brackets and '>'. The first '>' that is outside quotes and outside the internal
    // subset ends the declaration.
    char quote = 0;
    int brackets = 0;
    for (; p_ < end_; ++p_) {
      char c = *p_;
      if (quote) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '[') {
        ++brackets;
      } else if (c == ']') {
        --brackets;
      } else if (c == '>' && brackets <= 0) {
        ++p_;
        return true;
      }
    }
    return false;
  }

  // Blanks, comments and processing instructions (and the document type in the prolog).
  bool skipMisc(bool prolog) {
    for (;;) {
      while (p_ < end_ && isSpace(*p_)) ++p_;
      if (startsWith("<!--")) {
        p_ += 4;
        if (!skipPast("-->")) return false;
      } else if (startsWith("<?")) {
        p_ += 2;
        if (!skipPast("?>")) return false;
      } else if (prolog && startsWith("<!DOCTYPE")) {
        p_ += 9;
        if (!skipDoctype()) return false;
      } else {
        return true;
      }
    }
  }

  bool nextTag(Tag& tag, bool prolog) {
    // Before the tag, this skips blanks, comments and processing instructions. The next character
    // must be '<'; stray text between tags fails here.
    if (!skipMisc(prolog) || p_ >= end_ || *p_ != '<') return false;
    ++p_;
    tag.kind = Tag::Open;
    if (p_ < end_ && *p_ == '/') {
      tag.kind = Tag::Close;
      ++p_;
    }
    const char* nameStart = p_;
    while (p_ < end_ && !isSpace(*p_) && *p_ != '>' && *p_ != '/') ++p_;
    tag.name = std::string_view(nameStart, static_cast<std::size_t>(p_ - nameStart));
    if (tag.name.empty()) return false;
    // Attributes are skipped (quoted values may hold '>').
    char quote = 0;
    for (; p_ < end_; ++p_) {
      char c = *p_;
      if (quote) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '>') {
        // The '/' must come right before '>' and after the name, as in "<a/>". A close tag written
        // that way is refused.
        bool empty = p_[-1] == '/' && p_ - 1 >= nameStart + tag.name.size();
        ++p_;
        if (empty) {
          if (tag.kind == Tag::Close) return false;
          tag.kind = Tag::Empty;
        }
        return true;
      }
    }
    return false;
  }

  // The character data of an element up to its end tag, entities and CDATA resolved.
  bool readText(std::string_view name, std::string& out) {
    // Appends to `out` without clearing it. Any element other than the matching end tag fails, so
    // scalars cannot hold child elements.
    for (;;) {
      const char* start = p_;
      while (p_ < end_ && *p_ != '<' && *p_ != '&') ++p_;
      out.append(start, static_cast<std::size_t>(p_ - start));
      if (p_ >= end_) return false;
      if (*p_ == '&') {
        if (!readReference(out)) return false;
        continue;
      }
      if (startsWith("<![CDATA[")) {
        p_ += 9;
        const char* cdata = p_;
        if (!skipPast("]]>")) return false;
        // CDATA content is copied as is, without the closing "]]>" and without resolving
        // references.
        out.append(cdata, static_cast<std::size_t>(p_ - 3 - cdata));
        continue;
      }
      if (startsWith("<!--")) {
        p_ += 4;
        if (!skipPast("-->")) return false;
        continue;
      }
      // Called only when the next character is '<'. Anything that is not CDATA or a comment must
      // be the end tag named `name`.
      Tag close;
      return nextTag(close, false) && close.kind == Tag::Close && close.name == name;
    }
  }

  bool readReference(std::string& out) {
    // The ';' must appear within 12 bytes of the '&'. Otherwise the reference is refused.
    const char* semi = static_cast<const char*>(std::memchr(p_, ';', static_cast<std::size_t>(std::min<std::ptrdiff_t>(end_ - p_, 12))));
    if (!semi) return false;
    std::string_view ref(p_ + 1, static_cast<std::size_t>(semi - p_ - 1));
    p_ = semi + 1;
    if (ref == "lt") out += '<';
    else if (ref == "gt") out += '>';
    else if (ref == "amp") out += '&';
    else if (ref == "quot") out += '"';
    else if (ref == "apos") out += '\'';
    else if (ref.size() > 1 && ref[0] == '#') {
      int base = 10;
      ref.remove_prefix(1);
      if (ref[0] == 'x' || ref[0] == 'X') {
        base = 16;
        ref.remove_prefix(1);
      }
      std::uint32_t cp = 0;
      auto [end, ec] = std::from_chars(ref.data(), ref.data() + ref.size(), cp, base);
      if (ref.empty() || ec != std::errc() || end != ref.data() + ref.size()) return false;
      // Code point 0, values above the Unicode range and surrogate halves are refused. For
      // example, "&#x1F600;" appends 4 bytes.
      if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
      appendUtf8(out, cp);
    } else {
      return false;  // no entity declared in a document type is ever expanded
    }
    return true;
  }

  // An empty element such as <string/> yields empty text without reading anything further.
  bool textOf(const Tag& tag, std::string& out) {
    if (tag.kind == Tag::Empty) return true;
    return readText(tag.name, out);
  }

  // The tag must already be consumed. Unknown element names, and values deeper than maxDepth_,
  // give nullopt.
  std::optional<PlistValue> parseValue(const Tag& tag, int depth) {
    if (tag.kind == Tag::Close || depth > maxDepth_) return std::nullopt;
    const std::string_view name = tag.name;
    if (name == "dict") return parseDict(tag, depth);
    if (name == "array") return parseArray(tag, depth);
    // Both <true/> and <true></true> are accepted. Only blanks or comments may sit between the
    // open and close tags.
    if (name == "true" || name == "false") {
      if (tag.kind == Tag::Open) {
        Tag close;
        if (!nextTag(close, false) || close.kind != Tag::Close || close.name != name) return std::nullopt;
      }
      return PlistValue(name == "true");
    }
    std::string text;
    // Every remaining type reads its text first. For example, <integer/> gives empty text, which
    // parseInteger refuses.
    if (!textOf(tag, text)) return std::nullopt;
    if (name == "string") return PlistValue(std::move(text));
    if (name == "integer") {
      auto v = parseInteger(text);
      return v ? std::optional<PlistValue>(PlistValue(*v)) : std::nullopt;
    }
    if (name == "real") {
      auto v = parseReal(text);
      return v ? std::optional<PlistValue>(PlistValue(*v)) : std::nullopt;
    }
    if (name == "date") {
      auto v = parseDate(text);
      return v ? std::optional<PlistValue>(PlistValue(NSDate{*v})) : std::nullopt;
    }
    if (name == "data") {
      auto v = decodeBase64(text);
      return v ? std::optional<PlistValue>(PlistValue(std::move(*v))) : std::nullopt;
    }
    return std::nullopt;
  }

  // Reads key and value pairs until </dict>. Each key must be a <key> element followed by exactly
  // one value.
  std::optional<PlistValue> parseDict(const Tag& tag, int depth) {
    PlistDict out;
    if (tag.kind == Tag::Empty) return PlistValue(std::move(out));
    for (;;) {
      Tag keyTag;
      if (!nextTag(keyTag, false)) return std::nullopt;
      if (keyTag.kind == Tag::Close) {
        if (keyTag.name != "dict") return std::nullopt;
        return PlistValue(std::move(out));
      }
      // The key element's own content is read as text, with the same references and CDATA handling
      // as for strings.
      if (keyTag.name != "key") return std::nullopt;
      std::string key;
      if (!textOf(keyTag, key)) return std::nullopt;
      Tag valueTag;
      if (!nextTag(valueTag, false)) return std::nullopt;
      auto value = parseValue(valueTag, depth + 1);
      if (!value) return std::nullopt;
      // Files written here are sorted, so the usual insertion is at the end in constant time;
      // a repeated key keeps its last value.
      if (out.empty() || out.rbegin()->first < key) {
        out.emplace_hint(out.end(), std::move(key), std::move(*value));
      } else {
        out.insert_or_assign(std::move(key), std::move(*value));
      }
    }
  }

  // Children are kept in document order. Any end tag other than </array> fails.
  std::optional<PlistValue> parseArray(const Tag& tag, int depth) {
    PlistArray out;
    if (tag.kind == Tag::Empty) return PlistValue(std::move(out));
    for (;;) {
      Tag item;
      if (!nextTag(item, false)) return std::nullopt;
      if (item.kind == Tag::Close) {
        if (item.name != "array") return std::nullopt;
        return PlistValue(std::move(out));
      }
      auto value = parseValue(item, depth + 1);
      if (!value) return std::nullopt;
      out.push_back(std::move(*value));
    }
  }
};

// Character data as XML text. A carriage return goes as a reference so readers do not turn it
// into a line feed; other control characters go as references too (libplist and the platform's
// readers take them); NUL, which no XML reader takes, becomes U+FFFD.
void appendEscaped(std::string& out, std::string_view s) {
  // Copies runs of plain bytes in one append each, and splices in a replacement only where one is
  // needed. For example, "a\rb" becomes "a&#13;b". Bytes 0x80 and above pass through unchanged.
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    const char* replacement = nullptr;
    char buf[8];
    switch (c) {
      case '<': replacement = "&lt;"; break;
      case '>': replacement = "&gt;"; break;
      case '&': replacement = "&amp;"; break;
      case 0: replacement = "\xEF\xBF\xBD"; break;
      default:
        if (c < 0x20 && c != '\t' && c != '\n') {
          // The longest output here, "&#31;", fits in 8 bytes along with the terminator.
          std::snprintf(buf, sizeof buf, "&#%u;", c);
          replacement = buf;
        }
    }
    if (!replacement) continue;
    out.append(s.data() + start, i - start);
    out += replacement;
    start = i + 1;
  }
  out.append(s.data() + start, s.size() - start);
}

void appendDate(std::string& out, double since1970) {
  // NaN becomes the epoch, and fractions of a second are dropped by flooring.
  double whole = std::isnan(since1970) ? 0.0 : std::floor(since1970);
  // Four-digit years only: 0001-01-01 to 9999-12-31.
  const double lowest = -62135596800.0, highest = 253402300799.0;
  if (whole < lowest) whole = lowest;
  if (whole > highest) whole = highest;
  auto secs = static_cast<std::int64_t>(whole);
  // Floor division, so times before 1970 still get a remainder from 0 to 86399. For example,
  // secs=-1 gives days=-1 and rem=86399, which prints 1969-12-31T23:59:59Z.
  std::int64_t days = secs >= 0 ? secs / 86400 : -((-secs + 86399) / 86400);
  std::int64_t rem = secs - days * 86400;
  std::int64_t y;
  unsigned m, d;
  civilFromDays(days, y, m, d);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(y), m, d,
                static_cast<int>(rem / 3600), static_cast<int>(rem / 60 % 60), static_cast<int>(rem % 60));
  out += buf;
}

void appendBase64(std::string& out, const NSData& data) { out += base64Encode(data); }

void appendIndent(std::string& out, int depth) { out.append(static_cast<std::size_t>(depth), '\t'); }

// Declared early because appendEntry and the container cases call it recursively.
void appendValue(std::string& out, const PlistValue& value, int depth);

// The caller's `depth` is the dict's own level. The key and its value go one tab deeper.
void appendEntry(std::string& out, const std::string& key, const PlistValue& value, int depth) {
  appendIndent(out, depth + 1);
  out += "<key>";
  appendEscaped(out, key);
  out += "</key>\n";
  appendIndent(out, depth + 1);
  appendValue(out, value, depth + 1);
}

// The caller writes the indent before the value, and the value writes its own trailing newline.
// Containers indent their children at depth+1 and their end tag at `depth`.
void appendValue(std::string& out, const PlistValue& value, int depth) {
  struct Visitor {
    std::string& out;
    int depth;
    // A value with no content is written as an empty string.
    void operator()(std::monostate) const { out += "<string></string>\n"; }
    void operator()(bool b) const { out += b ? "<true/>\n" : "<false/>\n"; }
    void operator()(std::int64_t i) const {
      char buf[32];
      auto [end, ec] = std::to_chars(buf, buf + sizeof buf, i);
      out += "<integer>";
      out.append(buf, end);
      out += "</integer>\n";
    }
    void operator()(double d) const {
      out += "<real>";
      if (std::isnan(d)) {
        out += "nan";
      } else if (std::isinf(d)) {
        // These spellings read back through parseReal.
        out += d > 0 ? "+infinity" : "-infinity";
      } else {
        char buf[40];
        auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);  // shortest that reads back equal
        out.append(buf, end);
      }
      out += "</real>\n";
    }
    void operator()(const std::string& s) const {
      out += "<string>";
      appendEscaped(out, s);
      out += "</string>\n";
    }
    void operator()(const NSDate& d) const {
      out += "<date>";
      appendDate(out, d.timeIntervalSince1970);
      out += "</date>\n";
    }
    void operator()(const NSData& d) const {
      out += "<data>";
      appendBase64(out, d);
      out += "</data>\n";
    }
    void operator()(const PlistArray& a) const {
      if (a.empty()) {
        out += "<array/>\n";
        return;
      }
      out += "<array>\n";
      for (const auto& item : a) {
        appendIndent(out, depth + 1);
        appendValue(out, item, depth + 1);
      }
      appendIndent(out, depth);
      out += "</array>\n";
    }
    void operator()(const PlistDict& dict) const {
      if (dict.empty()) {
        out += "<dict/>\n";
        return;
      }
      out += "<dict>\n";
      for (const auto& [key, item] : dict) appendEntry(out, key, item, depth);
      appendIndent(out, depth);
      out += "</dict>\n";
    }
  };
  // Dispatches on whichever alternative the value's storage holds.
  std::visit(Visitor{out, depth}, value.storage());
}

// The XML prolog, the document type and the opening plist tag, shared by both writers.
constexpr const char* kDocumentStart =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n";

}  // namespace

// Each call builds its own Reader, so concurrent calls share nothing.
std::optional<PlistValue> PlistParseXML(std::string_view text, int maxDepth) {
  return Reader(text, maxDepth).document();
}

void PlistAppendXML(const PlistValue& value, std::string& out) {
  out += kDocumentStart;
  appendValue(out, value, 0);
  out += "</plist>\n";
}

// Writes the same output as PlistAppendXML for a dictionary, but takes the entries through
// pointers and in the vector's order. The reader accepts any order, but appends in constant time
// when the keys ascend.
void PlistAppendXMLDictionary(const std::vector<std::pair<const std::string*, const PlistValue*>>& sorted,
                              std::string& out) {
  out += kDocumentStart;
  if (sorted.empty()) {
    out += "<dict/>\n";
  } else {
    out += "<dict>\n";
    // Each pointer is dereferenced without a check, so neither may be null.
    for (const auto& [key, value] : sorted) appendEntry(out, *key, *value, 0);
    out += "</dict>\n";
  }
  out += "</plist>\n";
}
