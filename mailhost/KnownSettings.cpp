/*
 * Gathers every key the defaults command knows. Entries come from the bundle's plist, then from
 * fixed platform and mailhost defaults that replace any plist entry with the same key, then from
 * keys that have no single default. isKnown and nearestKey search both sets. nearestKey compares a
 * key against each known one by case-insensitive edit distance and accepts only close matches.
 */
#include "KnownSettings.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include "HostClasses.h"
#include "appkit/NSImage.h"
#include "foundation/NSFileManager.h"
#include "foundation/NSURLConnection.h"

namespace mailhost {
namespace {

// Levenshtein distance kept in one row. row[j] holds the distance between the first i characters
// of a and the first j of b, and diagonal keeps the previous row's row[j-1]. For example, "Key"
// and "kye" are at distance 2: K matches k, and the swapped pair costs two substitutions.
std::size_t editDistance(const std::string& a, const std::string& b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      const bool same = std::tolower(static_cast<unsigned char>(a[i - 1])) ==
                        std::tolower(static_cast<unsigned char>(b[j - 1]));
      // The three choices are a deletion, an insertion, or a match or substitution.
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (same ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

}  // namespace

KnownSettings KnownSettings::load(const std::string& bundlePath) {
  KnownSettings known;
  // A missing plist, or one whose root is not a dictionary, leaves only the built-in defaults,
  // without an error.
  if (auto plist = PlistFromFile(bundlePath + "/Contents/Resources/MiroviaDefaults.plist")) {
    if (const PlistDict* d = plist->get<PlistDict>()) known.defaults_ = *d;
  }
  // These are assigned after the plist is read, so they override any plist value for the same key.
  known.defaults_[kPlatformSystemVersionMinorKey] = PlistValue(std::int64_t{kPlatformSystemVersionMinorDefault});
  known.defaults_[kPlatformLocalApplicationsFolderKey] = PlistValue(kPlatformLocalApplicationsFolderDefault);
  known.defaults_[kNSURLRefuseLocalNetworkKey] = PlistValue(true);
  known.defaults_[kShowContactPhotosKey] = PlistValue(true);
  known.withoutDefault_.insert(kAccountAddressKey);
  // A list of addresses or one text with commas.
  known.withoutDefault_.insert(kAccountAddressesKey);
  return known;
}

std::optional<PlistValue> KnownSettings::registeredDefault(const std::string& key) const {
  auto it = defaults_.find(key);
  if (it == defaults_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> KnownSettings::nearestKey(const std::string& key) const {
  std::optional<std::string> best;
  std::size_t bestDistance = 0;
  auto consider = [&](const std::string& known) {
    const std::size_t d = editDistance(key, known);
    // The strict comparison keeps the first candidate on a tie, so keys in defaults_ win over
    // equally close keys in withoutDefault_.
    if (!best || d < bestDistance) {
      best = known;
      bestDistance = d;
    }
  };
  for (const auto& entry : defaults_) consider(entry.first);
  for (const std::string& known : withoutDefault_) consider(known);
  // A few slips (a swapped pair counts two), never a different word.
  if (!best || bestDistance > std::max<std::size_t>(2, key.size() / 4)) return std::nullopt;
  return best;
}

bool KnownSettings::isCacheIndex(const PlistValue& value) {
  const PlistDict* d = value.get<PlistDict>();
  // An empty dictionary does not count as a cache index.
  if (!d || d->empty()) return false;
  return std::all_of(d->begin(), d->end(), [](const auto& entry) { return entry.second.template is<NSDate>(); });
}

const char* KnownSettings::typeName(const PlistValue& value) {
  if (value.is<bool>()) return "boolean";
  if (value.is<std::int64_t>()) return "integer";
  if (value.is<double>()) return "number";
  if (value.is<std::string>()) return "string";
  if (value.is<NSDate>()) return "date";
  if (value.is<NSData>()) return "data";
  if (value.is<PlistArray>()) return "array";
  if (value.is<PlistDict>()) return "dictionary";
  // Any other kind of value is reported as "nothing".
  return "nothing";
}

}  // namespace mailhost
