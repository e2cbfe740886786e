// Site icon discovery without the network: host name variations, reference resolution and the
// scan of a home page's head section.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "company/MRVFaviconLoader.h"
#include "company/MRVSiteIconDiscovery.h"
#include "util/MRVMarkupLimits.h"

namespace {

using namespace MRVSiteIconDiscovery;

// Turns each URL into its absolute string, so that whole candidate lists compare as plain text and
// a failing expectation prints readable addresses.
std::vector<std::string> texts(const std::vector<NSURL>& urls) {
  std::vector<std::string> out;
  for (const NSURL& u : urls) out.push_back(u.absoluteString());
  return out;
}

// Wraps the page text as data and returns the candidates as strings, resolved against `base`.
// `URLWithString` yields an optional that is dereferenced unchecked, so `base` must parse. The
// default base is the same one `conventional()` uses by default.
std::vector<std::string> scan(const std::string& page, const std::string& base = "http://acme.example/") {
  return texts(faviconURLsFromPage(dataFromString(page), *NSURL::URLWithString(base)));
}

// The three conventional names beside `base`.
std::vector<std::string> conventional(const std::string& base = "http://acme.example/") {
  // Tests compare whole vectors, so this order (touch icon, precomposed touch icon, favicon.ico)
  // is the tail every successful scan is expected to end with. The names are joined by plain
  // concatenation, so `base` must end in a slash.
  return {base + "apple-touch-icon.png", base + "apple-touch-icon-precomposed.png", base + "favicon.ico"};
}

// Takes `a` by value and appends `b`, so a page's own candidates can be put in front of the
// conventional names without touching the caller's vector.
std::vector<std::string> plus(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(DomainVariations, SuffixesOfTwoOrMoreLabelsWithTheirWwwForms) {
  struct Case {
    std::string domain;
    std::vector<std::string> variations;
  };
  const Case cases[] = {
      {"example.com", {"example.com"}},
      {"localhost", {"localhost"}},
      {"", {""}},
      {"mail.acme.example", {"mail.acme.example", "acme.example", "www.acme.example"}},
      {"a.b.c.d", {"a.b.c.d", "b.c.d", "www.b.c.d", "c.d", "www.c.d"}},
      {"www.acme.example", {"www.acme.example", "acme.example", "www.acme.example"}},  // duplicates stay
      {"x..y", {"x..y", ".y", "www..y"}},
  };
  // The free function and the loader's static member must give identical lists for every case.
  for (const auto& c : cases) {
    EXPECT_EQ(domainVariationsForDomain(c.domain), c.variations) << c.domain;
    EXPECT_EQ(MRVFaviconLoader::domainVariationsForDomain(c.domain), c.variations) << c.domain;
  }
}

TEST(ReferenceResolution, ProtocolRelativeAbsoluteAndRelativeReferences) {
  const auto https = NSURL::URLWithString("https://acme.example/dir/page.html");
  struct Case {
    std::optional<std::string> reference;
    std::optional<NSURL> base;
    std::optional<std::string> result;
  };
  // Protocol-relative references come out as http even under an https base. Other schemes pass
  // through unchanged. A blank inside the reference, or a missing reference or base, yields no URL
  // at all.
  const Case cases[] = {
      {"//cdn.example/i.png", https, "http://cdn.example/i.png"},  // http whatever the base
      {"https://other.example/a.png", https, "https://other.example/a.png"},
      {"/root.png", https, "https://acme.example/root.png"},
      {"icon.png", https, "https://acme.example/dir/icon.png"},
      {"../up.png?v=2", https, "https://acme.example/up.png?v=2"},
      {"icon with blank.png", https, std::nullopt},
      {"javascript:alert(1)", https, "javascript:alert(1)"},
      {std::nullopt, https, std::nullopt},
      {"icon.png", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reference.value_or("<none>"));
    auto url = faviconURLForPath(c.reference, c.base);
    // ASSERT returns from the test on a mismatch, so `*c.result` below is never dereferenced when
    // the expectation is empty.
    ASSERT_EQ(url.has_value(), c.result.has_value());
    if (url) {
      EXPECT_EQ(url->absoluteString(), *c.result);
    }
  }
}

// Expected order: meta images in document order (itemprop, then og:image), then the tile image
// with the default colour appended as "?#fff", then link tags in document order, then the
// conventional names. The link inside the body is not read.
TEST(SiteScan, OrderIsMetaImagesThenTileThenLinksThenConventionalNames) {
  const std::string page = R"(<!doctype html><html><head>
    <link rel="icon" href="/link-first.png">
    <meta itemprop="image" content="/micro.png">
    <meta name="msapplication-TileImage" content="/tile.png">
    <meta property="og:image" content="https://cdn.example/og.png">
    <link rel="apple-touch-icon" href="touch.png"/>
    </head><body><link rel="icon" href="/in-body.png"></body></html>)";
  EXPECT_EQ(scan(page), plus({"http://acme.example/micro.png", "https://cdn.example/og.png",
                              "http://acme.example/tile.png?#fff", "http://acme.example/link-first.png",
                              "http://acme.example/touch.png"},
                             conventional()));
}

// The tile candidate is the tile image, then "?", then "#" and the colour. Whichever tile tag
// comes last supplies its value. A colour tag without content leaves the earlier colour in place,
// and an image that already has a query still gets "?#..." appended after it.
TEST(SiteScan, TileColourAndImageTagsInAnyOrderTheLaterWins) {
  const std::string tile = R"(<meta name="msapplication-TileImage" content="/t.png">)";
  struct Case {
    std::string name, head, candidate;
  };
  const Case cases[] = {
      {"colour before", R"(<meta name="msapplication-TileColor" content="#2b5797">)" + tile,
       "http://acme.example/t.png?#2b5797"},
      {"colour after", tile + R"(<meta name="msapplication-TileColor" content="#2b5797">)",
       "http://acme.example/t.png?#2b5797"},
      {"two colours", R"(<meta name="msapplication-TileColor" content="#111"><meta name="msapplication-TileColor" content="#222">)" + tile,
       "http://acme.example/t.png?#222"},
      {"colour without content", tile + R"(<meta name="msapplication-TileColor" content="#333"><meta name="msapplication-TileColor">)",
       "http://acme.example/t.png?#333"},
      {"two images", R"(<meta name="msapplication-TileImage" content="/old.png">)" + tile,
       "http://acme.example/t.png?#fff"},
      {"image with query", R"(<meta name="msapplication-TileImage" content="/q.png?v=2">)",
       "http://acme.example/q.png?v=2?#fff"},
  };
  // Only the head is written (no closing html tag), since the scan reads no further than the head.
  for (const auto& c : cases) {
    EXPECT_EQ(scan("<html><head>" + c.head + "</head>"), plus({c.candidate}, conventional())) << c.name;
  }
  // A colour that makes the tile address unparsable drops the tile candidate alone.
  EXPECT_EQ(scan("<html><head>" + tile + R"(<meta name="msapplication-TileColor" content="dark blue">)"),
            conventional());
}

// Tag names match in any case. Attribute names and rel values must match exactly: "icon",
// "shortcut icon" and "apple-touch-icon-precomposed" count, while other spellings or orders do
// not. A tag is ignored whole if it has an unquoted or valueless attribute, a bare "&", an
// undeclared entity such as &nbsp;, a repeated attribute or a ">" inside a value.
TEST(SiteScan, OnlyWellFormedTagsAndExactRelValuesCount) {
  struct Case {
    std::string name, tag;
    bool counts;
  };
  const Case cases[] = {
      {"quoted", R"(<link rel="icon" href="/a.png">)", true},
      {"single quotes", R"(<link rel='icon' href='/a.png'>)", true},
      {"self-closed", R"(<link rel="icon" href="/a.png" />)", true},
      {"upper-case tag", R"(<LINK rel="icon" href="/a.png">)", true},
      {"unquoted value", R"(<link rel=icon href="/a.png">)", false},
      {"attribute without value", R"(<link rel="icon" async href="/a.png">)", false},
      {"bare ampersand", R"(<link rel="icon" href="/a.png?x=1&y=2">)", false},
      {"escaped ampersand", R"(<link rel="icon" href="/a.png?x=1&amp;y=2">)", true},
      {"undeclared entity", R"(<link rel="icon" href="/a&nbsp;.png">)", false},
      {"duplicate attribute", R"(<link rel="icon" rel="icon" href="/a.png">)", false},
      {"shortcut icon", R"(<link rel="shortcut icon" href="/a.png">)", true},
      {"Shortcut Icon", R"(<link rel="Shortcut Icon" href="/a.png">)", false},
      {"icon shortcut", R"(<link rel="icon shortcut" href="/a.png">)", false},
      {"touch precomposed", R"(<link rel="apple-touch-icon-precomposed" href="/a.png">)", true},
      {"stylesheet", R"(<link rel="stylesheet" href="/a.png">)", false},
      {"REL upper-case", R"(<link REL="icon" href="/a.png">)", false},
      {"greater-than in value", R"(<link href="/a.png" rel="x>y">)", false},
  };
  for (const auto& c : cases) {
    const auto found = scan("<html><head>" + c.tag + "</head>");
    // A counted tag gives exactly four strings: its own candidate plus the three conventional
    // names. Anything else means the tag was dropped.
    const bool counted = found.size() == 4;
    EXPECT_EQ(counted, c.counts) << c.name;
    if (counted) {
      // Checks only the prefix, because the escaped-ampersand case adds a query string after
      // "/a.png".
      EXPECT_EQ(found[0].rfind("http://acme.example/a.png", 0), 0u) << c.name;
    }
  }
  // Entities are decoded before the reference is resolved.
  EXPECT_EQ(scan(R"(<html><head><link rel="icon" href="/a.png?x=1&amp;y=&#50;"></head>)")[0],
            "http://acme.example/a.png?x=1&y=2");
  // Meta tags the same way: the unquoted one gives nothing, its quoted twin its image.
  EXPECT_EQ(scan(R"(<html><head><meta property=og:image content="/og.png"></head>)"), conventional());
  EXPECT_EQ(scan(R"(<html><head><meta property="og:image" content="/og.png"></head>)"),
            plus({"http://acme.example/og.png"}, conventional()));
}

// Expected outcomes: if no head section is found, or the page begins with the head marker (even
// after only blanks), the list is empty, without even the conventional names. Tags after "</head>"
// are ignored, while a head that is never closed runs to the end of the page. The marker matches
// in any case and is found even inside a comment.
TEST(SiteScan, HeadSectionBoundaries) {
  struct Case {
    std::string name, page;
    std::vector<std::string> result;
  };
  const std::string icon = R"(<link rel="icon" href="/i.png">)";
  const Case cases[] = {
      {"no head", "<html><body>" + icon + "</body></html>", {}},
      {"empty page", "", {}},
      {"page starting with head", "<head>" + icon + "</head>", {}},
      {"blanks then head", "  \n <HEAD>" + icon + "</HEAD>", {}},
      {"tags after the head are not read", "<html><head></head>" + icon, conventional()},
      {"no closing head", "<html><head>" + icon, plus({"http://acme.example/i.png"}, conventional())},
      {"head in a comment", "<html><!-- <head> -->" + icon + "</head>",
       plus({"http://acme.example/i.png"}, conventional())},
      {"head marker in any case", "<html><HeAd>" + icon + "</hEaD>", plus({"http://acme.example/i.png"}, conventional())},
  };
  for (const auto& c : cases) EXPECT_EQ(scan(c.page), c.result) << c.name;
}

// Unlike a readable page with no head, a missing page, a page with a byte that is not valid UTF-8,
// or binary data still gives the three conventional names. They are resolved beside the base, so
// here they sit under "/dir/".
TEST(SiteScan, UnreadableOrNonUTF8PagesGiveTheConventionalNamesBesideTheBase) {
  const NSURL base = *NSURL::URLWithString("http://acme.example/dir/");
  EXPECT_EQ(texts(faviconURLsFromPage(std::nullopt, base)), conventional("http://acme.example/dir/"));
  const std::string latin1 = "<html><head><title>Caf\xE9</title><link rel=\"icon\" href=\"/i.png\"></head>";
  EXPECT_EQ(texts(faviconURLsFromPage(dataFromString(latin1), base)), conventional("http://acme.example/dir/"));
  const char raw[] = "\x89PNG\r\n\x1a\n\0\0\0\rIHDR<head>";
  // `sizeof raw - 1` keeps the embedded zero bytes and drops only the terminator; building the
  // string from the bare pointer would stop at the first zero byte.
  const std::string binary(raw, sizeof raw - 1);
  EXPECT_EQ(texts(faviconURLsFromPage(dataFromString(binary), base)), conventional("http://acme.example/dir/"));
}

// References with other schemes are passed through as candidates unchanged. `href=""` resolves to
// the base URL itself.
TEST(SiteScan, HostileReferencesOnlyAddCandidatesTheLoaderSkips) {
  const std::string page = R"html(<html><head>
    <link rel="icon" href="javascript:alert(1)">
    <link rel="icon" href="data:image/png;base64,iVBORw0KGgo=">
    <link rel="icon" href="">
    <link rel="icon">
    </head>)html";
  // An empty reference names the page itself; one without href names nothing.
  EXPECT_EQ(scan(page), plus({"javascript:alert(1)", "data:image/png;base64,iVBORw0KGgo=", "http://acme.example/"},
                             conventional()));
}

// A hostile head (tens of thousands of tags, a tag with thousands of attributes or very long
// names) is bounded before libxml2 sees it: the tags beyond the limits are skipped, the rest of
// the head still counts.
TEST(SiteScan, HeadScanIsBoundedBeforeTheParser) {
  std::string page = "<html><head>";
  // Writes 500 more icon links than `kMaxHeadTags`, each with a distinct index, so the surviving
  // indices show which tags were kept.
  for (std::size_t i = 0; i < kMaxHeadTags + 500; ++i)
    page += "<link rel=\"icon\" href=\"/i" + std::to_string(i) + ".png\">";
  page += "</head>";
  const auto found = scan(page);
  // `kMaxHeadTags + 3` means exactly the first `kMaxHeadTags` links were kept, followed by the
  // three conventional names.
  ASSERT_EQ(found.size(), kMaxHeadTags + 3);
  EXPECT_EQ(found[kMaxHeadTags - 1], "http://acme.example/i" + std::to_string(kMaxHeadTags - 1) + ".png");

  // The itemprop and content attributes count as two, so the loop from 2 brings the tag to
  // `attributes` in total. For example, `metaWith("x", 64, 0)` has 64 attributes. A nonzero
  // `nameLength` adds one more attribute whose name is that many characters long.
  auto metaWith = [](const std::string& image, std::size_t attributes, std::size_t nameLength) {
    std::string tag = "<meta itemprop=\"image\" content=\"/" + image + ".png\"";
    for (std::size_t i = 2; i < attributes; ++i) tag += " a" + std::to_string(i) + "=\"1\"";
    if (nameLength) tag += " " + std::string(nameLength, 'n') + "=\"1\"";
    return tag + ">";
  };
  // Expected: a tag with 64 attributes survives while ones with 65 or 20000 are skipped, and a
  // 64-character attribute name survives while a 65-character one is skipped. The link after all
  // of them must still count.
  const std::string head = "<html><head>" + metaWith("all-64", 64, 0) + metaWith("too-many", 65, 0) +
                           metaWith("many", 20000, 0) + metaWith("name-64", 10, 64) + metaWith("name-65", 10, 65) +
                           "<link rel=\"icon\" href=\"/after.png\"></head>";
  EXPECT_EQ(scan(head), plus({"http://acme.example/all-64.png", "http://acme.example/name-64.png",
                              "http://acme.example/after.png"},
                             conventional()));

  // A spent budget (here its CPU time) stops the scan: the conventional names remain.
  MRVLookupBudget spent(MRVLookupBudget::kMaxRequests, MRVLookupBudget::kMaxSeconds, nullptr, -1);
  // Both checks confirm the budget is spent before the scan, so the scan result below depends on
  // the budget alone.
  EXPECT_TRUE(spent.exhausted());
  EXPECT_FALSE(spent.spend(1));
  EXPECT_EQ(texts(faviconURLsFromPage(dataFromString(head), *NSURL::URLWithString("http://acme.example/"), &spent)),
            conventional());
}

TEST(MarkupLimits, CountsTagsAttributesAndNamesButNotScriptsCommentsOrText) {
  // The cases behave as a limit of three start tags, two attributes per tag and six-character
  // names.
  const MRVMarkupLimits small{3, 2, 6};
  struct Case {
    std::string text;
    bool within;
  };
  // Unlike the site scan, unquoted attributes are counted here, and a ">" inside a quoted value
  // does not end the tag. Text, comments, CDATA, script and style contents (with end tags in any
  // case) and processing instructions add nothing.
  const Case cases[] = {
      {"<a x=1 y='2>3'><b/>text < 5 and 6 > 4</b></a>", true},
      {"<a x=1 y=2 z=3>", false},         // three attributes
      {"<abcdefg>", false},               // a long element name
      {"<a abcdefg=1>", false},           // a long attribute name
      {"<a><b><c></c></b></a>", true},    // three start tags; end tags do not count
      {"<a><b><c><d>", false},            // four
      {"<!-- <a x y z> --><a>", true},
      {"<![CDATA[<a x y z>]]><a>", true},
      {"<script>if (a<b && c<d) x = y z w</script><a>", true},
      {"<SCRIPT>a<b c d e f>g</Script><a>", true},
      {"<style>p<q r s t u {}</style>", true},
      {"<a x y z", false},                // a tag cut off still counts its attributes
      {"<?xml version=\"1.0\" a=\"b\" c=\"d\"?><a>", true},
  };
  for (const auto& c : cases) EXPECT_EQ(MRVMarkupWithinLimits(c.text, small), c.within) << c.text;
}

}  // namespace
