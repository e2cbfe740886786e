#include "foundation/NSURL.h"

#include <curl/curl.h>

#include <cctype>
#include <memory>

#include "foundation/TextTrim.h"

namespace {

struct URLHandle {
  CURLU* h = curl_url();
  ~URLHandle() { curl_url_cleanup(h); }
};

std::optional<std::string> part(CURLU* h, CURLUPart which) {
  char* value = nullptr;
  if (curl_url_get(h, which, &value, 0) != CURLUE_OK || !value) return std::nullopt;
  std::string result(value);
  curl_free(value);
  return result;
}

// Reads the parts of a parsed URL.
void readParts(CURLU* h, std::optional<std::string>& scheme, std::optional<std::string>& host,
               std::string& path, std::optional<std::string>& query) {
  scheme = part(h, CURLUPART_SCHEME);
  host = part(h, CURLUPART_HOST);
  if (host && host->empty()) host.reset();
  path = part(h, CURLUPART_PATH).value_or("");
  query = part(h, CURLUPART_QUERY);
}

constexpr unsigned kParseFlags = CURLU_NON_SUPPORT_SCHEME;

bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Only characters that may stand in a URL: blanks, controls, non-ASCII bytes, characters such
// as "<>{}|\^`\"" and a "%" that does not start an escape make the text no URL (libcurl's
// parser would quietly accept or escape some of them).
bool hasOnlyURLCharacters(const std::string& text) {
  static const std::string allowed =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-._~:/?#[]@!$&'()*+,;=";
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      if (i + 2 >= text.size() || !isHex(text[i + 1]) || !isHex(text[i + 2])) return false;
      i += 2;
    } else if (allowed.find(c) == std::string::npos) {
      return false;
    }
  }
  return true;
}

// Length of a leading "scheme:" (letter, then letters, digits, "+", "-", "."), or 0.
std::size_t schemeLength(const std::string& text) {
  if (text.empty() || !std::isalpha(static_cast<unsigned char>(text[0]))) return 0;
  for (std::size_t i = 1; i < text.size(); ++i) {
    char c = text[i];
    if (c == ':') return i;
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return 0;
  }
  return 0;
}

}  // namespace

std::optional<NSURL> NSURL::URLWithString(const std::string& text) {
  std::size_t schemeEnd = schemeLength(text);
  if (schemeEnd == 0 || !hasOnlyURLCharacters(text)) return std::nullopt;
  NSURL url;
  url.text_ = text;
  URLHandle u;
  if (u.h && curl_url_set(u.h, CURLUPART_URL, text.c_str(), kParseFlags) == CURLUE_OK) {
    readParts(u.h, url.scheme_, url.host_, url.path_, url.query_);
    if (url.scheme_) return url;
  }
  // A URL without an authority ("mailto:a@b", "data:…"): scheme, then the path and query.
  if (text.compare(schemeEnd, 3, "://") == 0) return std::nullopt;  // an authority libcurl refused
  url.scheme_ = asciiLowercase(text.substr(0, schemeEnd));
  url.host_.reset();
  std::string rest = text.substr(schemeEnd + 1);
  rest = rest.substr(0, rest.find('#'));
  auto q = rest.find('?');
  url.path_ = rest.substr(0, q);
  url.query_.reset();
  if (q != std::string::npos) url.query_ = rest.substr(q + 1);
  return url;
}

std::optional<NSURL> NSURL::URLWithString(const std::string& text, const NSURL& base) {
  if (!hasOnlyURLCharacters(text)) return std::nullopt;
  if (schemeLength(text) > 0) return URLWithString(text);
  // An empty reference or a bare fragment names the base document itself.
  if (text.empty() || text[0] == '#') {
    std::string doc = base.text_.substr(0, base.text_.find('#'));
    return URLWithString(doc + text);
  }
  URLHandle u;
  if (!u.h || curl_url_set(u.h, CURLUPART_URL, base.text_.c_str(), kParseFlags) != CURLUE_OK)
    return std::nullopt;
  // With a URL already in the handle, setting another one resolves it relative to the first.
  if (curl_url_set(u.h, CURLUPART_URL, text.c_str(), kParseFlags) != CURLUE_OK) return std::nullopt;
  auto full = part(u.h, CURLUPART_URL);
  if (!full) return std::nullopt;
  NSURL url;
  url.text_ = *full;
  readParts(u.h, url.scheme_, url.host_, url.path_, url.query_);
  if (!url.scheme_) return std::nullopt;
  return url;
}
