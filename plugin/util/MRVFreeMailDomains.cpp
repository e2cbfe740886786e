/*
 * Decides whether a mail domain, or any parent of it, is listed in a bundled text file or in a
 * settings value. The file is parsed once and cached for the process; the setting is parsed again
 * on every call. Both lists and the queried name go through the same normalising (lower case,
 * trailing dots removed), so each test is a plain set lookup.
 */
#include "util/MRVFreeMailDomains.h"

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

#include "core/MRVAvatarSource.h"
#include "util/MRVPluginBundle.h"

namespace {

std::string normalised(std::string domain) {
  // Gives "Gmail.COM." as "gmail.com", so letter case and a fully qualified trailing dot never
  // prevent a match.
  std::transform(domain.begin(), domain.end(), domain.begin(), [](unsigned char c) { return std::tolower(c); });
  while (!domain.empty() && domain.back() == '.') domain.pop_back();
  return domain;
}

const std::set<std::string>& bundledDomains() {
  // Initialised once per process under C++'s static-local rules; a missing bundle or resource
  // leaves the set empty for good.
  static const std::set<std::string> domains = [] {
    std::set<std::string> out;
    std::shared_ptr<NSBundle> bundle = MRVPluginBundle();
    std::optional<std::string> path = bundle ? bundle->pathForResource("FreeMailDomains", "txt") : std::nullopt;
    if (!path) return out;
    std::ifstream in(*path);
    std::string line;
    while (std::getline(in, line)) {
      // Lines that are blank, or start with '#' after leading whitespace, are skipped; trimming
      // '\r' lets a file with CRLF line endings read correctly.
      const std::size_t start = line.find_first_not_of(" \t\r");
      if (start == std::string::npos || line[start] == '#') continue;
      const std::size_t end = line.find_last_not_of(" \t\r");
      out.insert(normalised(line.substr(start, end - start + 1)));
    }
    return out;
  }();
  return domains;
}

std::set<std::string> configuredDomains(const MRVSettings& settings) {
  std::set<std::string> out;
  std::optional<PlistValue> value = settings.value(kMRVFreeMailDomainsKey);
  if (!value) return out;
  if (const PlistArray* array = value->get<PlistArray>()) {
    for (const PlistValue& item : *array)
      if (const std::string* text = item.get<std::string>()) out.insert(normalised(*text));
  } else if (const std::string* text = value->get<std::string>()) {
    // Commas become spaces, so "a.com, b.com c.com" splits into three domains.
    std::string spaced = *text;
    std::replace(spaced.begin(), spaced.end(), ',', ' ');
    std::istringstream words(spaced);
    std::string word;
    while (words >> word) out.insert(normalised(word));
  }
  return out;
}

}  // namespace

bool MRVIsFreeMailDomain(const std::string& domain, const MRVSettings& settings) {
  std::string name = normalised(domain);
  // A name that normalises to nothing, such as ".", never matches.
  if (name.empty()) return false;
  const std::set<std::string>& bundled = bundledDomains();
  const std::set<std::string> configured = configuredDomains(settings);
  // The domain itself, then each parent: "mx.gmail.com" is gmail.com's too.
  for (std::string_view rest = name;;) {
    const std::string candidate(rest);
    if (bundled.count(candidate) || configured.count(candidate)) return true;
    // Tracing "mx.gmail.com": it tests "mx.gmail.com", then "gmail.com", then "com". A bare
    // top-level entry in either list therefore matches every domain under it.
    const std::size_t dot = rest.find('.');
    if (dot == std::string_view::npos) return false;
    rest.remove_prefix(dot + 1);
  }
}
