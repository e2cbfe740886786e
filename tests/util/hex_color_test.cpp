// Hex colours: the tile colour text of a web site and the reverse form.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "util/NSColor+VLHexColor.h"

namespace {

// Components as the conversion computes them: the scanned byte over 255 in single precision.
double c(unsigned byte) { return static_cast<float>(byte) / 255.0f; }

TEST(ColorWithHex, ReadsThreeAndSixDigitFormsAndRefusesOtherLengths) {
  struct Case {
    std::string text;
    std::optional<NSColor> color;
  };
  const NSColor white = NSColor::colorWithCalibratedRed(1, 1, 1, 1);
  const Case cases[] = {
      {"#fff", white},
      {"fff", white},
      {"#ffffff", white},
      {"##fff", white},  // every "#" goes, not only the first
      {"f#f#f", white},
      {"#FfF", white},
      {"#2b5797", NSColor{c(0x2b), c(0x57), c(0x97), 1}},
      {"#000", NSColor{0, 0, 0, 1}},
      {"#a1b", NSColor{c(0xaa), c(0x11), c(0xbb), 1}},
      {"#ff", std::nullopt},
      {"#ffff", std::nullopt},
      {"", std::nullopt},
      {"#", std::nullopt},
      {"#fffffff", std::nullopt},
      {"\xC3\xA9\xC3\xA9\xC3\xA9", NSColor{0, 0, 0, 1}},  // three characters, none a digit
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.text);
    auto color = colorWithHex(k.text);
    ASSERT_EQ(color.has_value(), k.color.has_value());
    if (!color) continue;
    EXPECT_FLOAT_EQ(color->red, k.color->red);
    EXPECT_FLOAT_EQ(color->green, k.color->green);
    EXPECT_FLOAT_EQ(color->blue, k.color->blue);
    EXPECT_EQ(color->alpha, 1.0);
  }
}

TEST(ColorWithHex, PairsThatAreNotHexShrinkOrShiftTheComponents) {
  struct Case {
    std::string text;
    double r, g, b;
  };
  const Case cases[] = {
      {"#2b57zz", c(0x2b), c(0x57), 0},  // last pair not hex: blue 0
      {"#zz2b57", c(0x2b), c(0x57), 0},  // first pair not hex: the others move forward
      {"#2bz757", c(0x2b), c(0x57), 0},  // a pair with a non-digit second: the middle one shifts
      {"#2b5f z", c(0x2b), c(0x5f), 0},
      {"#2b5fz7", c(0x2b), c(0x5f), 0},
      {"#2b5f7z", c(0x2b), c(0x5f), c(0x7)},  // second character not hex: the first digit alone
      {"#2b 757", c(0x2b), c(0x7), c(0x57)},  // a blank before a digit is skipped
      {"#zzz", 0, 0, 0},
      {"#0x0x0x", 0, 0, 0},
      {std::string("#2b\0" "757", 7), c(0x2b), 0, 0},  // a NUL ends the walk
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.text);
    auto color = colorWithHex(k.text);
    ASSERT_TRUE(color);
    EXPECT_FLOAT_EQ(color->red, k.r);
    EXPECT_FLOAT_EQ(color->green, k.g);
    EXPECT_FLOAT_EQ(color->blue, k.b);
  }
}

TEST(HexColor, SixUpperCaseDigitsTruncated) {
  EXPECT_EQ(hexColor(NSColor::whiteColor()), "#FFFFFF");
  EXPECT_EQ(hexColor(NSColor::blackColor()), "#000000");
  EXPECT_EQ(hexColor(NSColor::colorWithCalibratedRed(0.5, 0.5, 0.5, 1)), "#7F7F7F");
  EXPECT_EQ(hexColor(NSColor::colorWithCalibratedRed(43 / 255.0, 87 / 255.0, 151 / 255.0, 1)), "#2B5797");
  // The round trip through the text keeps every byte.
  for (const char* text : {"#2B5797", "#00FF10", "#ABCDEF", "#010203"})
    EXPECT_EQ(hexColor(*colorWithHex(text)), text);
}

}  // namespace
