// The clean resize and the badge, checked by the pixels they produce.
#include <gtest/gtest.h>

#include <cstdint>

#include "TestEnvironment.h"
#include "core/MRVAvatarLoader.h"
#include "foundation/NSUserDefaults.h"
#include "services/MRVPluginDelegate.h"

namespace {

NSImageRef solid(int w, int h, unsigned r, unsigned g, unsigned b, unsigned a = 255) {
  return imageWithPixels(w, h, std::vector<std::uint32_t>(static_cast<std::size_t>(w) * h,
                                                            NSPremultipliedPixel(r, g, b, a)));
}

// The pixel at (x, y) with y counted from the bottom, as drawing coordinates are.
std::uint32_t pixel(const NSImageRef& image, int x, int y) {
  const auto& rep = *image->representations().at(0);
  return rep.pixelAt(x, rep.pixelsHigh - 1 - y);
}
unsigned alphaOf(std::uint32_t p) { return p >> 24; }

const std::uint32_t kRed = NSPremultipliedPixel(255, 0, 0, 255);
const std::uint32_t kWhite = NSPremultipliedPixel(255, 255, 255, 255);
const std::uint32_t kBlue = NSPremultipliedPixel(0, 0, 255, 255);

class ImageProcessingTest : public ::testing::Test {
 protected:
  ScopedTempHome home;
  void setMinor(int minor) {
    NSUserDefaults::standardUserDefaults().setObject(PlistValue(minor), "PlatformSystemVersionMinor");
  }
};

TEST_F(ImageProcessingTest, SystemVersionMinorComesFromGestalt) {
  setMinor(9);
  EXPECT_EQ(MRVPluginDelegate::systemVersionMinor(), 9);
  setMinor(-3);
  EXPECT_EQ(MRVPluginDelegate::systemVersionMinor(), -3);  // widened with its sign
}

TEST_F(ImageProcessingTest, PlacementFitsAndCentresTheSource) {
  setMinor(9);  // square avatars, so every margin is visible
  struct Case {
    int w, h;            // source
    double W, H;         // target
    double x, y, d, e;   // where the source must land (lower-left origin)
  };
  const Case cases[] = {
      {200, 100, 100, 100, 0, 25, 100, 50},
      {100, 200, 100, 100, 25, 0, 50, 100},
      {300, 300, 100, 100, 0, 0, 100, 100},
      {40, 10, 100, 100, 0, 37.5, 100, 25},
      {50, 100, 200, 100, 75, 0, 50, 100},   // portrait into a wide target scales by height
      {400, 100, 100, 200, 0, 87.5, 100, 25},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " into " << c.W << "x" << c.H);
    NSImageRef source = solid(c.w, c.h, 255, 0, 0);
    NSImageRef out = MRVAvatarLoader::resizedCleanImage(source, NSMakeSize(c.W, c.H));
    ASSERT_TRUE(out);
    EXPECT_EQ(out->size(), NSMakeSize(c.W, c.H));
    EXPECT_EQ(source->size(), NSMakeSize(c.d, c.e));  // the source's size is changed as drawn
    // Inside the drawn rectangle (2 px from its edges) red, outside it (2 px away) white.
    const int cx = static_cast<int>(c.x + c.d / 2), cy = static_cast<int>(c.y + c.e / 2);
    EXPECT_EQ(pixel(out, cx, cy), kRed);
    EXPECT_EQ(pixel(out, static_cast<int>(c.x) + 2, static_cast<int>(c.y) + 2), kRed);
    EXPECT_EQ(pixel(out, static_cast<int>(c.x + c.d) - 3, static_cast<int>(c.y + c.e) - 3), kRed);
    if (c.y >= 3) {
      EXPECT_EQ(pixel(out, cx, static_cast<int>(c.y) - 3), kWhite);
      EXPECT_EQ(pixel(out, cx, static_cast<int>(c.y + c.e) + 2), kWhite);
    }
    if (c.x >= 3) {
      EXPECT_EQ(pixel(out, static_cast<int>(c.x) - 3, cy), kWhite);
      EXPECT_EQ(pixel(out, static_cast<int>(c.x + c.d) + 2, cy), kWhite);
    }
  }
}

TEST_F(ImageProcessingTest, BackgroundColourFillsTheMargins) {
  setMinor(9);
  NSImageRef out = MRVAvatarLoader::resizedCleanImage(solid(200, 100, 255, 0, 0), NSMakeSize(100, 100),
                                                      NSColor::colorWithCalibratedRed(0, 0, 1, 1));
  EXPECT_EQ(pixel(out, 50, 5), kBlue);
  EXPECT_EQ(pixel(out, 50, 50), kRed);
}

TEST_F(ImageProcessingTest, RoundFromVersionTenSquareBelow) {
  struct Case { int minor; bool round; };
  for (const Case c : {Case{9, false}, Case{10, true}, Case{15, true}}) {
    SCOPED_TRACE(c.minor);
    setMinor(c.minor);
    NSImageRef out = MRVAvatarLoader::resizedCleanImage(solid(200, 100, 255, 0, 0), NSMakeSize(100, 100));
    // Corner: outside the inscribed circle.
    for (auto [x, y] : {std::pair{1, 1}, {98, 1}, {1, 98}, {98, 98}}) {
      if (c.round)
        EXPECT_EQ(alphaOf(pixel(out, x, y)), 0u) << x << "," << y;
      else
        EXPECT_EQ(pixel(out, x, y), kWhite) << x << "," << y;
    }
    // Inside the circle: the white margin and the picture.
    EXPECT_EQ(pixel(out, 50, 10), kWhite);
    EXPECT_EQ(pixel(out, 50, 50), kRed);
  }
}

TEST_F(ImageProcessingTest, BadgeIsTheOverlayStretchedOverTheWholeAvatar) {
  setMinor(15);
  MRVAvatarLoader loader;
  NSImageRef avatar = MRVAvatarLoader::resizedCleanImage(solid(100, 100, 255, 0, 0), NSMakeSize(100, 100));
  NSImageRef unchanged = MRVAvatarLoader::resizedCleanImage(solid(100, 100, 255, 0, 0), NSMakeSize(100, 100));
  loader.addOverlayToImage(avatar);  // no overlay image: nothing drawn
  EXPECT_EQ(avatar->TIFFRepresentation(), unchanged->TIFFRepresentation());

  // A 10 x 10 overlay whose upper-left quarter is opaque blue, the rest transparent.
  std::vector<std::uint32_t> px(100, NSPremultipliedPixel(0, 0, 0, 0));
  for (int row = 0; row < 5; ++row)
    for (int col = 0; col < 5; ++col) px[row * 10 + col] = kBlue;
  loader.setOverlayImage(imageWithPixels(10, 10, px));
  loader.addOverlayToImage(avatar);
  EXPECT_EQ(pixel(avatar, 25, 75), kBlue);   // upper-left quarter of the avatar
  EXPECT_EQ(pixel(avatar, 1, 98), kBlue);    // also over the transparent corner
  EXPECT_EQ(pixel(avatar, 75, 25), kRed);    // the rest shows the picture
  EXPECT_EQ(pixel(avatar, 75, 75), kRed);
  EXPECT_EQ(alphaOf(pixel(avatar, 98, 1)), 0u);
}

}  // namespace
