/*
 * Picks one icon address out of a web app manifest's JSON. largestIconURL limits the bytes before
 * parsing and the nesting while parsing, then walks the "icons" array, keeping the first icon with
 * the greatest side. largestSide turns one icon's "sizes" text into that side.
 */
#include "company/MRVWebAppManifest.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <limits>
#include <sstream>

namespace MRVWebAppManifest {
namespace {

// Thrown from the parser callback to abandon a document nested too deeply; the catch-all below
// turns it into nullopt.
struct TooDeep {};

// The largest shorter side among the stated sizes; infinity for "any"; nullopt when no size
// can be read.
std::optional<double> largestSide(const std::string& sizes) {
  std::istringstream words(sizes);
  std::string word;
  std::optional<double> best;
  while (words >> word) {
    for (char& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // "any" answers at once: infinity beats every stated size, so later words need no reading.
    if (word == "any") return std::numeric_limits<double>::infinity();
    const std::size_t x = word.find('x');
    if (x == std::string::npos) continue;
    int w = 0, h = 0;
    const char* begin = word.data();
    const auto [wEnd, wError] = std::from_chars(begin, begin + x, w);
    const auto [hEnd, hError] = std::from_chars(begin + x + 1, begin + word.size(), h);
    // Each number must fill its half exactly, so "48x48px" or "x48" is skipped rather than half
    // read.
    if (wError != std::errc() || hError != std::errc() || wEnd != begin + x || hEnd != begin + word.size()) continue;
    // The shorter side counts: "16x16 192x96 64x64" gives 16, 96 and 64, so 96.
    const double side = std::min(w, h);
    if (!best || side > *best) best = side;
  }
  return best;
}

}  // namespace

std::optional<NSURL> largestIconURL(const NSData& manifest, const NSURL& manifestURL) {
  if (manifest.empty() || manifest.size() > kMaxBytes) return std::nullopt;
  nlohmann::json document;
  try {
    // Nesting is refused as the parser meets it, so no deep document is ever built.
    document = nlohmann::json::parse(manifest.begin(), manifest.end(),
                                     [](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
                                       if (depth > kMaxNesting) throw TooDeep{};
                                       return true;
                                     });
  } catch (...) {
    return std::nullopt;
  }
  if (!document.is_object()) return std::nullopt;
  auto icons = document.find("icons");
  if (icons == document.end() || !icons->is_array()) return std::nullopt;

  std::optional<NSURL> best;
  double bestSide = 0;
  for (const nlohmann::json& icon : *icons) {
    if (!icon.is_object()) continue;
    auto src = icon.find("src");
    if (src == icon.end() || !src->is_string() || src->get_ref<const std::string&>().empty()) continue;
    auto purpose = icon.find("purpose");
    if (purpose != icon.end() && purpose->is_string()) {
      std::istringstream words(purpose->get<std::string>());
      std::string word;
      bool usable = false;
      while (words >> word) usable = usable || word == "any" || word == "maskable";
      if (!usable) continue;
    }
    std::optional<double> side;
    auto sizes = icon.find("sizes");
    if (sizes != icon.end() && sizes->is_string()) side = largestSide(sizes->get<std::string>());
    auto type = icon.find("type");
    // An SVG whose sizes give no side counts as scalable, like "any".
    if (!side && type != icon.end() && type->is_string() && type->get<std::string>() == "image/svg+xml")
      side = std::numeric_limits<double>::infinity();
    // The strict comparison keeps the first of equal icons, and the check runs before resolving,
    // so losing icons cost no URL parsing.
    if (!side || *side < kMinIconPixels || (best && *side <= bestSide)) continue;
    std::optional<NSURL> url = NSURL::URLWithString(src->get<std::string>(), manifestURL);
    if (!url) continue;
    const std::string scheme = url->scheme().value_or("");
    // A src that resolves to any other scheme, such as data: or file:, is dropped.
    if (scheme != "http" && scheme != "https") continue;
    best = std::move(url);
    bestSide = *side;
  }
  return best;
}

}  // namespace MRVWebAppManifest
