// Decoding every supported container from small fixture files (written by
// scripts/artwork/make_test_images.cpp with the real encoders), refusing damaged and oversized
// input, and the TIFF and PNG encodings.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "appkit/NSImage.h"
#include "foundation/NSData.h"

namespace {

constexpr std::uint32_t kRed = 0xFFFF0000, kGreen = 0xFF00FF00, kBlue = 0xFF0000FF, kWhite = 0xFFFFFFFF;
constexpr std::uint32_t kClear = 0;
constexpr std::uint32_t kHalfWhite = 0x80808080;  // white at alpha 128, premultiplied

std::string fixturePath(const std::string& name) { return std::string(MRV_SOURCE_DIR) + "/tests/fixtures/images/" + name; }

NSData fixture(const std::string& name) {
  auto data = NSDataWithContentsOfFile(fixturePath(name));
  if (!data) ADD_FAILURE() << "missing fixture " << name;
  return data.value_or(NSData{});
}

struct Sample {
  int x, y;
  std::uint32_t argb;
};

// Channel-wise comparison; lossy formats get a tolerance.
::testing::AssertionResult pixelNear(std::uint32_t actual, std::uint32_t expected, int tolerance) {
  // Each pass isolates one 8-bit channel, from blue at shift 0 up to alpha at shift 24, so a
  // tolerance applies per channel rather than to the packed value. With tolerance 0 the check is
  // exact: 0xFFFE0000 against kRed fails on the red channel, which is off by one.
  for (int shift = 0; shift < 32; shift += 8) {
    int a = (actual >> shift) & 0xFF, e = (expected >> shift) & 0xFF;
    if (std::abs(a - e) > tolerance)
      return ::testing::AssertionFailure() << std::hex << "pixel 0x" << actual << " expected 0x" << expected;
  }
  return ::testing::AssertionSuccess();
}

// Width, height and samples describe only the first representation, while reps counts all of them.
// Tolerance stays 0 for lossless formats, and only the JPEG and lossy WebP cases raise it.
struct FormatCase {
  std::string file;
  int width, height;
  std::size_t reps;
  std::vector<Sample> samples;
  int tolerance = 0;
};

// The pattern fixture is 5 x 3: rows red, green, blue; (4,0) clear, (4,1) white at alpha 128
// where the format has alpha, else white.
const std::vector<Sample> kPatternWithAlpha = {{0, 0, kRed}, {3, 1, kGreen}, {0, 2, kBlue}, {4, 2, kBlue},
                                               {4, 0, kClear}, {4, 1, kHalfWhite}};
// Formats without alpha show white at both (4,0) and (4,1), where the alpha pattern has a clear
// pixel and a half-white one.
const std::vector<Sample> kPatternOpaque = {{0, 0, kRed}, {3, 1, kGreen}, {0, 2, kBlue}, {4, 0, kWhite},
                                            {4, 1, kWhite}};
// The 24 rows split into thirds of eight, so rows 3, 12 and 20 each land inside a band and away
// from its edges.
const std::vector<Sample> kBands = {{16, 3, kRed}, {16, 12, kGreen}, {16, 20, kBlue}};

// Each of the nine rows gets its own colour, with red rising by 28 per row and green falling by
// 28. Because an interlaced GIF stores rows out of order, any misplaced row shows up. Row 8, for
// example, expects red 224 and green 31.
std::vector<Sample> interlacedRows() {
  std::vector<Sample> rows;
  for (int y = 0; y < 9; ++y)
    rows.push_back({1, y, 0xFF000000u | std::uint32_t(y * 28) << 16 | std::uint32_t(255 - y * 28) << 8 | 7});
  return rows;
}

// For the icons, the width and height given are those of the first entry.
std::vector<FormatCase> formatCases() {
  return {
      {"pattern.png", 5, 3, 1, kPatternWithAlpha},
      {"one_pixel.png", 1, 1, 1, {{0, 0, 0xFF0A141E}}},
      {"bands.jpg", 32, 24, 1, kBands, 12},
      {"bands_progressive.jpg", 32, 24, 1, kBands, 16},
      {"red_cmyk.jpg", 16, 16, 1, {{8, 8, kRed}}, 8},
      {"pattern.gif", 5, 3, 1, {{0, 0, kRed}, {3, 1, kGreen}, {0, 2, kBlue}, {4, 0, kClear}, {4, 1, kWhite}}},
      {"rows_interlaced.gif", 3, 9, 1, interlacedRows()},
      {"pattern.tif", 5, 3, 1, kPatternWithAlpha},
      {"two_pages.tif", 5, 3, 2, {{0, 0, kRed}, {0, 2, kBlue}, {4, 0, kClear}}},
      {"pattern_lossless.webp", 5, 3, 1, kPatternWithAlpha},
      {"bands_lossy.webp", 32, 24, 1, kBands, 16},
      {"pattern_24.bmp", 5, 3, 1, kPatternOpaque},
      {"pattern_8_topdown.bmp", 5, 3, 1, kPatternOpaque},
      {"pattern_32_alpha.bmp", 5, 3, 1, kPatternWithAlpha},
      {"pattern_32_noalpha.bmp", 5, 3, 1, kPatternOpaque},
      {"two_entries.ico", 16, 16, 2, {{0, 0, kClear}, {1, 0, kRed}, {15, 15, kRed}}},
      {"masked.ico", 8, 8, 1, {{0, 0, kClear}, {3, 7, kClear}, {4, 0, kGreen}, {7, 7, kGreen}}},
      {"large_entry.ico", 256, 256, 1, {{0, 0, 0xFF285078}, {255, 255, 0xFF285078}}},
  };
}

// Restores the shared limits when a test changed them.
struct LimitsGuard {
  NSImageDecodeLimits saved = imageDecodeLimits();
  // Restoring in the destructor brings the limits back even when an ASSERT returns early, so a
  // tightened limit cannot leak into later tests.
  ~LimitsGuard() { imageDecodeLimits() = saved; }
};

// Every fixture must decode with its width and height and pixels in top-down order, and the image
// size must follow the first representation.
TEST(NSImageDecode, EveryFormatGivesItsPixelSizeAndPixelsTopDown) {
  for (const FormatCase& c : formatCases()) {
    SCOPED_TRACE(c.file);
    NSImageRef image = NSImage::imageWithData(fixture(c.file));
    ASSERT_NE(image, nullptr);
    ASSERT_EQ(image->representations().size(), c.reps);
    const NSBitmapImageRep& rep = *image->representations().front();
    EXPECT_EQ(rep.pixelsWide, c.width);
    EXPECT_EQ(rep.pixelsHigh, c.height);
    // There is one packed uint32 per pixel in row-major order, so the buffer length is exactly
    // width times height.
    EXPECT_EQ(rep.pixels.size(), static_cast<std::size_t>(c.width) * c.height);
    EXPECT_EQ(image->size(), NSMakeSize(c.width, c.height));
    for (const Sample& s : c.samples)
      EXPECT_TRUE(pixelNear(rep.pixelAt(s.x, s.y), s.argb, c.tolerance)) << "at " << s.x << "," << s.y;
  }
}

TEST(NSImageDecode, IconEntriesBecomeRepresentationsInFileOrder) {
  NSImageRef image = NSImage::imageWithData(fixture("two_entries.ico"));
  ASSERT_NE(image, nullptr);
  const auto& reps = image->representations();
  ASSERT_EQ(reps.size(), 2u);
  // The first entry is a 16 x 16 red DIB, the second a 32 x 32 blue PNG.
  EXPECT_EQ(reps[0]->pixelsWide, 16);
  EXPECT_EQ(reps[0]->pixelAt(8, 8), kRed);
  EXPECT_EQ(reps[1]->pixelsWide, 32);
  EXPECT_EQ(reps[1]->pixelsHigh, 32);
  EXPECT_EQ(reps[1]->pixelAt(31, 31), kBlue);
  // The image size follows the first entry, 16 x 16, even though the second entry is larger.
  EXPECT_EQ(image->size(), NSMakeSize(16, 16));
}

TEST(NSImageDecode, SecondTiffPageIsItsOwnRepresentation) {
  NSImageRef image = NSImage::imageWithData(fixture("two_pages.tif"));
  ASSERT_NE(image, nullptr);
  ASSERT_EQ(image->representations().size(), 2u);
  // The second page has a size of its own (2 x 2), so the check shows it was decoded on its own
  // terms rather than copied from page one.
  const NSBitmapImageRep& page = *image->representations()[1];
  EXPECT_EQ(page.pixelsWide, 2);
  EXPECT_EQ(page.pixelsHigh, 2);
  EXPECT_EQ(page.pixelAt(1, 1), 0xFF000000u);
}

TEST(NSImageDecode, LargeJpegIsDecodedAtAScaleThatStillCoversTheWantedSize) {
  const NSData large = fixture("large.jpg");  // 800 x 600: red, green, blue bands
  struct Case {
    int wanted, width, height;
  };
  // JPEG scales come in eighths, and the smallest one whose shorter side still reaches the wanted
  // size is chosen. For 100, a quarter gives 150 while an eighth gives only 75. For 75, an eighth
  // gives exactly 75. For 450, six eighths give 450 x 600. A wanted size of 0, or one beyond the
  // picture, keeps 800 x 600, so there is no upscaling.
  for (Case c : {Case{0, 800, 600}, Case{100, 200, 150}, Case{75, 100, 75}, Case{300, 400, 300},
                 Case{450, 600, 450}, Case{600, 800, 600}, Case{5000, 800, 600}}) {
    SCOPED_TRACE(c.wanted);
    NSImageRef image = NSImage::imageWithData(large, c.wanted);
    ASSERT_NE(image, nullptr);
    const NSBitmapImageRep& rep = *image->representations().front();
    EXPECT_EQ(rep.pixelsWide, c.width);
    EXPECT_EQ(rep.pixelsHigh, c.height);
    // Sampling at one sixth and five sixths of the height lands in the middle of the top and
    // bottom bands at every scale.
    EXPECT_TRUE(pixelNear(rep.pixelAt(c.width / 2, c.height / 6), kRed, 24));
    EXPECT_TRUE(pixelNear(rep.pixelAt(c.width / 2, c.height * 5 / 6), kBlue, 24));
  }
}

TEST(NSImageDecode, JpegLimitsApplyToTheInputAndToTheScaledOutput) {
  LimitsGuard guard;
  // The bitmap limit counts what is decoded: 800 x 600 is too many pixels, a 200 x 150 scale is not.
  imageDecodeLimits().maxPixelCount = 200 * 150;
  // Full size is 480000 pixels, far above the 30000 allowed.
  EXPECT_EQ(NSImage::imageWithData(fixture("large.jpg")), nullptr);
  // At a quarter scale the decode is 200 x 150, exactly 30000 pixels, so the pixel limit is
  // inclusive.
  EXPECT_NE(NSImage::imageWithData(fixture("large.jpg"), 100), nullptr);
  // The dimension limit counts the input, since the library's buffers follow it.
  imageDecodeLimits() = guard.saved;
  imageDecodeLimits().maxPixelDimension = 300;
  // The output would be 200 x 150, but the 800-pixel input is over 300, so the decode is refused.
  EXPECT_EQ(NSImage::imageWithData(fixture("large.jpg"), 100), nullptr);
}

// Bands of red, green and blue, top to bottom, as premultiplied pixels.
std::vector<std::uint32_t> bands(int w, int h) {
  // With h = 300, rows 0 to 99 are red, 100 to 199 green and 200 to 299 blue.
  std::vector<std::uint32_t> pixels(static_cast<std::size_t>(w) * h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) pixels[static_cast<std::size_t>(y) * w + x] = y < h / 3 ? kRed : y < 2 * h / 3 ? kGreen : kBlue;
  return pixels;
}

// A 24-bit bottom-up BMP of the pixels.
NSData bmpOf(int w, int h, const std::vector<std::uint32_t>& pixels) {
  // Each row is padded to a multiple of four bytes. For example, w = 5 needs 15 bytes per row and
  // gets 16, while w = 400 needs 1200 and needs no padding.
  const std::uint32_t stride = (static_cast<std::uint32_t>(w) * 3 + 3) / 4 * 4;
  // The 54 bytes are a 14-byte file header followed by a 40-byte info header. Every field left at
  // zero, compression among them, stays zero.
  NSData d(54 + stride * h, 0);
  auto le32 = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) d[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  d[0] = 'B';
  d[1] = 'M';
  // The offsets are file size at 2, pixel offset at 10, info header size at 14, width at 18,
  // height at 22, planes at 26 and bits per pixel at 28. A positive height marks the file as
  // bottom-up.
  le32(2, static_cast<std::uint32_t>(d.size()));
  le32(10, 54);
  le32(14, 40);
  le32(18, static_cast<std::uint32_t>(w));
  le32(22, static_cast<std::uint32_t>(h));
  d[26] = 1;
  d[28] = 24;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // File row y holds source row h - 1 - y, which is what makes the file bottom-up.
      const std::uint32_t p = pixels[static_cast<std::size_t>(h - 1 - y) * w + x];
      std::uint8_t* out = &d[54 + y * stride + x * 3];
      // Pixels are written in blue, green, red byte order with alpha dropped, so only opaque input
      // survives unchanged.
      out[0] = static_cast<std::uint8_t>(p);
      out[1] = static_cast<std::uint8_t>(p >> 8);
      out[2] = static_cast<std::uint8_t>(p >> 16);
    }
  return d;
}

TEST(NSImageDecode, LargePicturesWantedSmallAreReducedByWholePixels) {
  const int w = 400, h = 300;
  const std::vector<std::uint32_t> pixels = bands(w, h);
  NSImageRef source = imageWithPixels(w, h, pixels);
  ASSERT_NE(source, nullptr);
  struct Case {
    const char* format;
    NSData data;
  };
  for (const Case& c : {Case{"png", source->PNGRepresentation()}, Case{"bmp", bmpOf(w, h, pixels)}}) {
    SCOPED_TRACE(c.format);
    struct Want {
      int wanted, width, height;
    };
    // The largest factor whose shorter side still covers the wanted size; edge cells are partial.
    for (Want want : {Want{0, 400, 300}, Want{100, 134, 100}, Want{70, 100, 75}, Want{150, 200, 150},
                      Want{151, 400, 300}}) {
      SCOPED_TRACE(want.wanted);
      NSImageRef image = NSImage::imageWithData(c.data, want.wanted);
      ASSERT_NE(image, nullptr);
      const NSBitmapImageRep& rep = *image->representations().front();
      EXPECT_EQ(rep.pixelsWide, want.width);
      EXPECT_EQ(rep.pixelsHigh, want.height);
      // Checking the top-right, the centre and the bottom-left catches both flipped and mirrored
      // output.
      EXPECT_EQ(rep.pixelAt(want.width - 1, 0), kRed);
      EXPECT_EQ(rep.pixelAt(want.width / 2, want.height / 2), kGreen);
      EXPECT_EQ(rep.pixelAt(0, want.height - 1), kBlue);
    }
  }
}

TEST(NSImageDecode, EveryReducingFormatCoversTheWantedSize) {
  struct Case {
    const char* file;
    int wanted, width, height;
  };
  // WebP scales in libwebp; GIF reduces on its canvas, interlaced or not.
  for (Case c : {Case{"bands_lossy.webp", 8, 11, 8}, Case{"bands_lossy.webp", 24, 32, 24},
                 Case{"rows_interlaced.gif", 1, 1, 3}, Case{"pattern.gif", 1, 2, 1}}) {
    SCOPED_TRACE(std::string(c.file) + " at " + std::to_string(c.wanted));
    NSImageRef image = NSImage::imageWithData(fixture(c.file), c.wanted);
    ASSERT_NE(image, nullptr);
    const NSBitmapImageRep& rep = *image->representations().front();
    EXPECT_EQ(rep.pixelsWide, c.width);
    EXPECT_EQ(rep.pixelsHigh, c.height);
  }
  NSImageRef bands = NSImage::imageWithData(fixture("bands_lossy.webp"), 8);
  ASSERT_NE(bands, nullptr);
  const NSBitmapImageRep& rep = *bands->representations().front();
  // In the 11 x 8 output, row 1 still lies in the red band and row 6 in the blue band.
  EXPECT_TRUE(pixelNear(rep.pixelAt(5, 1), kRed, 24));
  EXPECT_TRUE(pixelNear(rep.pixelAt(5, 6), kBlue, 24));
}

TEST(NSImageDecode, ReducedPixelsAreTheAverageOfTheCellTheyCover) {
  // Four columns: opaque white, clear, half-transparent red, opaque black; reduced by two.
  std::vector<std::uint32_t> pixels;
  for (int y = 0; y < 2; ++y)
    for (std::uint32_t p : {kWhite, kClear, NSPremultipliedPixel(255, 0, 0, 128), 0xFF000000u}) pixels.push_back(p);
  NSImageRef source = imageWithPixels(4, 2, pixels);
  ASSERT_NE(source, nullptr);
  NSImageRef image = NSImage::imageWithData(source->PNGRepresentation(), 1);
  ASSERT_NE(image, nullptr);
  const NSBitmapImageRep& rep = *image->representations().front();
  ASSERT_EQ(rep.pixelsWide, 2);  // the shorter side (2) still covers one pixel at a factor of two
  ASSERT_EQ(rep.pixelsHigh, 1);
  // Premultiplied averaging: white beside clear is half-transparent white, not grey.
  EXPECT_EQ(rep.pixelAt(0, 0), kHalfWhite);
  // Half-transparent red is premultiplied as alpha 128 and red 128. Averaged with opaque black,
  // alpha is (128 + 255) / 2 = 191.5, rounding to 0xC0, and red is 128 / 2 = 64, which is 0x40.
  EXPECT_EQ(rep.pixelAt(1, 0), 0xC0400000u);
}

TEST(NSImageDecode, EveryDecoderRefusesImagesBeyondTheLimits) {
  LimitsGuard guard;
  for (const FormatCase& c : formatCases()) {
    // This skips only the 1 x 1 fixture. Every other fixture has a side above 4 and more than 10
    // pixels, so both limits must refuse it.
    if (c.width * c.height < 12) continue;
    SCOPED_TRACE(c.file);
    const NSData data = fixture(c.file);
    // Each limit is tightened alone from the saved values, so a refusal shows that particular
    // limit is enforced.
    imageDecodeLimits() = guard.saved;
    imageDecodeLimits().maxPixelDimension = 4;
    EXPECT_EQ(NSImage::imageWithData(data), nullptr) << "dimension limit";
    imageDecodeLimits() = guard.saved;
    imageDecodeLimits().maxPixelCount = 10;
    EXPECT_EQ(NSImage::imageWithData(data), nullptr) << "pixel count limit";
  }
}

// This is the bitwise CRC-32 that PNG chunks carry. The mask 0u - (c & 1) is all ones when the low
// bit is set, which applies the polynomial without a branch.
std::uint32_t crc32(const std::uint8_t* p, std::size_t n) {
  std::uint32_t c = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < n; ++i) {
    c ^= p[i];
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
  }
  return ~c;
}

// The value is written big-endian, the byte order of PNG fields.
void putBE32(NSData& d, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) d[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

// The fixture with its header claiming 20000 x 20000 pixels (still a well-formed header).
NSData claimingHugeSize(const std::string& file) {
  NSData d = fixture(file);
  if (file.ends_with(".png")) {
    // After the 8-byte signature and the IHDR length and type, the width sits at 16 and the height
    // at 20. The CRC at 29 covers the 4 type bytes plus the 13 data bytes, so the header stays
    // valid and only its size can be the reason for refusal.
    putBE32(d, 16, 20000);
    putBE32(d, 20, 20000);
    putBE32(d, 29, crc32(&d[12], 17));
  } else if (file.ends_with(".jpg")) {
    // The loop looks for the FF C0 frame marker. After the marker, the 2-byte length and the
    // precision byte come the height at i+5 and the width at i+7, both big-endian. The bound i + 9
    // < size keeps i + 8 in range.
    for (std::size_t i = 2; i + 9 < d.size(); ++i)
      if (d[i] == 0xFF && d[i + 1] == 0xC0) {
        d[i + 5] = d[i + 7] = 20000 >> 8;
        d[i + 6] = d[i + 8] = 20000 & 0xFF;
        break;
      }
  } else if (file.ends_with(".gif")) {
    // The GIF logical screen width and height are little-endian at offsets 6 and 8.
    d[6] = d[8] = 20000 & 0xFF;
    d[7] = d[9] = 20000 >> 8;
  } else if (file.ends_with(".bmp")) {
    // Only the low two bytes of each 32-bit field are written, because 20000 fits in 16 bits and
    // the fixture's small size already leaves the high bytes at zero.
    d[18] = d[22] = 20000 & 0xFF;
    d[19] = d[23] = 20000 >> 8;
  }
  return d;
}

TEST(NSImageDecode, DamagedOrHostileInputGivesNoImage) {
  // The fixed seed makes the noise the same on every run, so a failure can be repeated.
  std::mt19937 random(7);
  auto noise = [&](std::size_t n, const std::string& prefix) {
    NSData d(prefix.begin(), prefix.end());
    while (d.size() < n) d.push_back(static_cast<std::uint8_t>(random()));
    return d;
  };
  auto truncated = [](NSData d, std::size_t keep) {
    // Taking the minimum means that asking to keep more than the data holds leaves it whole.
    d.resize(std::min(keep, d.size()));
    return d;
  };
  const NSData png = fixture("pattern.png"), jpg = fixture("bands.jpg"), gif = fixture("pattern.gif");
  const NSData tif = fixture("pattern.tif"), webp = fixture("pattern_lossless.webp"), bmp = fixture("pattern_24.bmp");
  const NSData ico = fixture("two_entries.ico");
  struct Case {
    const char* name;
    NSData data;
  };
  const std::vector<Case> cases = {
      {"empty", {}},
      {"20 zero bytes", NSData(20, 0)},
      {"PNG signature padded to 20 bytes", [&] {
         NSData d = truncated(png, 8);
         // The result is the 8-byte signature followed by 12 zero bytes.
         d.resize(20, 0);
         return d;
       }()},
      {"random", noise(4096, "")},
      {"random after PNG signature", noise(4096, std::string("\x89PNG\r\n\x1a\n", 8))},
      {"random after JPEG marker", noise(4096, "\xFF\xD8\xFF")},
      {"random after GIF signature", noise(4096, "GIF89a")},
      {"random after TIFF header", noise(4096, std::string("II*\0", 4))},
      {"random after WebP header", noise(4096, std::string("RIFF\0\x10\0\0WEBPVP8 ", 16))},
      {"random after BMP signature", noise(4096, "BM")},
      {"random after icon header", noise(4096, std::string("\0\0\1\0\2\0", 6))},
      {"truncated PNG", truncated(png, png.size() / 2)},
      {"truncated JPEG", truncated(jpg, jpg.size() - 200)},
      {"truncated GIF", truncated(gif, gif.size() - 12)},
      {"truncated TIFF", truncated(tif, tif.size() / 2)},
      {"truncated WebP", truncated(webp, webp.size() / 2)},
      {"truncated BMP", truncated(bmp, bmp.size() - 5)},
      {"icon directory only", truncated(ico, 6 + 32)},
      {"PNG claiming 20000 x 20000", claimingHugeSize("pattern.png")},
      {"JPEG claiming 20000 x 20000", claimingHugeSize("bands.jpg")},
      {"GIF claiming 20000 x 20000", claimingHugeSize("pattern.gif")},
      {"BMP claiming 20000 x 20000", claimingHugeSize("pattern_24.bmp")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(NSImage::imageWithData(c.data), nullptr);
  }
  // The damaged copies really differ from decodable originals only by the damage.
  EXPECT_NE(NSImage::imageWithData(png), nullptr);
  EXPECT_NE(NSImage::imageWithData(jpg), nullptr);
}

TEST(NSImageDecode, FilesAreReadFromDisk) {
  NSImageRef image = NSImage::imageWithContentsOfFile(fixturePath("pattern.png"));
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->size(), NSMakeSize(5, 3));
  // A missing file gives a null image, just as undecodable bytes do.
  EXPECT_EQ(NSImage::imageWithContentsOfFile(fixturePath("no_such_file.png")), nullptr);
}

std::vector<std::uint32_t> randomPremultiplied(std::size_t count, unsigned seed) {
  std::mt19937 random(seed);
  std::vector<std::uint32_t> pixels(count);
  for (std::uint32_t& p : pixels) {
    // About a quarter of the pixels are fully clear, and a third of the rest fully opaque. The
    // remainder have partial alpha, so premultiplied edge cases are all exercised.
    unsigned a = random() % 4 == 0 ? 0 : random() % 3 == 0 ? 255 : random() % 256;
    p = NSPremultipliedPixel(random() % 256, random() % 256, random() % 256, a);
  }
  return pixels;
}

TEST(NSImageEncode, TiffRoundTripKeepsEveryPixelExactly) {
  const int w = 37, h = 23;
  // The odd sizes 37 x 23 give rows with no convenient alignment.
  std::vector<std::uint32_t> pixels = randomPremultiplied(w * h, 11);
  NSImageRef image = imageWithPixels(w, h, pixels);
  ASSERT_NE(image, nullptr);
  NSData tiff = image->TIFFRepresentation();
  ASSERT_GT(tiff.size(), 8u);
  NSImageRef back = NSImage::imageWithData(tiff);
  ASSERT_NE(back, nullptr);
  ASSERT_EQ(back->representations().size(), 1u);
  EXPECT_EQ(back->representations().front()->pixelsWide, w);
  EXPECT_EQ(back->representations().front()->pixelsHigh, h);
  // TIFF has to give back the premultiplied values bit for bit, partial alpha included.
  EXPECT_EQ(back->representations().front()->pixels, pixels);
}

TEST(NSImageEncode, PngRoundTripKeepsOpaqueAndClearPixelsExactly) {
  const int w = 19, h = 7;
  std::vector<std::uint32_t> pixels = randomPremultiplied(w * h, 12);
  NSImageRef image = imageWithPixels(w, h, pixels);
  ASSERT_NE(image, nullptr);
  NSImageRef back = NSImage::imageWithData(image->PNGRepresentation());
  ASSERT_NE(back, nullptr);
  const NSBitmapImageRep& rep = *back->representations().front();
  ASSERT_EQ(rep.pixels.size(), pixels.size());
  for (std::size_t i = 0; i < pixels.size(); ++i) {
    // Alpha is the top byte of each packed pixel.
    const unsigned alpha = pixels[i] >> 24;
    // Straight alpha in the file costs at most one step of rounding per channel.
    EXPECT_TRUE(pixelNear(rep.pixels[i], pixels[i], alpha == 0 || alpha == 255 ? 0 : 1)) << i;
  }
}

TEST(NSImageEncode, ImagesWithoutBitmapsEncodeToNothing) {
  // The image has a size of 10 x 10 but no representations, so both encoders have nothing to
  // write.
  NSImage empty({}, NSMakeSize(10, 10));
  EXPECT_TRUE(empty.TIFFRepresentation().empty());
  EXPECT_TRUE(empty.PNGRepresentation().empty());
  // Three pixels cannot fill a 2 x 2 image, so no image is made.
  EXPECT_EQ(imageWithPixels(2, 2, {1, 2, 3}), nullptr);
}

}  // namespace
