// Hostile pictures under the product's own limits: headers that ask for more pixels than their
// bytes could hold, inputs beyond the decoder's caps, icon directories that repeat or keep
// failing, and the process-wide budget of decodes in flight.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ImageBombs.h"
#include "appkit/ImageCodecs.h"
#include "appkit/NSImage.h"
#include "foundation/NSData.h"

namespace {

NSData fixture(const std::string& name) {
  auto data = NSDataWithContentsOfFile(std::string(MRV_SOURCE_DIR) + "/tests/fixtures/images/" + name);
  if (!data) ADD_FAILURE() << "missing fixture " << name;
  return data.value_or(NSData{});
}

struct LimitsGuard {
  NSImageDecodeLimits saved = imageDecodeLimits();
  ~LimitsGuard() { imageDecodeLimits() = saved; }
};

TEST(NSImageBombs, EveryBombGivesNoImageAndLeavesNothingReserved) {
  const NSData progressive = fixture("bands_progressive.jpg");
  const NSData pngBomb = mrv::bombs::png();
  struct Case {
    const char* name;
    NSData data;
    std::size_t size;  // as measured when these were found, so the cases stay what they were
  };
  const std::vector<Case> cases = {
      {"PNG header of 8192 x 4882 with no pixel data", pngBomb, 65},
      {"GIF screen and frame of 8192 x 4882", mrv::bombs::gif(), 35},
      {"lossless WebP header of 8192 x 4882", mrv::bombs::webp(), 33},
      {"TIFF page of 8192 x 4882 whose strip lies outside the file", mrv::bombs::tiff(), 130},
      {"progressive JPEG of 38000 x 4400 (input beyond the dimension cap)", mrv::bombs::jpeg(progressive), 1'004'000},
      {"progressive JPEG of 8000 x 8000 (coefficients beyond the library's memory)",
       mrv::bombs::jpeg(progressive, 8000, 8000, 140'000), 140'000},
      {"icon of 256 entries sharing the PNG bomb", mrv::bombs::ico(pngBomb), 4'167},
      {"icon of 256 entries each with its own PNG bomb", mrv::bombs::ico(pngBomb, 256, true), 20'742},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.data.size(), c.size);
    for (int wanted : {0, 100}) EXPECT_EQ(NSImage::imageWithData(c.data, wanted), nullptr) << wanted;
    EXPECT_EQ(mrv::image::DecodeReservation::bytesInFlight(), 0u);
  }
}

TEST(NSImageBombs, AHeaderMayDeclareOnlyWhatItsBytesCouldDescribe) {
  using mrv::image::declaredSizeAllowed;
  EXPECT_TRUE(declaredSizeAllowed(100, 100, 10, 1000));
  EXPECT_FALSE(declaredSizeAllowed(100, 101, 10, 1000));
  EXPECT_FALSE(declaredSizeAllowed(8193, 1, 1'000'000, 1000));
  EXPECT_FALSE(declaredSizeAllowed(0, 10, 1'000'000, 1000));
}

TEST(NSImageBombs, IconEntriesAreCountedAcrossTheDirectory) {
  NSImageRef small = imageWithPixels(16, 16, std::vector<std::uint32_t>(256, 0xFFFF0000u));
  ASSERT_NE(small, nullptr);
  const NSData png = small->PNGRepresentation();
  NSData broken = png;
  broken[29] ^= 0xFF;  // the header's checksum no longer matches
  struct Case {
    const char* name;
    NSData data;
    std::size_t reps;
  };
  NSData failingFirst = mrv::bombs::ico(broken, 6, true);
  // Entries 0 to 3 fail; entries 4 and 5 point at a good picture.
  for (std::size_t i = 4; i < 6; ++i) {
    const std::size_t at = 6 + 16 * 6 + i * broken.size();
    std::copy(png.begin(), png.end(), failingFirst.begin() + static_cast<std::ptrdiff_t>(at));
  }
  NSData oneFailure = failingFirst;
  std::copy(png.begin(), png.end(), oneFailure.begin() + 6 + 16 * 6);
  const std::vector<Case> cases = {
      {"256 entries of one picture: decoded once", mrv::bombs::ico(png), 1},
      {"256 distinct pictures: the attempts are capped", mrv::bombs::ico(png, 256, true), 32},
      {"four failures stop the scan", failingFirst, 0},
      {"three failures do not", oneFailure, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NSImageRef image = NSImage::imageWithData(c.data);
    if (c.reps == 0) {
      EXPECT_EQ(image, nullptr);
    } else {
      ASSERT_NE(image, nullptr);
      EXPECT_EQ(image->representations().size(), c.reps);
    }
  }

  // Declared pixels count whether or not an entry decodes: with room for 600 pixels, two
  // 16 x 16 entries fit and the third is never tried.
  LimitsGuard guard;
  imageDecodeLimits().maxPixelCount = 600;
  NSImageRef image = NSImage::imageWithData(mrv::bombs::ico(png, 5, true));
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->representations().size(), 2u);
}

TEST(NSImageBombs, ADecodeLargerThanTheWholeBudgetFailsAtOnce) {
  LimitsGuard guard;
  const NSData jpg = fixture("large.jpg");  // 800 x 600: 1.9 MB as a bitmap
  imageDecodeLimits().maxBytesInFlight = 2 * 1024 * 1024;
  EXPECT_EQ(NSImage::imageWithData(jpg), nullptr);
  EXPECT_NE(NSImage::imageWithData(jpg, 100), nullptr) << "a reduced scale fits";
  EXPECT_EQ(mrv::image::DecodeReservation::bytesInFlight(), 0u);
}

TEST(NSImageBombs, ANestedShareNeverWaitsForItsOwnCaller) {
  LimitsGuard guard;
  imageDecodeLimits().maxBytesInFlight = 1000;
  auto outer = mrv::image::DecodeReservation::acquire(900);
  ASSERT_TRUE(outer.has_value());
  EXPECT_FALSE(mrv::image::DecodeReservation::acquire(200).has_value()) << "would wait for itself";
  auto inner = mrv::image::DecodeReservation::acquire(100);
  EXPECT_TRUE(inner.has_value());
  EXPECT_EQ(mrv::image::DecodeReservation::bytesInFlight(), 1000u);
  inner.reset();
  outer.reset();
  EXPECT_EQ(mrv::image::DecodeReservation::bytesInFlight(), 0u);
}

}  // namespace
