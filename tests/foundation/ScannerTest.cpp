// The scanner: markers found without regard to case, blanks skipped, hexadecimal numbers.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "foundation/NSScanner.h"

namespace {

// With case ignored by default, "<head" matches "<HEAD", so the text before it is "<html>" and the
// location stops at the marker's start for scanString to consume. The second half turns case
// sensitivity on and rewinds to 0 to show the other behaviour.
TEST(Scanner, ScansUpToAMarkerWithoutRegardToCase) {
  const std::string page = "  <html><HEAD><title>x</title></Head><body>";
  NSScanner scanner(page);
  std::string_view before;
  ASSERT_TRUE(scanner.scanUpToString("<head", &before));
  EXPECT_EQ(before, "<html>");  // leading blanks skipped
  EXPECT_TRUE(scanner.scanString("<head"));
  ASSERT_TRUE(scanner.scanUpToString("</head>", &before));
  EXPECT_EQ(before, "><title>x</title>");
  EXPECT_TRUE(scanner.scanString("</HEAD>"));
  EXPECT_FALSE(scanner.isAtEnd());

  scanner.setCaseSensitive(true);
  scanner.setScanLocation(0);
  // No "<head" in this exact case exists, so the scan runs to the end of the page and still
  // answers true, because it read some text.
  ASSERT_TRUE(scanner.scanUpToString("<head"));
  EXPECT_EQ(scanner.scanLocation(), page.size());  // only "<HEAD" is there
  EXPECT_TRUE(scanner.isAtEnd());
}

// scanUpToString answers false whenever it reads no text. Blanks that are skipped before the
// marker, or before the end, do not count as text read.
TEST(Scanner, ScanUpToAnswersNoWhenTheMarkerIsFirstOrNothingIsLeft) {
  NSScanner atMarker(" \n\t<head>");
  EXPECT_FALSE(atMarker.scanUpToString("<head"));
  EXPECT_TRUE(atMarker.scanString("<head"));

  NSScanner blanks(" \xC2\xA0\xE3\x80\x80\r\n");  // no-break and ideographic spaces are blanks
  EXPECT_TRUE(blanks.isAtEnd());
  EXPECT_FALSE(blanks.scanUpToString("<head"));

  NSScanner noSkip(" <head");
  // With skipping off, the leading blank is kept and handed back as the text before the marker.
  noSkip.setSkipsWhitespace(false);
  std::string_view before;
  ASSERT_TRUE(noSkip.scanUpToString("<head", &before));
  EXPECT_EQ(before, " ");
}

TEST(Scanner, HexIntegers) {
  struct Case {
    std::string text;
    bool ok;
    std::uint32_t value;
    std::size_t location;
  };
  // Leading blanks are skipped, as in " Fe" ending at 3. Reading stops at the first non-hex
  // character, as in "fz" ending at 1. In "0x" and "0xg" only the "0" is read, so the location is
  // 1. Nine digits overflow 32 bits: the value clamps to UINT32_MAX, yet all 9 characters are
  // consumed.
  const Case cases[] = {
      {"ff", true, 255, 2},       {" Fe", true, 254, 3},       {"f ", true, 15, 1},
      {"fz", true, 15, 1},        {"zf", false, 0, 0},         {"", false, 0, 0},
      {"0x1A", true, 26, 4},      {"0x", true, 0, 1},          {"0xg", true, 0, 1},
      {"  ", false, 0, 0},        {"fffffffff", true, UINT32_MAX, 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    NSScanner scanner(c.text);
    std::uint32_t value = 0;
    EXPECT_EQ(scanner.scanHexInt(&value), c.ok);
    EXPECT_EQ(value, c.value);
    EXPECT_EQ(scanner.scanLocation(), c.location);
  }
}

}  // namespace
