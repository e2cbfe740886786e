/*
 * Checks that NSURL parses text of any scheme into its parts, rejects text that is not a URL, and
 * resolves relative references against a base. Each test walks a table of inputs, and SCOPED_TRACE
 * names the input behind any failure. A parsed URL must give back its text unchanged from
 * absoluteString.
 */
#include <gtest/gtest.h>

#include "foundation/NSURL.h"

namespace {

// One expected parse. nullopt means the part is absent, which differs from an empty string:
// "?#fff" has a bare '?', so it expects query "", while a URL with no '?' expects nullopt.
struct Parsed {
  const char* text;
  std::optional<std::string> scheme, host;
  std::string path;
  std::optional<std::string> query;
};

TEST(NSURLTest, ParsesURLsOfAnyScheme) {
  using std::nullopt;
  const Parsed cases[] = {
      {"http://example.com/a/b?x=1&y=%40", "http", "example.com", "/a/b", "x=1&y=%40"},
      {"https://127.0.0.1:8080/avatar/ab12?size=medium", "https", "127.0.0.1", "/avatar/ab12", "size=medium"},
      {"mirovia://refresh", "mirovia", "refresh", "/", nullopt},
      {"MIROVIA://Refresh", "mirovia", "Refresh", "/", nullopt},
      {"file:///etc/passwd", "file", nullopt, "/etc/passwd", nullopt},
      {"mailto:someone@example.com", "mailto", nullopt, "someone@example.com", nullopt},
      {"data:image/png;base64,AAAA", "data", nullopt, "image/png;base64,AAAA", nullopt},
      {"http://[::1]/x#frag", "http", "[::1]", "/x", nullopt},
      {"http://a.com/icon.png?#fff", "http", "a.com", "/icon.png", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto url = NSURL::URLWithString(c.text);
    ASSERT_TRUE(url);
    EXPECT_EQ(url->absoluteString(), c.text);
    EXPECT_EQ(url->scheme(), c.scheme);
    EXPECT_EQ(url->host(), c.host);
    EXPECT_EQ(url->path(), c.path);
    EXPECT_EQ(url->query(), c.query);
  }
}

TEST(NSURLTest, TextThatIsNoURLGivesNothing) {
  // Each string breaks a different rule: no scheme, a scheme that starts with a digit, a blank,
  // non-ASCII text, a bad percent escape, brackets or braces, a trailing newline, or an empty
  // authority.
  for (const char* text : {"", "example.com/path", "://x", "1http://x", "http://exa mple.com", "http://a.com/é",
                           "http://a.com/%zz", "http://a.com/<b>", "http://a.com/{x}", "mirovia://refresh\n",
                           "http://a.com/x?c=#f f", "http://"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(NSURL::URLWithString(text));
  }
}

TEST(NSURLTest, ResolvesReferencesAgainstABase) {
  auto base = NSURL::URLWithString("http://a.com/dir/page.html?q=1");
  ASSERT_TRUE(base);
  // For example, "../up.png" against /dir/page.html drops "page.html" and "dir" to give /up.png.
  // "?y=2" keeps the path and swaps only the query. An empty reference gives back the whole base.
  const std::pair<const char*, const char*> cases[] = {
      {"icon.png", "http://a.com/dir/icon.png"},
      {"/favicon.ico", "http://a.com/favicon.ico"},
      {"//cdn.example/x.png", "http://cdn.example/x.png"},
      {"../up.png", "http://a.com/up.png"},
      {"?y=2", "http://a.com/dir/page.html?y=2"},
      {"", "http://a.com/dir/page.html?q=1"},
      {"https://other.com/i.png", "https://other.com/i.png"},
  };
  for (const auto& [reference, expected] : cases) {
    SCOPED_TRACE(reference);
    auto url = NSURL::URLWithString(reference, *base);
    ASSERT_TRUE(url);
    EXPECT_EQ(url->absoluteString(), expected);
  }
  // A reference with blanks gives nothing; it is not encoded.
  EXPECT_FALSE(NSURL::URLWithString("icon with blanks.png", *base));
}

}  // namespace
