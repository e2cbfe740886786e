/*
 * Reads DMARC and BIMI records out of the raw TXT strings of a DNS name, and maps a domain to its
 * registrable domain with libpsl. Both record readers go through theRecord, which keeps only
 * strings whose first tag is the wanted version and insists on exactly one of them. That one
 * string is split by tagList into lower-cased tag names with trimmed values, and each reader then
 * checks its own tags. MRVHasBIMIRecord uses the same version test without parsing anything. The
 * only shared state is the public suffix list, which is loaded on first use and used by every
 * later call.
 */
#include "sources/MRVBrandRecords.h"

#include <libpsl.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <string_view>

#include "foundation/NSURL.h"

namespace {

// Strips only space, tab, CR and LF from both ends; other whitespace, such as a form feed, stays.
std::string_view trimmed(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

std::string lowercase(std::string_view s) {
  std::string out(s);
  // Taking each byte as unsigned char keeps std::tolower defined for bytes above 127.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// "v=X; a=b; c=d" as ordered tag-value pairs with tag names lower-cased; nullopt when a part
// is not tag=value or a tag repeats. An empty last part (a trailing ';') is allowed.
std::optional<std::vector<std::pair<std::string, std::string>>> tagList(std::string_view record) {
  std::vector<std::pair<std::string, std::string>> tags;
  while (true) {
    // Each pass takes the text up to the next ';'. When there is none, end is npos and substr
    // takes the rest, so the last part is handled before the loop stops. For example, "v=DMARC1;
    // p=reject;" gives "v=DMARC1", then "p=reject", then an empty part that is skipped.
    const std::size_t end = record.find(';');
    const std::string_view part = trimmed(record.substr(0, end));
    if (!part.empty()) {
      const std::size_t equals = part.find('=');
      if (equals == std::string_view::npos) return std::nullopt;
      std::string name = lowercase(trimmed(part.substr(0, equals)));
      if (name.empty()) return std::nullopt;
      // Names are compared after lower-casing, so "p=none; P=reject" fails as a repeated tag.
      for (const auto& [seen, value] : tags)
        if (seen == name) return std::nullopt;
      // Only the name is lower-cased. The value keeps its case, and the split is at the first '=',
      // so "l=a=b" gives the value "a=b".
      tags.emplace_back(std::move(name), std::string(trimmed(part.substr(equals + 1))));
    }
    if (end == std::string_view::npos) break;
    record.remove_prefix(end + 1);
  }
  return tags;
}

// Whether a record's first tag is v=<version> (blanks allowed around "=").
bool hasVersion(const std::string& text, std::string_view version) {
  std::string_view rest = trimmed(text);
  // Only a lone 'v' or 'V' counts as the tag name, so "ver=DMARC1" fails. The version is compared
  // case-sensitively, so "v=dmarc1" is not a DMARC1 record, while "v = BIMI1 ;l=x" is a BIMI1
  // record.
  if (rest.empty() || (rest.front() != 'v' && rest.front() != 'V')) return false;
  rest = trimmed(rest.substr(1));
  if (rest.empty() || rest.front() != '=') return false;
  rest.remove_prefix(1);
  return trimmed(rest.substr(0, rest.find(';'))) == version;
}

// The one record whose first tag is v=<version>; nullopt when none or several are.
std::optional<std::vector<std::pair<std::string, std::string>>> theRecord(const std::vector<std::string>& txtRecords,
                                                                        std::string_view version) {
  std::optional<std::vector<std::pair<std::string, std::string>>> found;
  int count = 0;
  for (const std::string& text : txtRecords) {
    // Only records that begin with the version tag are of this kind; others are not counted.
    if (!hasVersion(text, version)) continue;
    // An overlong record still counts toward the total but is not parsed. On its own it leaves
    // found empty, so the answer is nullopt; next to another record it makes count 2.
    ++count;
    if (text.size() > kMRVMaxBrandRecordLength) continue;
    // found keeps the last parsed record, which is the only one when count is 1. A malformed sole
    // record leaves found as nullopt from tagList.
    found = tagList(text);
  }
  if (count != 1) return std::nullopt;
  return found;
}

const std::string* tag(const std::vector<std::pair<std::string, std::string>>& tags, std::string_view name) {
  for (const auto& [n, value] : tags)
    if (n == name) return &value;
  return nullptr;
}

std::optional<MRVDMARCPolicy> policyNamed(const std::string& text) {
  const std::string name = lowercase(text);
  if (name == "none") return MRVDMARCPolicy::None;
  if (name == "quarantine") return MRVDMARCPolicy::Quarantine;
  if (name == "reject") return MRVDMARCPolicy::Reject;
  return std::nullopt;
}

}  // namespace

std::optional<MRVDMARCRecord> MRVReadDMARCRecord(const std::vector<std::string>& txtRecords) {
  auto tags = theRecord(txtRecords, "DMARC1");
  if (!tags) return std::nullopt;
  MRVDMARCRecord record;
  // p= is required, and policyNamed matches its value case-insensitively.
  const std::string* p = tag(*tags, "p");
  if (!p) return std::nullopt;
  std::optional<MRVDMARCPolicy> policy = policyNamed(*p);
  if (!policy) return std::nullopt;
  record.policy = *policy;
  // An sp= that names no known policy fails the whole record; it is not ignored.
  if (const std::string* sp = tag(*tags, "sp")) {
    record.subdomainPolicy = policyNamed(*sp);
    if (!record.subdomainPolicy) return std::nullopt;
  }
  if (const std::string* pct = tag(*tags, "pct")) {
    int value = -1;
    // from_chars must consume the whole value. "50%" stops at '%' and fails, "+50" fails because
    // from_chars takes no plus sign, and "150" is out of range. Without pct=, percent stays at its
    // default of 100.
    const auto [end, error] = std::from_chars(pct->data(), pct->data() + pct->size(), value);
    if (error != std::errc() || end != pct->data() + pct->size() || value < 0 || value > 100) return std::nullopt;
    record.percent = value;
  }
  return record;
}

bool MRVDMARCAllowsBrand(const MRVDMARCRecord& record, bool recordIsOrganizationalDomains) {
  // sp= replaces p= only when the caller passes true and sp= was given. For example, p=reject with
  // sp=none and the flag set gives None, so the answer is false. pct must be exactly 100, so
  // pct=99 with reject is also refused.
  const MRVDMARCPolicy applies =
      recordIsOrganizationalDomains && record.subdomainPolicy ? *record.subdomainPolicy : record.policy;
  return applies != MRVDMARCPolicy::None && record.percent == 100;
}

std::optional<std::string> MRVReadBIMILogoURL(const std::vector<std::string>& txtRecords) {
  auto tags = theRecord(txtRecords, "BIMI1");
  if (!tags) return std::nullopt;
  const std::string* l = tag(*tags, "l");
  if (!l || l->empty() || l->find(',') != std::string::npos) return std::nullopt;
  // "https://" and a host: nothing else is fetched (no http:, data: or file:, no "https:///x").
  if (lowercase(std::string_view(*l).substr(0, 8)) != "https://" || l->size() < 9 || (*l)[8] == '/') return std::nullopt;
  std::optional<NSURL> url = NSURL::URLWithString(*l);
  // The parsed URL is checked again for https and a non-empty host, and its absoluteString is
  // answered rather than the published text.
  if (!url || lowercase(url->scheme().value_or("")) != "https" || url->host().value_or("").empty()) return std::nullopt;
  return url->absoluteString();
}

std::optional<std::string> MRVOrganizationalDomain(const std::string& domain) {
  // The newest list of the library and the system's data, loaded once and kept.
  static psl_ctx_t* const list = psl_latest(nullptr);
  // If libpsl gives no list, every call answers nullopt.
  if (!list || domain.empty()) return std::nullopt;
  // Trailing dots are dropped next, so the absolute form "Mail.Example.com." is looked up as
  // "mail.example.com".
  std::string name = lowercase(domain);
  while (!name.empty() && name.back() == '.') name.pop_back();
  // The result is copied into a std::string at once, while name still lives.
  const char* registrable = psl_registrable_domain(list, name.c_str());
  if (!registrable) return std::nullopt;
  return std::string(registrable);
}

// Uses only the version test, so a record that is too long, malformed or one of several still
// counts.
bool MRVHasBIMIRecord(const std::vector<std::string>& txtRecords) {
  for (const std::string& text : txtRecords)
    if (hasVersion(text, "BIMI1")) return true;
  return false;
}
