/*
 * Parses the platform's strings-table text and answers single lookups from table files.
 * NSParseStringsTable first turns the bytes into UTF-8 with decodeText, rejects text that holds a
 * NUL, then hands it to Parser, which walks it once with a position and a line counter. A broken
 * entry is logged and skipped, and parsing goes on after it. NSStringsTableLookup goes through
 * tableAt, which keeps parsed tables in a process-wide cache shared by all threads behind one
 * mutex. A cached table is reused while the file's size and modification time are unchanged.
 */
#include "foundation/StringsTable.h"

#include <sys/stat.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>
#include <unordered_map>
#include <vector>

#include "foundation/NSLog.h"

namespace {

// The text as UTF-8, from UTF-8 (optionally with a byte-order mark) or UTF-16 with one.
std::optional<std::string> decodeText(std::string_view bytes, const std::string& name) {
  auto starts = [&](std::string_view bom) { return bytes.substr(0, bom.size()) == bom; };
  // A leading FF FE is little-endian and FE FF is big-endian. For example, FF FE 41 00 gives the
  // single unit 0x0041, which becomes "A".
  if (starts("\xFF\xFE") || starts("\xFE\xFF")) {
    const bool little = bytes[0] == '\xFF';
    bytes.remove_prefix(2);
    if (bytes.size() % 2 != 0) {
      NSLog("Strings table %s: odd number of bytes for UTF-16 text", name.c_str());
      return std::nullopt;
    }
    std::vector<UChar> units(bytes.size() / 2);
    for (std::size_t i = 0; i < units.size(); ++i) {
      auto lo = static_cast<unsigned char>(bytes[2 * i + (little ? 0 : 1)]);
      auto hi = static_cast<unsigned char>(bytes[2 * i + (little ? 1 : 0)]);
      units[i] = static_cast<UChar>(lo | (hi << 8));
    }
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = 0;
    // This first call only measures. With no buffer, ICU reports U_BUFFER_OVERFLOW_ERROR and the
    // UTF-8 length needed, so that status is not a failure here.
    u_strToUTF8(nullptr, 0, &length, units.data(), static_cast<int32_t>(units.size()), &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) {
      NSLog("Strings table %s: the UTF-16 text is damaged", name.c_str());
      return std::nullopt;
    }
    std::string out(static_cast<std::size_t>(length), '\0');
    status = U_ZERO_ERROR;
    u_strToUTF8(out.data(), length, nullptr, units.data(), static_cast<int32_t>(units.size()), &status);
    if (U_FAILURE(status)) {
      NSLog("Strings table %s: the UTF-16 text is damaged", name.c_str());
      return std::nullopt;
    }
    return out;
  }
  if (starts("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  UErrorCode status = U_ZERO_ERROR;
  int32_t units = 0;
  // The UTF-8 path only checks that ICU accepts the bytes. The bytes are answered as they are,
  // without the byte-order mark.
  u_strFromUTF8(nullptr, 0, &units, bytes.data(), static_cast<int32_t>(bytes.size()), &status);
  if (U_FAILURE(status) && status != U_BUFFER_OVERFLOW_ERROR) {
    NSLog("Strings table %s: the text is neither UTF-8 nor UTF-16 with a byte-order mark", name.c_str());
    return std::nullopt;
  }
  return std::string(bytes);
}

// Writes one to four bytes, for example U+00E9 as C3 A9. The caller must pass a code point that is
// not a surrogate; quoted() sees to that.
void appendUTF8(std::string& out, char32_t c) {
  char buf[U8_MAX_LENGTH];
  int32_t length = 0;
  U8_APPEND_UNSAFE(buf, length, static_cast<UChar32>(c));
  out.append(buf, static_cast<std::size_t>(length));
}

struct ParseError {
  std::string message;
};

class Parser {
 public:
  Parser(const std::string& text, const std::string& name) : s_(text), name_(name) {}

  NSStringsTable parse() {
    NSStringsTable table;
    // Each turn reads one entry: a key, an optional "=" and value, then ";". Every s_[pos_] read
    // here follows a skipBlank that answered true, so pos_ is in range.
    while (skipBlank()) {
      std::size_t entryLine = line_;
      try {
        std::string key = token();
        skipBlankOrFail();
        // A key-only entry such as "Key"; maps the key to itself.
        std::string value = key;
        if (s_[pos_] == '=') {
          ++pos_;
          skipBlankOrFail();
          value = token();
          skipBlankOrFail();
        }
        if (s_[pos_] != ';') throw ParseError{"expected \";\" after the entry"};
        ++pos_;
        // On a duplicate key, the later entry replaces the earlier one.
        table[std::move(key)] = std::move(value);
      } catch (const ParseError& e) {
        NSLog("Strings table %s: line %zu: %s; entry skipped", name_.c_str(), entryLine, e.message.c_str());
        // The parser is left either at a later line's opening quote or at the point where recover
        // stopped. In both cases the next skipBlank resumes from there.
        if (!startsEntryOnLaterLine(entryLine)) recover();
      }
    }
    return table;
  }

 private:
  // Skips blanks and comments; answers whether text remains.
  bool skipBlank() {
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c == '\n') {
        ++line_;
        ++pos_;
      } else if (c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v') {
        ++pos_;
      } else if (s_.compare(pos_, 2, "//") == 0) {
        while (pos_ < s_.size() && s_[pos_] != '\n') ++pos_;
      } else if (s_.compare(pos_, 2, "/*") == 0) {
        // An unterminated block comment runs to the end of the text. Newlines inside a block
        // comment are still counted, so later log lines keep the right line number.
        std::size_t end = s_.find("*/", pos_ + 2);
        std::size_t stop = end == std::string::npos ? s_.size() : end + 2;
        for (std::size_t i = pos_; i < stop; ++i) line_ += s_[i] == '\n';
        pos_ = stop;
      } else {
        return true;
      }
    }
    return false;
  }

  void skipBlankOrFail() {
    if (!skipBlank()) throw ParseError{"the file ends inside an entry"};
  }

  // Whether the parser stopped at a quote that opens a line after the broken entry's: a
  // missing ";" then costs only the entry that lacks it.
  bool startsEntryOnLaterLine(std::size_t entryLine) const {
    // Example: `"a" = "b"` with no ";" and `"c" = "d";` on the next line. The ";" check fails at
    // the quote of "c", which opens a later line, so only "a" is lost. Calling recover instead
    // would skip to the ";" after "d" and lose both entries.
    if (line_ <= entryLine || pos_ >= s_.size() || s_[pos_] != '"') return false;
    for (std::size_t p = pos_; p > 0; --p) {
      char c = s_[p - 1];
      if (c == '\n') return true;
      if (c != ' ' && c != '\t') return false;
    }
    return true;
  }

  // After a broken entry: go on after the next ";" (or at the next line that starts an entry
  // with a quote, so one missing ";" costs one entry, not two).
  void recover() {
    while (pos_ < s_.size()) {
      char c = s_[pos_++];
      if (c == ';') return;
      if (c == '\n') {
        ++line_;
        // pos_ is already past the newline. If the next line starts with a quote after spaces and
        // tabs, recovery stops at the start of that line.
        std::size_t p = pos_;
        while (p < s_.size() && (s_[p] == ' ' || s_[p] == '\t')) ++p;
        if (p < s_.size() && s_[p] == '"') return;
      }
    }
  }

  static bool isUnquoted(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '_' || c == '$' || c == '+' || c == '/' || c == ':' || c == '.' || c == '-';
  }

  std::string token() {
    if (s_[pos_] == '"') return quoted();
    std::size_t start = pos_;
    while (pos_ < s_.size() && isUnquoted(s_[pos_])) ++pos_;
    // Only reached when the character is neither a quote nor unquoted. For example, a key position
    // holding "=" logs "unexpected character '='".
    if (pos_ == start) throw ParseError{std::string("unexpected character '") + s_[pos_] + "'"};
    return s_.substr(start, pos_ - start);
  }

  int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  char32_t unicodeEscape() {
    char32_t unit = 0;
    // Exactly four hex digits are needed. For example, \U00e9 gives 0xE9; a fifth digit stays in
    // the text as an ordinary character.
    for (int i = 0; i < 4; ++i) {
      int d = pos_ < s_.size() ? hexDigit(s_[pos_]) : -1;
      if (d < 0) throw ParseError{"\\U needs four hex digits"};
      unit = unit * 16 + static_cast<char32_t>(d);
      ++pos_;
    }
    return unit;
  }

  std::string quoted() {
    ++pos_;  // opening quote
    std::string out;
    // Holds a high surrogate (D800 to DBFF) until the \U escape that must follow it. Any other
    // character in between is an error.
    char32_t pendingHigh = 0;
    while (true) {
      if (pos_ >= s_.size()) throw ParseError{"unterminated text"};
      char c = s_[pos_++];
      if (c == '"') break;
      if (c == '\n') ++line_;
      if (c != '\\') {
        if (pendingHigh) throw ParseError{"a lone UTF-16 surrogate in \\U escapes"};
        out += c;
        continue;
      }
      if (pos_ >= s_.size()) throw ParseError{"unterminated text"};
      char e = s_[pos_++];
      if (e == 'U' || e == 'u') {
        char32_t unit = unicodeEscape();
        if (unit >= 0xD800 && unit < 0xDC00) {
          if (pendingHigh) throw ParseError{"a lone UTF-16 surrogate in \\U escapes"};
          pendingHigh = unit;
          continue;
        }
        if (unit >= 0xDC00 && unit < 0xE000) {
          if (!pendingHigh) throw ParseError{"a lone UTF-16 surrogate in \\U escapes"};
          // For example, \UD83D\UDE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
          appendUTF8(out, 0x10000 + ((pendingHigh - 0xD800) << 10) + (unit - 0xDC00));
          pendingHigh = 0;
          continue;
        }
        if (pendingHigh) throw ParseError{"a lone UTF-16 surrogate in \\U escapes"};
        if (unit == 0) throw ParseError{"\\U0000 is not allowed"};
        appendUTF8(out, unit);
        continue;
      }
      if (pendingHigh) throw ParseError{"a lone UTF-16 surrogate in \\U escapes"};
      if (e >= '0' && e <= '7') {
        int value = e - '0';
        // Takes up to three octal digits in all. The value is a code point, not a byte: \101 gives
        // "A", and \351 gives U+00E9, written as C3 A9.
        for (int i = 0; i < 2 && pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '7'; ++i) value = value * 8 + (s_[pos_++] - '0');
        if (value == 0) throw ParseError{"\\0 is not allowed"};
        appendUTF8(out, static_cast<char32_t>(value));
        continue;
      }
      switch (e) {
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case 'a': out += '\a'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'v': out += '\v'; break;
        case '"': case '\\': case '\'': out += e; break;
        // A backslash before a newline keeps the newline and counts the line.
        case '\n': ++line_; out += '\n'; break;
        default: throw ParseError{std::string("unknown escape \\") + e};
      }
    }
    if (pendingHigh) throw ParseError{"a lone UTF-16 surrogate in \\U escapes"};
    return out;
  }

  const std::string& s_;
  const std::string& name_;
  std::size_t pos_ = 0;
  std::size_t line_ = 1;
};

// size -1 and a zero time mark an entry that holds no table yet.
struct CacheEntry {
  off_t size = -1;
  struct timespec mtime {};
  std::shared_ptr<const NSStringsTable> table;
};

struct Cache {
  std::mutex mutex;
  std::unordered_map<std::string, CacheEntry> entries;
};

Cache& cache() {
  // Allocated and never destroyed, so the cache stays usable for as long as the process runs.
  static Cache* c = new Cache;
  return *c;
}

std::shared_ptr<const NSStringsTable> tableAt(const std::string& path) {
  struct stat st {};
  // A missing path, or a path that is not a regular file, gives no table and touches nothing in
  // the cache.
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  {
    std::lock_guard<std::mutex> lock(cache().mutex);
    auto it = cache().entries.find(path);
    // The cached table is reused only when the file's size and its modification time (seconds and
    // nanoseconds) all match.
    if (it != cache().entries.end() && it->second.size == st.st_size &&
        it->second.mtime.tv_sec == st.st_mtim.tv_sec && it->second.mtime.tv_nsec == st.st_mtim.tv_nsec) {
      return it->second.table;
    }
  }
  // Reading and parsing happen outside the lock. Two threads that miss at once may both parse the
  // file, and the last one to store its table wins.
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto parsed = NSParseStringsTable(bytes, path);
  // Bytes that do not decode are cached as an empty table, so an unchanged file is not parsed
  // again.
  auto table = std::make_shared<const NSStringsTable>(parsed ? std::move(*parsed) : NSStringsTable{});
  std::lock_guard<std::mutex> lock(cache().mutex);
  cache().entries[path] = CacheEntry{st.st_size, st.st_mtim, table};
  return table;
}

}  // namespace

std::optional<NSStringsTable> NSParseStringsTable(std::string_view bytes, const std::string& name) {
  auto text = decodeText(bytes, name);
  if (!text) return std::nullopt;
  // A NUL anywhere, for example from \0 written raw, rejects the whole table rather than one
  // entry.
  if (text->find('\0') != std::string::npos) {
    NSLog("Strings table %s: the text holds a NUL character", name.c_str());
    return std::nullopt;
  }
  return Parser(*text, name).parse();
}

std::optional<std::string> NSStringsTableLookup(const std::string& path, const std::string& key) {
  auto table = tableAt(path);
  if (!table) return std::nullopt;
  auto it = table->find(key);
  // An undecodable file gives an empty table, so every key answers nullopt here as well.
  if (it == table->end()) return std::nullopt;
  return it->second;
}
