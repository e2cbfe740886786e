/*
 * Scans markup once, counting start tags and measuring each tag's name length, attribute count and
 * attribute name lengths without building anything. Comments and CDATA sections are jumped over
 * whole. The body of a script or style element is skipped up to its closing tag, so a '<' inside
 * code is not taken as a tag. Quoted attribute values are passed by searching for the matching
 * quote, so a '>' inside quotes does not end the tag.
 */
#include "util/MRVMarkupLimits.h"

#include <utility>

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
bool endsName(char c) { return isBlank(c) || c == '=' || c == '>' || c == '/'; }

// Checks the tag starting at text[i] == '<' and answers where it ends (its ">" or the end), or
// npos when it breaks a limit.
std::size_t checkTag(std::string_view text, std::size_t i, const MRVMarkupLimits& limits) {
  const std::size_t n = text.size();
  std::size_t at = i + 1;
  const std::size_t nameStart = at;
  while (at < n && !endsName(text[at])) ++at;
  // Counts the element name; "<" followed directly by a blank gives a zero-length name, which
  // passes.
  if (at - nameStart > limits.maxNameBytes) return std::string_view::npos;
  std::size_t attributes = 0;
  while (at < n && text[at] != '>') {
    if (isBlank(text[at]) || text[at] == '/') {
      ++at;
      continue;
    }
    const std::size_t start = at;
    while (at < n && !endsName(text[at])) ++at;
    // Without this step, a '=' where a name should be would leave `at` unchanged and loop forever;
    // here it also counts as an attribute.
    if (at == start) ++at;  // a stray "=": one character of no name
    if (at - start > limits.maxNameBytes || ++attributes > limits.maxAttributesPerTag) return std::string_view::npos;
    while (at < n && isBlank(text[at])) ++at;
    // An attribute with no '=' (for example "disabled") has no value; the loop goes on to the next
    // name.
    if (at >= n || text[at] != '=') continue;
    ++at;
    while (at < n && isBlank(text[at])) ++at;
    if (at < n && (text[at] == '"' || text[at] == '\'')) {
      // An unclosed quote swallows the rest of the text, so the tag ends at the text's end.
      const std::size_t close = text.find(text[at], at + 1);
      at = close == std::string_view::npos ? n : close + 1;
    } else {
      while (at < n && !isBlank(text[at]) && text[at] != '>') ++at;
    }
  }
  return at;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Where the raw text of a script or style element (whose "<" in code is no tag) ends.
std::size_t endOfRawText(std::string_view text, std::size_t from, std::string_view name) {
  // Matches "</" followed by the name in any letter case, so "</SCRIPT>" closes "<script". The
  // position returned points at "</", which the caller then skips as a non-tag.
  for (std::size_t i = text.find("</", from); i != std::string_view::npos; i = text.find("</", i + 2))
    if (equalsIgnoringCase(text.substr(i + 2, name.size()), name)) return i;
  return text.size();
}

bool startsTag(std::string_view text, std::size_t i) {
  if (i + 1 >= text.size()) return false;
  const char c = text[i + 1];
  // Only a letter, '_', ':' or a byte of 0x80 or above opens a counted tag, so UTF-8 names count,
  // while "</", "<!" and "<?" do not.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' || static_cast<unsigned char>(c) >= 0x80;
}

}  // namespace

bool MRVTagWithinLimits(std::string_view tagText, const MRVMarkupLimits& limits) {
  // Text that does not start with '<' is no tag and is accepted as it is.
  if (tagText.empty() || tagText[0] != '<') return true;
  return checkTag(tagText, 0, limits) != std::string_view::npos;
}

bool MRVMarkupWithinLimits(std::string_view text, const MRVMarkupLimits& limits) {
  std::size_t tags = 0;
  for (std::size_t i = text.find('<'); i != std::string_view::npos && i < text.size(); i = text.find('<', i)) {
    bool skipped = false;
    for (auto [open, close] : {std::pair<std::string_view, std::string_view>{"<!--", "-->"}, {"<![CDATA[", "]]>"}}) {
      if (text.compare(i, open.size(), open) != 0) continue;
      const std::size_t end = text.find(close, i + open.size());
      // An unterminated comment or CDATA section ends the scan; a terminated one leaves `i` at its
      // closer, whose first character is not '<', so the next find moves past it.
      i = end == std::string_view::npos ? text.size() : end;
      skipped = true;
      break;
    }
    if (skipped) continue;
    if (!startsTag(text, i)) {
      ++i;
      continue;
    }
    // The count is raised before the check, so with maxTags 100000 the 100001st tag fails.
    if (++tags > limits.maxTags) return false;
    const std::size_t end = checkTag(text, i, limits);
    if (end == std::string_view::npos) return false;
    std::size_t nameEnd = i + 1;
    while (nameEnd < text.size() && !endsName(text[nameEnd])) ++nameEnd;
    const std::string_view name = text.substr(i + 1, nameEnd - i - 1);
    i = end;
    // `i` is at the tag's '>' here; for script or style it jumps ahead to that element's closing
    // "</".
    if (equalsIgnoringCase(name, "script") || equalsIgnoringCase(name, "style")) i = endOfRawText(text, i, name);
  }
  return true;
}
