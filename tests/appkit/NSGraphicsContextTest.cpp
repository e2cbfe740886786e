// Drawing into images: clipping to the inscribed ellipse, fills, placing and blending a
// source image, all with the origin in the lower-left corner while bitmap rows run top down.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "TestEnvironment.h"
#include "appkit/NSImage.h"
#include "foundation/NSData.h"

namespace {

// Pixels are 32-bit ARGB values with alpha in the top byte; kClear is what untouched canvas pixels
// read as.
constexpr std::uint32_t kRed = 0xFFFF0000, kBlue = 0xFF0000FF, kWhite = 0xFFFFFFFF, kClear = 0;

::testing::AssertionResult pixelNear(std::uint32_t actual, std::uint32_t expected, int tolerance = 0) {
  // Compares the four 8-bit channels one at a time, each allowed to differ by at most tolerance.
  // For example, 0xFF7F7F7F against 0xFF808080 passes with tolerance 1 and fails with 0.
  for (int shift = 0; shift < 32; shift += 8) {
    int a = (actual >> shift) & 0xFF, e = (expected >> shift) & 0xFF;
    if (std::abs(a - e) > tolerance)
      return ::testing::AssertionFailure() << std::hex << "pixel 0x" << actual << " expected 0x" << expected;
  }
  return ::testing::AssertionSuccess();
}

// Takes the first representation, so the image must have at least one.
const NSBitmapImageRep& bitmap(const NSImageRef& image) { return *image->representations().front(); }

// A w x h image whose pixel (x, y) (rows top down) is colour(x, y).
template <class F>
NSImageRef pixelsFrom(int w, int h, F colour) {
  // Pixels are filled row by row from the top, with x varying fastest within a row.
  std::vector<std::uint32_t> pixels;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) pixels.push_back(colour(x, y));
  return imageWithPixels(w, h, std::move(pixels));
}

NSImageRef solid(int w, int h, std::uint32_t argb) {
  return pixelsFrom(w, h, [&](int, int) { return argb; });
}

// Radii of half the width and half the height turn the rounded rectangle into the inscribed
// ellipse. For the 100 x 50 case, (8, 5) lies outside: ((8−50)/50)² + ((5−25)/25)² ≈ 1.35, which
// is above 1. (50, 1) lies inside, at about 0.92.
TEST(NSGraphicsContext, EvenOddInscribedEllipseClipLeavesTheCornersClear) {
  struct Case {
    double w, h;
    std::vector<std::pair<int, int>> inside, outside;
  };
  const std::vector<Case> cases = {
      {100, 100, {{50, 50}, {50, 2}, {2, 50}, {97, 50}, {50, 97}}, {{0, 0}, {99, 0}, {0, 99}, {99, 99}, {10, 10}, {89, 89}}},
      {100, 50, {{50, 25}, {2, 25}, {97, 24}, {50, 1}}, {{0, 0}, {99, 49}, {8, 5}, {91, 44}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.h);
    NSImageRef canvas = NSImage::imageWithSize(NSMakeSize(c.w, c.h));
    {
      // The context lives only in this block, so drawing is over before any pixel is read.
      NSGraphicsContext context(*canvas);
      context.addClipRoundedRect(NSMakeRect(0, 0, c.w, c.h), c.w * 0.5, c.h * 0.5, NSWindingRule::EvenOdd);
      context.fillRect(NSMakeRect(0, 0, c.w, c.h), NSColor::whiteColor());
    }
    for (auto [x, y] : c.inside) EXPECT_EQ(bitmap(canvas).pixelAt(x, y), kWhite) << x << "," << y;
    for (auto [x, y] : c.outside) EXPECT_EQ(bitmap(canvas).pixelAt(x, y), kClear) << x << "," << y;
  }
}

// Rectangles count from the bottom-left while pixelAt counts rows from the top. The bottom
// quarter, y 0 to 25, covers rows 75 to 99, so (50, 99) is blue and (50, 74) is clear. Expected
// values are premultiplied, which is why white at half alpha reads 0x80808080.
TEST(NSGraphicsContext, FillsUseTheColourAndCountFromTheBottom) {
  struct Case {
    const char* name;
    NSRect rect;
    NSColor color;
    std::pair<int, int> inside, outside;
    std::uint32_t expected;
  };
  const std::vector<Case> cases = {
      {"whole canvas red", NSMakeRect(0, 0, 100, 100), NSColor::colorWithCalibratedRed(1, 0, 0, 1), {0, 0}, {-1, -1}, kRed},
      {"bottom quarter blue", NSMakeRect(0, 0, 100, 25), NSColor::colorWithCalibratedRed(0, 0, 1, 1), {50, 99}, {50, 74}, kBlue},
      {"left half white at half alpha", NSMakeRect(0, 0, 50, 100), NSColor::colorWithCalibratedWhite(1, 0.5), {0, 0}, {50, 0}, 0x80808080},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NSImageRef canvas = NSImage::imageWithSize(NSMakeSize(100, 100));
    {
      NSGraphicsContext context(*canvas);
      context.fillRect(c.rect, c.color);
    }
    EXPECT_TRUE(pixelNear(bitmap(canvas).pixelAt(c.inside.first, c.inside.second), c.expected, 1));
    // A negative x marks a case with no uncovered pixel to check, here the fill of the whole
    // canvas.
    if (c.outside.first >= 0) {
      EXPECT_EQ(bitmap(canvas).pixelAt(c.outside.first, c.outside.second), kClear);
    }
  }
}

TEST(NSGraphicsContext, DrawImagePlacesTheWholeSourceInTheRectangle) {
  // Landscape 200 x 100 (top half red, bottom half blue) at (0, 25) size 100 x 50: pixel rows
  // 25...74 are covered, the red half on top.
  NSImageRef landscape = pixelsFrom(200, 100, [](int, int y) { return y < 50 ? kRed : kBlue; });
  NSImageRef canvas = NSImage::imageWithSize(NSMakeSize(100, 100));
  {
    NSGraphicsContext context(*canvas);
    context.setImageInterpolation(NSImageInterpolation::High);
    // The whole 200 x 100 source is scaled by one half into the 100 x 50 rectangle, without
    // cropping.
    context.drawImage(*landscape, NSMakeRect(0, 25, 100, 50), NSCompositingOperation::SourceOver, 1.0);
  }
  for (int x : {0, 50, 99}) {
    SCOPED_TRACE(x);
    EXPECT_EQ(bitmap(canvas).pixelAt(x, 24), kClear);
    EXPECT_TRUE(pixelNear(bitmap(canvas).pixelAt(x, 25), kRed, 2));
    EXPECT_TRUE(pixelNear(bitmap(canvas).pixelAt(x, 40), kRed, 2));
    EXPECT_TRUE(pixelNear(bitmap(canvas).pixelAt(x, 60), kBlue, 2));
    EXPECT_TRUE(pixelNear(bitmap(canvas).pixelAt(x, 74), kBlue, 2));
    EXPECT_EQ(bitmap(canvas).pixelAt(x, 75), kClear);
  }

  // Portrait 100 x 200 (left half red, right half blue) at (25, 0) size 50 x 100.
  NSImageRef portrait = pixelsFrom(100, 200, [](int x, int) { return x < 50 ? kRed : kBlue; });
  NSImageRef tall = NSImage::imageWithSize(NSMakeSize(100, 100));
  {
    NSGraphicsContext context(*tall);
    context.setImageInterpolation(NSImageInterpolation::High);
    // Here a 100 x 200 source goes into a 50 x 100 rectangle, again at half scale. Columns 25 to
    // 74 are covered: red through column 49 and blue from column 50.
    context.drawImage(*portrait, NSMakeRect(25, 0, 50, 100), NSCompositingOperation::SourceOver, 1.0);
  }
  for (int y : {0, 50, 99}) {
    SCOPED_TRACE(y);
    EXPECT_EQ(bitmap(tall).pixelAt(24, y), kClear);
    EXPECT_TRUE(pixelNear(bitmap(tall).pixelAt(25, y), kRed, 2));
    EXPECT_TRUE(pixelNear(bitmap(tall).pixelAt(74, y), kBlue, 2));
    EXPECT_EQ(bitmap(tall).pixelAt(75, y), kClear);
  }
}

// The fraction scales the source's alpha before blending. For red at 0.5 over white, red gives
// 1·0.5 + 1·0.5 = 1, while green and blue give 0·0.5 + 1·0.5 ≈ 0x80, so 0xFFFF8080. Copy replaces
// the destination with the source, alpha included.
TEST(NSGraphicsContext, FractionAndOperationDecideHowTheSourceBlends) {
  struct Case {
    const char* name;
    std::uint32_t background, source;
    NSCompositingOperation op;
    double fraction;
    std::uint32_t expected;
  };
  const std::vector<Case> cases = {
      {"red at half over white", kWhite, kRed, NSCompositingOperation::SourceOver, 0.5, 0xFFFF8080},
      {"red at half over clear", kClear, kRed, NSCompositingOperation::SourceOver, 0.5, 0x80800000},
      {"half black over white", kWhite, 0x80000000, NSCompositingOperation::SourceOver, 1.0, 0xFF7F7F7F},
      {"half black copied onto white", kWhite, 0x80000000, NSCompositingOperation::Copy, 1.0, 0x80000000},
      {"nothing at fraction zero", kWhite, kRed, NSCompositingOperation::SourceOver, 0.0, kWhite},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The 4 x 4 source is stretched over the whole 10 x 10 canvas, so the centre pixel always lies
    // inside the drawn area.
    NSImageRef canvas = solid(10, 10, c.background);
    NSImageRef source = solid(4, 4, c.source);
    {
      NSGraphicsContext context(*canvas);
      context.drawImage(*source, NSMakeRect(0, 0, 10, 10), c.op, c.fraction);
    }
    EXPECT_TRUE(pixelNear(bitmap(canvas).pixelAt(5, 5), c.expected, 1));
  }
}

// The two-pixel source is stretched to 100 pixels wide. With no interpolation each source pixel
// covers exactly half: columns 0 to 49 red, 50 onward blue. With high interpolation the middle
// mixes both colours, while the far ends stay pure.
TEST(NSGraphicsContext, InterpolationChoosesBetweenBlendingAndNearestPixels) {
  NSImageRef twoPixels = pixelsFrom(2, 1, [](int x, int) { return x == 0 ? kRed : kBlue; });
  auto drawWith = [&](NSImageInterpolation interpolation) {
    NSImageRef canvas = NSImage::imageWithSize(NSMakeSize(100, 100));
    NSGraphicsContext context(*canvas);
    context.setImageInterpolation(interpolation);
    context.drawImage(*twoPixels, NSMakeRect(0, 0, 100, 100), NSCompositingOperation::SourceOver, 1.0);
    return canvas;
  };
  NSImageRef nearest = drawWith(NSImageInterpolation::None);
  EXPECT_EQ(bitmap(nearest).pixelAt(49, 50), kRed);
  EXPECT_EQ(bitmap(nearest).pixelAt(50, 50), kBlue);
  NSImageRef smooth = drawWith(NSImageInterpolation::High);
  const std::uint32_t middle = bitmap(smooth).pixelAt(50, 50);
  // Red and blue both above 40 shows that the middle pixel took colour from both source pixels.
  EXPECT_GT((middle >> 16) & 0xFF, 40u);
  EXPECT_GT(middle & 0xFF, 40u);
  EXPECT_EQ(bitmap(smooth).pixelAt(0, 0), kRed);
  EXPECT_EQ(bitmap(smooth).pixelAt(99, 99), kBlue);
}

// After setSize, the canvas is 50 x 50 points over 100 x 100 pixels, two pixels per point. The
// 25-point square at the origin therefore covers columns 0 to 49 and, counted from the top, rows
// 50 to 99.
TEST(NSGraphicsContext, CanvasPointsMapOntoItsPixels) {
  NSImageRef canvas = NSImage::imageWithSize(NSMakeSize(100, 100));
  canvas->setSize(NSMakeSize(50, 50));
  EXPECT_EQ(bitmap(canvas).pixelsWide, 100);
  {
    NSGraphicsContext context(*canvas);
    context.fillRect(NSMakeRect(0, 0, 25, 25), NSColor::blackColor());
  }
  EXPECT_EQ(bitmap(canvas).pixelAt(0, 99), 0xFF000000u);
  EXPECT_EQ(bitmap(canvas).pixelAt(49, 50), 0xFF000000u);
  EXPECT_EQ(bitmap(canvas).pixelAt(50, 50), kClear);
  EXPECT_EQ(bitmap(canvas).pixelAt(49, 49), kClear);
}

// The expected pairs follow the entry that fits the destination: sides 8 and 16 draw the 16-pixel
// red entry, and sides 24 and 100 the 32-pixel blue one.
TEST(NSGraphicsContext, DrawingUsesTheRepresentationThatFitsTheDestination) {
  // Icon entries: 16 x 16 red, then 32 x 32 blue.
  auto icon = NSImage::imageWithData(
      NSDataWithContentsOfFile(std::string(MRV_SOURCE_DIR) + "/tests/fixtures/images/two_entries.ico").value_or(NSData{}));
  ASSERT_NE(icon, nullptr);
  struct Case {
    double side;
    std::uint32_t expected;
  };
  for (Case c : {Case{8, kRed}, Case{16, kRed}, Case{24, kBlue}, Case{100, kBlue}}) {
    SCOPED_TRACE(c.side);
    NSImageRef canvas = NSImage::imageWithSize(NSMakeSize(c.side, c.side));
    {
      NSGraphicsContext context(*canvas);
      context.drawImage(*icon, NSMakeRect(0, 0, c.side, c.side), NSCompositingOperation::SourceOver, 1.0);
    }
    const int mid = static_cast<int>(c.side / 2);
    EXPECT_TRUE(pixelNear(bitmap(canvas).pixelAt(mid, mid), c.expected, 1));
  }
}

// The image is both source and destination. Its full 20 x 20 content is squeezed into the bottom
// half, rows 10 to 19 from the top. Rows 0 to 9 keep their original red and blue columns.
TEST(NSGraphicsContext, AnImageCanBeDrawnIntoItself) {
  NSImageRef image = pixelsFrom(20, 20, [](int x, int) { return x < 10 ? kRed : kBlue; });
  {
    NSGraphicsContext context(*image);
    context.setImageInterpolation(NSImageInterpolation::None);
    context.drawImage(*image, NSMakeRect(0, 0, 20, 10), NSCompositingOperation::Copy, 1.0);
  }
  EXPECT_EQ(bitmap(image).pixelAt(2, 15), kRed);
  EXPECT_EQ(bitmap(image).pixelAt(17, 15), kBlue);
  EXPECT_EQ(bitmap(image).pixelAt(2, 2), kRed);
}

// Pictures with compressed bytes keep their bitmaps within a budget: past it the least recently
// drawn is released and decoded again, the same, when drawn; one drawn into keeps its bitmap.
TEST(NSGraphicsContext, BitmapsBeyondTheBudgetAreReleasedLeastRecentlyDrawnFirst) {
  // The residency settings are global, so they are saved here and restored at the end for the
  // tests that follow.
  const NSImageResidency saved = imageResidency();
  // An idle interval this long keeps time from releasing anything during the test, leaving the
  // byte budget as the only cause of release.
  imageResidency().idleInterval = 1e9;
  // Room for exactly two resident 100 x 100 bitmaps at 4 bytes a pixel, 80,000 bytes, so a third
  // picture forces one of them out.
  imageResidency().maxResidentBytes = 2 * 100 * 100 * 4;
  auto releasable = [](std::uint32_t argb) {
    NSImageRef image = solid(100, 100, argb);
    // The compressed form is what lets the bitmap be released and rebuilt later; here it is the
    // picture's own TIFF bytes.
    image->setCompressedForm(image->TIFFRepresentation());
    return image;
  };
  NSImageRef a = releasable(kRed), b = releasable(kBlue);
  EXPECT_TRUE(a->isBitmapResident() && b->isBitmapResident());
  EXPECT_EQ(bitmap(a).pixelAt(50, 50), kRed);  // a is now drawn after b
  // The third bitmap goes over the budget. b, last drawn before a was read, is the one released.
  NSImageRef c = releasable(kWhite);
  EXPECT_TRUE(a->isBitmapResident());
  EXPECT_FALSE(b->isBitmapResident());
  EXPECT_TRUE(c->isBitmapResident());

  NSImageRef canvas = NSImage::imageWithSize(NSMakeSize(10, 10));
  {
    NSGraphicsContext context(*canvas);
    // Drawing b decodes it again, and making room for it pushes out a, which is now the least
    // recently drawn.
    context.drawImage(*b, NSMakeRect(0, 0, 10, 10), NSCompositingOperation::Copy, 1.0);
  }
  EXPECT_EQ(bitmap(canvas).pixelAt(5, 5), kBlue);
  // The rebuilt bitmap matches the original pixel for pixel.
  EXPECT_EQ(bitmap(b).pixels, std::vector<std::uint32_t>(100 * 100, kBlue));
  EXPECT_FALSE(a->isBitmapResident());

  // Drawing into a picture changes its pixels, so its bytes no longer describe it.
  {
    NSGraphicsContext context(*c);
    context.fillRect(NSMakeRect(0, 0, 10, 10), NSColor{1, 0, 0, 1});
  }
  EXPECT_FALSE(c->hasCompressedForm());
  // With a budget of zero every releasable bitmap goes, but c lost its compressed form when it was
  // drawn into, so it has to stay.
  imageResidency().maxResidentBytes = 0;
  NSImageReleaseIdleBitmaps();
  EXPECT_TRUE(c->isBitmapResident());
  EXPECT_FALSE(b->isBitmapResident());
  // The 10 x 10 fill at the bottom-left covers rows 90 to 99 counted from the top, so (5, 95) is
  // red.
  EXPECT_EQ(bitmap(c).pixelAt(5, 95), kRed);
  imageResidency() = saved;
}

// A picture whose bytes went to a file keeps only their length and checksum: released, it reads
// the file again. Another program may rewrite or remove that file meanwhile.
TEST(NSGraphicsContext, APictureHeldByItsFileComesBackFromIt) {
  // Each case writes a red picture to a file, releases its bitmap, changes the file or leaves it,
  // and asks for the representations again. It then checks what came back and the single log line,
  // if any.
  ScopedTempHome home;
  LogCapture log;
  const NSImageResidency saved = imageResidency();
  imageResidency().idleInterval = 1e9;
  struct Case {
    const char* name;
    std::optional<NSImageRef> rewrittenWith;  // nullopt: the file stays; nullptr: it is removed
    std::optional<std::uint32_t> comesBack;   // the centre pixel after the release; none: empty
    const char* logged;
  };
  // "not a picture" and "removed" share the null image; the case name then decides whether filler
  // bytes of the original length are written in place of the removed file.
  const std::vector<Case> cases = {
      {"kept", std::nullopt, kRed, nullptr},
      {"rewritten", solid(100, 100, kBlue), kBlue, "was rewritten"},
      {"rewritten at another size", solid(50, 50, kBlue), std::nullopt, "no longer holds it"},
      {"not a picture", nullptr, std::nullopt, "no longer holds it"},
      {"removed", nullptr, std::nullopt, "no longer holds it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    const std::string path = home.path() + "/picture";
    NSImageRef picture = solid(100, 100, kRed);
    const NSData bytes = picture->TIFFRepresentation();
    ASSERT_TRUE(NSDataWriteToFile(bytes, path, true));
    // The bytes just written are handed over so the picture can later tell whether the file still
    // holds them.
    picture->setCompressedFile(path, bytes);
    ASSERT_TRUE(picture->hasCompressedForm());

    imageResidency().maxResidentBytes = 0;
    // A budget of zero releases the one picture that can be reloaded, and the returned count of
    // released bitmaps is therefore 1.
    EXPECT_EQ(NSImageReleaseIdleBitmaps(), 1u);
    EXPECT_FALSE(picture->isBitmapResident());
    if (c.rewrittenWith && *c.rewrittenWith) {
      ASSERT_TRUE(NSDataWriteToFile((*c.rewrittenWith)->TIFFRepresentation(), path, true));
    } else if (c.rewrittenWith) {
      ASSERT_EQ(std::remove(path.c_str()), 0);
      // Same length as the original bytes, so only the content, not the size, tells them apart.
      if (std::string(c.name) == "not a picture") ASSERT_TRUE(NSDataWriteToFile(NSData(bytes.size(), 0x41), path, true));
    }
    // The budget is restored before the read-back, so the reload happens under the usual limit.
    imageResidency().maxResidentBytes = saved.maxResidentBytes;
    const auto reps = picture->representations();
    if (c.comesBack) {
      ASSERT_EQ(reps.size(), 1u);
      EXPECT_EQ(reps.front()->pixels, std::vector<std::uint32_t>(100 * 100, *c.comesBack));
    } else {
      EXPECT_TRUE(reps.empty());
      EXPECT_FALSE(picture->hasCompressedForm()) << "a lost file is not read again at every drawing";
    }
    const auto lines = log.lines();
    if (c.logged) {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_NE(lines.front().find(c.logged), std::string::npos) << lines.front();
    } else {
      EXPECT_TRUE(lines.empty());
    }
    // The file is removed between cases so each case starts from a fresh write.
    std::remove(path.c_str());
  }
  imageResidency() = saved;
}

// A zero, a negative and an overly large size each give an image with no bitmap, and drawing into
// such an image must do nothing rather than fail.
TEST(NSGraphicsContext, CanvasesOfUnusableSizeTakeNoDrawing) {
  for (NSSize size : {NSMakeSize(0, 0), NSMakeSize(-5, 10), NSMakeSize(100000, 100000)}) {
    NSImageRef canvas = NSImage::imageWithSize(size);
    ASSERT_NE(canvas, nullptr);
    EXPECT_TRUE(canvas->representations().empty());
    NSGraphicsContext context(*canvas);
    context.fillRect(NSMakeRect(0, 0, 10, 10), NSColor::blackColor());
  }
}

}  // namespace
