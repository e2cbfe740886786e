// A site's web app manifest gives the company icon its largest picture, and nothing else:
// JSON of strangers that is broken, huge, deeply nested or points elsewhere gives nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "company/MRVWebAppManifest.h"

namespace {

// Copies the string's bytes into `NSData` through the iterator range.
NSData bytes(const std::string& text) { return NSData(text.begin(), text.end()); }

// Expected rules: an icon counts by its shorter side and needs at least 48 pixels. An entry with
// several sizes counts its largest, and an SVG type or `sizes` "any" beats any fixed size.
// Monochrome entries are ignored, as are non-http sources and values of the wrong JSON type. `src`
// resolves against the manifest's own URL, so "i/48.png" would land under "/app/".
TEST(WebAppManifest, PicksTheLargestIconOfAtLeast48Pixels) {
  const NSURL base = *NSURL::URLWithString("https://www.brand.test/app/manifest.json");
  struct Case {
    const char* what;
    std::string json;
    std::optional<std::string> icon;
  };
  // The valid icon list sits beside 100 nested arrays under another key; the whole manifest is
  // expected to be rejected for the nesting alone.
  std::string deep = R"({"icons":[{"src":"a.png","sizes":"96x96"}],"x":)" + std::string(100, '[') +
                     std::string(100, ']') + "}";
  // `kMaxBytes` spaces of padding alone make the text longer than `kMaxBytes`, so it is expected
  // to be rejected even though its icon is valid.
  std::string huge = R"({"icons":[{"src":"a.png","sizes":"96x96"}],"pad":")" +
                     std::string(MRVWebAppManifest::kMaxBytes, ' ') + "\"}";
  const std::vector<Case> cases = {
      {"largest wins, relative to the manifest",
       R"({"icons":[{"src":"i/48.png","sizes":"48x48"},{"src":"/i/512.png","sizes":"512x512"},{"src":"192.png","sizes":"192x192"}]})",
       "https://www.brand.test/i/512.png"},
      {"several sizes in one entry", R"({"icons":[{"src":"a.ico","sizes":"16x16 256x256"},{"src":"b.png","sizes":"128x128"}]})",
       "https://www.brand.test/app/a.ico"},
      {"a scalable icon wins", R"({"icons":[{"src":"b.png","sizes":"512x512"},{"src":"s.svg","type":"image/svg+xml"}]})",
       "https://www.brand.test/app/s.svg"},
      {"sizes any", R"({"icons":[{"src":"b.png","sizes":"512x512"},{"src":"s.svg","sizes":"any"}]})",
       "https://www.brand.test/app/s.svg"},
      {"the shorter side counts", R"({"icons":[{"src":"w.png","sizes":"400x40"}]})", std::nullopt},
      {"all too small", R"({"icons":[{"src":"a.png","sizes":"32x32"},{"src":"b.png","sizes":"47x47"}]})", std::nullopt},
      {"no sizes", R"({"icons":[{"src":"a.png"}]})", std::nullopt},
      {"monochrome only", R"({"icons":[{"src":"m.png","sizes":"512x512","purpose":"monochrome"},{"src":"a.png","sizes":"64x64"}]})",
       "https://www.brand.test/app/a.png"},
      {"absolute elsewhere", R"({"icons":[{"src":"https://cdn.brand.test/x.png","sizes":"96x96"}]})",
       "https://cdn.brand.test/x.png"},
      {"not http", R"({"icons":[{"src":"data:image/png;base64,AAAA","sizes":"96x96"},{"src":"file:///etc/x","sizes":"96x96"}]})",
       std::nullopt},
      {"wrong types", R"({"icons":[1,"x",{"src":5,"sizes":"96x96"},{"src":"a.png","sizes":96}]})", std::nullopt},
      {"icons not a list", R"({"icons":{"src":"a.png","sizes":"96x96"}})", std::nullopt},
      {"not an object", R"([{"src":"a.png","sizes":"96x96"}])", std::nullopt},
      {"not JSON", "<html><head></head></html>", std::nullopt},
      {"truncated", R"({"icons":[{"src":"a.png","sizes":"96x96"})", std::nullopt},
      {"nested too deeply", deep, std::nullopt},
      {"too large", huge, std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<NSURL> icon = MRVWebAppManifest::largestIconURL(bytes(c.json), base);
    // Maps the result to an optional string so that both "no icon" and a specific address compare
    // with one `EXPECT_EQ`.
    EXPECT_EQ(icon ? std::optional<std::string>(icon->absoluteString()) : std::nullopt, c.icon) << c.what;
  }
}

}  // namespace
