#include "foundation/NSURL.h"

#include <curl/curl.h>

#include <memory>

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

}  // namespace

std::optional<NSURL> NSURL::URLWithString(const std::string& text) {
  if (text.empty() || text.find('\0') != std::string::npos) return std::nullopt;
  URLHandle u;
  if (!u.h || curl_url_set(u.h, CURLUPART_URL, text.c_str(), kParseFlags) != CURLUE_OK) return std::nullopt;
  NSURL url;
  url.text_ = text;
  readParts(u.h, url.scheme_, url.host_, url.path_, url.query_);
  if (!url.scheme_) return std::nullopt;
  return url;
}

std::optional<NSURL> NSURL::URLWithString(const std::string& text, const NSURL& base) {
  if (text.find('\0') != std::string::npos) return std::nullopt;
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
