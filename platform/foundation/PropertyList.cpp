/*
 * Turns property-list bytes into PlistValue trees, writes values back as XML, and gives the loose
 * bool, integer and double readings of a value. PlistFromData hands text to the XML parser; data
 * starting with "bplist" is first checked by binaryShapeWithinLimit, which walks the binary object
 * graph itself and refuses cycles, deep nesting and oversized expansion before libplist builds its
 * tree. fromNode then copies that tree into PlistValue, and any node it cannot map fails the whole
 * parse. The libplist tree is owned by a PlistHandle and freed when parsing returns.
 */
#include "foundation/PropertyList.h"

#include "foundation/PropertyListXML.h"

#include <plist/plist.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

namespace {

// Property lists count dates from 2001-01-01 00:00:00 UTC; NSDate counts from 1970.
constexpr double kSeconds1970To2001 = 978307200.0;
// Deeper nesting than any settings file has; refusing it keeps conversion off the stack's edge.
constexpr int kMaxDepth = 256;

// Deleter that lets a unique_ptr free the libplist root on every return path of PlistFromData,
// including when fromNode fails.
struct PlistFree {
  void operator()(plist_t p) const {
    if (p) plist_free(p);
  }
};
using PlistHandle = std::unique_ptr<void, PlistFree>;

// Skips leading whitespace only, casting to unsigned char so isspace never sees a negative value;
// trailing text is left for the callers' parsers to stop at.
std::string_view trimLeft(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  return s.substr(i);
}

// Depth is 0 at the root; a node nested deeper than kMaxDepth or of an unmapped type yields
// nullopt, and that failure propagates so no partial tree is returned.
std::optional<PlistValue> fromNode(plist_t node, int depth) {
  if (!node || depth > kMaxDepth) return std::nullopt;
  switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
      uint8_t b = 0;
      plist_get_bool_val(node, &b);
      return PlistValue(b != 0);
    }
    case PLIST_UINT: {
      uint64_t u = 0;
      plist_get_uint_val(node, &u);
      // Negative integers are kept as their two's complement.
      return PlistValue(static_cast<std::int64_t>(u));
    }
    // A UID becomes a plain integer, so after conversion it cannot be told apart from one.
    case PLIST_UID: {
      uint64_t u = 0;
      plist_get_uid_val(node, &u);
      return PlistValue(static_cast<std::int64_t>(u));
    }
    case PLIST_REAL: {
      double d = 0;
      plist_get_real_val(node, &d);
      return PlistValue(d);
    }
    case PLIST_STRING: {
      // By pointer and length: a binary list may hold a string with a NUL inside, which
      // plist_get_string_val refuses with an assertion.
      uint64_t length = 0;
      const char* s = plist_get_string_ptr(node, &length);
      return PlistValue(s ? std::string(s, length) : std::string());
    }
    // plist_get_key_val hands back an allocated copy, freed here once it has been copied into the
    // string.
    case PLIST_KEY: {
      char* s = nullptr;
      plist_get_key_val(node, &s);
      std::string out = s ? s : "";
      free(s);
      return PlistValue(std::move(out));
    }
    case PLIST_DATE: {
      int32_t sec = 0, usec = 0;
      plist_get_date_val(node, &sec, &usec);
      // Seconds since 2001 shifted to the 1970 count, e.g. sec 0 and usec 500000 give 978307200.5.
      return PlistValue(NSDate{kSeconds1970To2001 + sec + usec / 1e6});
    }
    case PLIST_DATA: {
      uint64_t length = 0;
      const char* bytes = plist_get_data_ptr(node, &length);
      const auto* p = reinterpret_cast<const std::uint8_t*>(bytes);
      return PlistValue(bytes ? NSData(p, p + length) : NSData());
    }
    case PLIST_ARRAY: {
      PlistArray out;
      uint32_t n = plist_array_get_size(node);
      out.reserve(n);
      for (uint32_t i = 0; i < n; ++i) {
        auto item = fromNode(plist_array_get_item(node, i), depth + 1);
        if (!item) return std::nullopt;
        out.push_back(std::move(*item));
      }
      return PlistValue(std::move(out));
    }
    case PLIST_DICT: {
      PlistDict out;
      plist_dict_iter it = nullptr;
      plist_dict_new_iter(node, &it);
      // Without an iterator the dictionary reads as empty.
      if (!it) return PlistValue(std::move(out));
      for (;;) {
        char* key = nullptr;
        plist_t item = nullptr;
        plist_dict_next_item(node, it, &key, &item);
        // The end is signalled by a null item, but a key may still have been allocated, so it is
        // freed before leaving.
        if (!item) {
          free(key);
          break;
        }
        auto value = fromNode(item, depth + 1);
        if (!value) {
          free(key);
          free(it);
          return std::nullopt;
        }
        // A repeated key keeps the later value; a null key is stored as the empty string.
        out.insert_or_assign(key ? std::string(key) : std::string(), std::move(*value));
        free(key);
      }
      free(it);
      return PlistValue(std::move(out));
    }
    default:
      return std::nullopt;
  }
}

// libplist builds and frees its trees recursively, and a binary list may refer to one object
// many times, which it copies. So before handing a binary list over we make sure the nesting
// stays shallow and the expanded tree stays small; hostile files are refused instead of crashing.
constexpr std::uint64_t kMaxExpandedNodes = 1u << 20;

// Reads width bytes most significant first, e.g. {0x01, 0x02} with width 2 gives 258.
std::uint64_t readBigEndian(const std::uint8_t* p, size_t width) {
  std::uint64_t v = 0;
  for (size_t i = 0; i < width; ++i) v = (v << 8) | p[i];
  return v;
}

// Reads the 32-byte trailer at the end: bytes 6 and 7 give the widths of offsets and references,
// then three 8-byte fields give the object count, the top object and the offset table's position.
// Data too short for a trailer passes, since libplist refuses it anyway.
bool binaryShapeWithinLimit(const NSData& data) {
  const size_t n = data.size();
  if (n < 8 + 32) return true;  // too short to be one; libplist refuses it
  const std::uint8_t* trailer = data.data() + n - 32;
  const size_t offsetSize = trailer[6], refSize = trailer[7];
  const std::uint64_t count = readBigEndian(trailer + 8, 8);
  const std::uint64_t top = readBigEndian(trailer + 16, 8);
  const std::uint64_t table = readBigEndian(trailer + 24, 8);
  if (offsetSize < 1 || offsetSize > 8 || refSize < 1 || refSize > 8) return false;
  if (count == 0 || count > n || top >= count || table >= n - 32) return false;
  // The offset table must hold count entries before the trailer, which keeps every offsetOf read
  // in bounds; e.g. n 100, table 50, offsetSize 2 leaves room for 9, so a count of 10 is refused.
  if ((n - 32 - table) / offsetSize < count) return false;

  auto offsetOf = [&](std::uint64_t obj) { return readBigEndian(data.data() + table + obj * offsetSize, offsetSize); };
  // The references an array, set or dictionary object holds; false when malformed.
  auto childrenOf = [&](std::uint64_t obj, std::vector<std::uint64_t>& out) -> bool {
    out.clear();
    std::uint64_t off = offsetOf(obj);
    if (off >= n - 32) return false;
    std::uint8_t marker = data[off];
    std::uint8_t kind = marker >> 4;
    // Only the three container kinds named above hold references; any other marker is a leaf.
    if (kind != 0xA && kind != 0xC && kind != 0xD) return true;
    std::uint64_t items = marker & 0x0F;
    std::uint64_t pos = off + 1;
    // A low nibble of 0x0F means the count follows as a separate integer whose low nibble is the
    // log2 of its width, e.g. 0x11 gives a 2-byte count.
    if (items == 0x0F) {
      if (pos >= n - 32 || (data[pos] >> 4) != 0x1) return false;
      size_t width = size_t(1) << (data[pos] & 0x0F);
      if (width > 8 || pos + 1 + width > n - 32) return false;
      items = readBigEndian(data.data() + pos + 1, width);
      pos += 1 + width;
    }
    // A dictionary lists its key references and then its value references, hence twice the items.
    std::uint64_t refs = kind == 0xD ? items * 2 : items;
    // Comparing by division keeps the bound from overflowing while ensuring every reference lies
    // before the trailer.
    if (items > n || refs > (n - 32 - pos) / refSize) return false;
    for (std::uint64_t r = 0; r < refs; ++r) {
      std::uint64_t ref = readBigEndian(data.data() + pos + r * refSize, refSize);
      if (ref >= count) return false;
      out.push_back(ref);
    }
    return true;
  };

  // Depth and expanded size of every object, by an explicit-stack walk; a cycle is refused.
  std::vector<std::uint8_t> state(count, 0);  // 0 new, 1 on the walk, 2 done
  std::vector<std::uint32_t> depth(count, 0);
  std::vector<std::uint64_t> size(count, 0);
  struct Frame {
    std::uint64_t obj;
    std::vector<std::uint64_t> children;
    size_t next = 0;
  };
  // An explicit stack instead of recursion, so hostile nesting cannot exhaust the call stack here.
  std::vector<Frame> walk;
  walk.push_back({top, {}, 0});
  if (!childrenOf(top, walk.back().children)) return false;
  state[top] = 1;
  while (!walk.empty()) {
    Frame& f = walk.back();
    if (f.next < f.children.size()) {
      std::uint64_t child = f.children[f.next++];
      // A child still on the walk is an ancestor of itself: a cycle.
      if (state[child] == 1) return false;
      // A finished shared object is not walked again, yet its size is added for every reference,
      // matching libplist's copying of it.
      if (state[child] == 0) {
        // The walk never grows beyond kMaxDepth frames, so depth is bounded before it is computed.
        if (walk.size() >= static_cast<size_t>(kMaxDepth)) return false;
        Frame next{child, {}, 0};
        if (!childrenOf(child, next.children)) return false;
        state[child] = 1;
        walk.push_back(std::move(next));
      }
      continue;
    }
    // Post-order: a leaf has depth 1 and size 1; a dictionary with one key and one value that are
    // leaves gets depth 2 and size 3.
    std::uint32_t d = 1;
    std::uint64_t total = 1;
    for (std::uint64_t c : f.children) {
      d = std::max(d, depth[c] + 1);
      total += size[c];
      // Checking after each addition keeps the running total far from overflow.
      if (total > kMaxExpandedNodes) return false;
    }
    depth[f.obj] = d;
    size[f.obj] = total;
    state[f.obj] = 2;
    walk.pop_back();
  }
  return depth[top] <= static_cast<std::uint32_t>(kMaxDepth);
}

}  // namespace

bool PlistValue::boolValue() const {
  if (auto b = get<bool>()) return *b;
  if (auto i = get<std::int64_t>()) return *i != 0;
  if (auto d = get<double>()) return *d != 0.0;
  // E.g. " +007" drops the sign and zeros and reads true from '7'; "0", "-0" and "no" read false;
  // null, data, dates and collections read false.
  if (auto s = get<std::string>()) {
    // "YES", "true", "y", "T" and numbers other than zero read as true.
    std::string_view t = trimLeft(*s);
    if (!t.empty() && (t[0] == '+' || t[0] == '-')) t.remove_prefix(1);
    while (!t.empty() && t[0] == '0') t.remove_prefix(1);
    if (t.empty()) return false;
    char c = t[0];
    return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
  }
  return false;
}

std::int64_t PlistValue::integerValue() const {
  if (auto b = get<bool>()) return *b ? 1 : 0;
  if (auto i = get<std::int64_t>()) return *i;
  // Doubles are truncated toward zero; at or beyond ±2^63 the cast would overflow, so they clamp,
  // e.g. 1e19 gives INT64_MAX, and NaN gives 0.
  if (auto d = get<double>()) {
    if (std::isnan(*d)) return 0;
    if (*d >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
    if (*d <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(*d);
  }
  if (auto s = get<std::string>()) {
    std::string_view t = trimLeft(*s);
    // from_chars accepts no leading '+', hence the strip; it parses a prefix, so "12abc" gives 12
    // while "abc" gives 0, and out-of-range text clamps by its sign.
    if (!t.empty() && t[0] == '+') t.remove_prefix(1);
    std::int64_t out = 0;
    auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
    if (ec == std::errc::result_out_of_range) {
      return (!t.empty() && t[0] == '-') ? std::numeric_limits<std::int64_t>::min()
                                         : std::numeric_limits<std::int64_t>::max();
    }
    return ec == std::errc() ? out : 0;
  }
  return 0;
}

double PlistValue::doubleValue() const {
  if (auto b = get<bool>()) return *b ? 1.0 : 0.0;
  if (auto i = get<std::int64_t>()) return static_cast<double>(*i);
  if (auto d = get<double>()) return *d;
  if (auto s = get<std::string>()) {
    std::string_view t = trimLeft(*s);
    // Same handling as integerValue: '+' stripped, a numeric prefix parsed, anything unparsable
    // 0.0.
    if (!t.empty() && t[0] == '+') t.remove_prefix(1);
    double out = 0;
    auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
    return ec == std::errc() ? out : 0.0;
  }
  return 0.0;
}

std::optional<PlistValue> PlistFromData(const NSData& data) {
  // plist_from_bin takes a 32-bit length, so larger data is refused before any parsing.
  if (data.empty() || data.size() > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  static const char kBinaryMagic[] = "bplist00";
  bool binary = data.size() >= 6 && std::memcmp(data.data(), kBinaryMagic, 6) == 0;
  if (!binary) {
    // The XML parser gets the same depth limit as binary lists.
    return PlistParseXML(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()), kMaxDepth);
  }
  if (!binaryShapeWithinLimit(data)) return std::nullopt;
  plist_t root = nullptr;
  plist_from_bin(reinterpret_cast<const char*>(data.data()), static_cast<uint32_t>(data.size()), &root);
  PlistHandle handle(root);
  // libplist leaves root null when the bytes do not parse.
  if (!root) return std::nullopt;
  return fromNode(root, 0);
}

// nullopt both when the file cannot be read and when it is not a property list.
std::optional<PlistValue> PlistFromFile(const std::string& path) {
  auto data = NSDataWithContentsOfFile(path);
  if (!data) return std::nullopt;
  return PlistFromData(*data);
}

std::string PlistToXML(const PlistValue& value) {
  std::string out;
  PlistAppendXML(value, out);
  return out;
}
