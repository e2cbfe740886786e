// Blank normalisation, substring tests, quoted-printable decoding and URL escaping.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/NSString+VLAdditions.h"

namespace {

// Inner runs of spaces, tabs and Unicode space separators become one space, and leading and
// trailing ones are dropped. CR and LF stay, and so do the blanks next to them, as "a \n b" shows.
TEST(RemovingWhitespace, CollapsesBlanksButKeepsLineBreaks) {
  struct Case { const char* in; const char* out; };
  const Case cases[] = {
      {"  a \t b  ", "a b"},
      {"", ""},
      {" \t ", ""},
      {"a\nb", "a\nb"},
      {"a \n b", "a \n b"},
      {"a\r\nb", "a\r\nb"},
      {"one  two   three", "one two three"},
      {"a\xC2\xA0\xE2\x80\x83" "b", "a b"},  // no-break space, em space (category Zs)
      {"\xE3\x80\x80x\xE3\x80\x80", "x"},    // ideographic space
      {"caf\xC3\xA9  bar", "caf\xC3\xA9 bar"},
  };
  for (const auto& c : cases) EXPECT_EQ(stringByRemovingWhitespace(c.in), c.out) << c.in;
}

// An empty substring never matches, even in empty text. Unless NSLiteralSearch is given, composed
// and decomposed forms compare equal. NSAnchoredSearch pins the match to the start, or to the end
// when combined with NSBackwardsSearch. NSRegularExpressionSearch reads sub as a pattern and can
// be combined with case insensitivity.
TEST(ContainsString, OptionsTable) {
  struct Case { const char* s; const char* sub; NSStringCompareOptions opts; bool found; };
  const Case cases[] = {
      {"xabcx", "abc", 0, true},
      {"xabcx", "ABC", 0, false},
      {"xabcx", "ABC", NSCaseInsensitiveSearch, true},
      {"xabcx", "", 0, false},
      {"", "", NSCaseInsensitiveSearch, false},
      {"Stra\xC3\x9F" "e", "STRASSE", NSCaseInsensitiveSearch, true},  // full case folding
      {"\xC3\x89LISE", "\xC3\xA9lise", NSCaseInsensitiveSearch, true},
      {"caf\xC3\xA9", "cafe\xCC\x81", 0, true},               // composed vs decomposed
      {"caf\xC3\xA9", "cafe\xCC\x81", NSLiteralSearch, false},
      {"caf\xC3\xA9", "cafe", NSDiacriticInsensitiveSearch, true},
      {"caf\xC3\xA9", "cafe", 0, false},
      {"abcdef", "abc", NSAnchoredSearch, true},
      {"abcdef", "def", NSAnchoredSearch, false},
      {"abcdef", "def", NSAnchoredSearch | NSBackwardsSearch, true},
      {"abcdef", "cd", NSBackwardsSearch, true},
      {"flickr.com/photos/x", "flickr\\.com/photos/[a-z]+", NSRegularExpressionSearch, true},
      {"FLICKR", "flickr", NSRegularExpressionSearch | NSCaseInsensitiveSearch, true},
  };
  // The substring, text and option bits are printed so a failing row can be found.
  for (const auto& c : cases)
    EXPECT_EQ(containsString(c.s, c.sub, c.opts), c.found)
        << "'" << c.sub << "' in '" << c.s << "' options " << c.opts;
}

// An empty list gives false and nullopt. The first list entry found in the text is returned, so
// "two" wins although "one" comes first in the text. Matching is case-sensitive unless the options
// say otherwise.
TEST(ContainsWords, AnyAndFirstInListOrder) {
  const std::vector<std::string> none;
  EXPECT_FALSE(containsWordsInArray("anything", none));
  EXPECT_EQ(firstContainingWordFromArray("anything", none), std::nullopt);

  const std::vector<std::string> words{"zzz", "two", "one"};
  EXPECT_TRUE(containsWordsInArray("one two", words));
  EXPECT_EQ(firstContainingWordFromArray("one two", words), "two");  // list order, not text order
  EXPECT_FALSE(containsWordsInArray("ONE TWO", words));
  EXPECT_TRUE(containsWordsInArray("ONE TWO", words, NSCaseInsensitiveSearch));
  EXPECT_EQ(firstContainingWordFromArray("xx ONE", words, NSCaseInsensitiveSearch), "one");
  EXPECT_EQ(firstContainingWordFromArray("nothing", words), std::nullopt);
  // Words are substrings; an empty entry never matches.
  EXPECT_EQ(firstContainingWordFromArray("phone", std::vector<std::string>{"", "on"}), "on");
}

// "=" with two hex digits gives one byte. "=" before CR or LF is a soft break that takes exactly
// one line-break byte, so in "A=\r\nB" the LF stays. Decoded bytes are read as UTF-8 first, then
// in the fallback encoding. If neither accepts them the result is nullopt.
TEST(QuotedPrintable, DecodesValidInput) {
  struct Case { std::string in; std::optional<std::string> out; NSStringEncoding fallback; };
  const Case cases[] = {
      {"A=3DB", "A=B", NSUTF8StringEncoding},
      {"A=\nB", "AB", NSUTF8StringEncoding},
      {"A=\rB", "AB", NSUTF8StringEncoding},
      {"A=\r\nB", "A\nB", NSUTF8StringEncoding},  // only one line-break byte goes with "="
      {"A=00B", "A", NSUTF8StringEncoding},       // a decoded NUL ends the text
      {"", "", NSUTF8StringEncoding},
      {"caf=C3=A9", "caf\xC3\xA9", NSISOLatin1StringEncoding},  // UTF-8 first
      {"caf=E9", "caf\xC3\xA9", NSISOLatin1StringEncoding},     // then the fallback
      {"caf=E9", std::nullopt, NSUTF8StringEncoding},
      {"caf=E9", std::nullopt, NSASCIIStringEncoding},
  };
  for (const auto& c : cases)
    EXPECT_EQ(stringWithQuotedPrintableString(c.in.c_str(), c.fallback), c.out) << c.in;
  // A null pointer gives nullopt rather than an exception.
  EXPECT_EQ(stringWithQuotedPrintableString(nullptr, NSUTF8StringEncoding), std::nullopt);
}

// Lower-case hex digits are refused: the first case fails on 'd'. A "=" without two following
// characters is a premature end. The message names the fault and quotes the whole input, and
// what() carries the same text.
TEST(QuotedPrintable, MalformedInputRaisesWithTheMessage) {
  struct Case { const char* in; std::string message; };
  const Case cases[] = {
      {"A=3db", "Invalid character 'd' in quoted printable string: A=3db"},
      {"A=xy", "Invalid character 'x' in quoted printable string: A=xy"},
      {"A=G0", "Invalid character 'G' in quoted printable string: A=G0"},
      {"ABC=", "Premature end in quoted printable string: ABC="},
      {"ABC=4", "Premature end in quoted printable string: ABC=4"},
      {"=", "Premature end in quoted printable string: ="},
  };
  for (const auto& c : cases) {
    try {
      stringWithQuotedPrintableString(c.in, NSUTF8StringEncoding);
      // Reached only if the call returned instead of throwing.
      ADD_FAILURE() << "no exception for " << c.in;
    } catch (const NSInternalInconsistencyException& e) {
      EXPECT_EQ(e.message(), c.message);
      EXPECT_STREQ(e.what(), c.message.c_str());
      EXPECT_EQ(e.source(), "NSString+VLAdditions");
      EXPECT_EQ(e.operation(), "stringWithQuotedPrintableString:encoding:");
    }
  }
}

// Only letters, digits and "-._~" stay. Every other byte becomes "%" and two upper-case hex
// digits, "%" itself included, so escaped text is escaped again ("%20" becomes "%2520"). A
// multi-byte character is escaped byte by byte.
TEST(UrlEncoded, EscapesAllButUnreservedCharacters) {
  struct Case { const char* in; const char* out; };
  const Case cases[] = {
      {"a b", "a%20b"},
      {"a&b", "a%26b"},
      {"AZaz09-._~", "AZaz09-._~"},
      {"100%", "100%25"},
      {"%20", "%2520"},
      {"!*'\"();:@&=+$,/?#[]", "%21%2A%27%22%28%29%3B%3A%40%26%3D%2B%24%2C%2F%3F%23%5B%5D"},
      {"<{|}>\\^`", "%3C%7B%7C%7D%3E%5C%5E%60"},
      {"\xC3\xA9", "%C3%A9"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(urlEncodedString(c.in), c.out) << c.in;
}

// Exactly the view's length is read. An empty view into longer text gives nothing, and an embedded
// NUL becomes "%00" instead of ending the input.
TEST(UrlEncoded, UsesExactlyTheViewsBytes) {
  const std::string_view text("a b&c", 5);
  struct Case { std::string_view in; const char* out; };
  const Case cases[] = {
      {text.substr(0, 0), ""},  // empty, but followed by more text in memory
      {text.substr(2, 0), ""},
      {text.substr(0, 3), "a%20b"},
      {std::string_view("a\0b", 3), "a%00b"},
  };
  for (const auto& c : cases) EXPECT_EQ(urlEncodedString(c.in), c.out) << c.in;
}

}  // namespace
