// One thread changes an image's size while others draw it and decode images.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "TestEnvironment.h"
#include "appkit/ImageCodecs.h"
#include "appkit/NSImage.h"
#include "foundation/NSData.h"

namespace {

// Every size the sizer sets has a width twice its height (200 x 100 or 100 x 50), so any reading
// where width != 2 * height means width and height came from different setSize calls. Meanwhile
// three drawers each draw the same source 60 times.
TEST(NSImageConcurrency, SizeChangesWhileOtherThreadsDrawTheImage) {
  std::vector<std::uint32_t> pixels;
  // Rows 0 to 49 get one colour and rows 50 to 99 another, so the 200 x 100 source is two 200 x 50
  // bands; the drawers look for both bands in what they draw.
  for (int y = 0; y < 100; ++y)
    for (int x = 0; x < 200; ++x) pixels.push_back(y < 50 ? 0xFFFF0000u : 0xFF0000FFu);
  NSImageRef source = imageWithPixels(200, 100, std::move(pixels));
  ASSERT_NE(source, nullptr);

  // Only raised after every drawer has joined, so the size keeps changing for as long as any
  // drawer is drawing.
  std::atomic<bool> stop{false};
  std::atomic<int> tornReads{0};
  std::thread sizer([&] {
    // Width and height always change together; a reader must never see a mix of two sizes.
    for (int i = 0; !stop; ++i) {
      // Even i sets 200 x 100 and odd i sets 100 x 50, so consecutive passes always switch between
      // the two sizes.
      source->setSize(i % 2 ? NSMakeSize(100, 50) : NSMakeSize(200, 100));
      NSSize s = source->size();
      if (s.width != 2 * s.height) ++tornReads;
    }
  });
  std::vector<std::thread> drawers;
  std::atomic<int> wrongPixels{0};
  for (int t = 0; t < 3; ++t) {
    drawers.emplace_back([&] {
      for (int i = 0; i < 60; ++i) {
        NSImageRef canvas = NSImage::imageWithSize(NSMakeSize(100, 100));
        {
          NSGraphicsContext context(*canvas);
          context.setImageInterpolation(NSImageInterpolation::High);
          // The destination is the 100 x 50 strip from y 25 to y 75, the same 2:1 shape as either
          // source size, so the bands fill it without distortion whichever size is current.
          context.drawImage(*source, NSMakeRect(0, 25, 100, 50), NSCompositingOperation::SourceOver, 1.0);
        }
        NSSize s = source->size();
        if (s.width != 2 * s.height) ++tornReads;
        const NSBitmapImageRep& rep = *canvas->representations().front();
        // (50, 30) and (50, 70) lie inside the drawn strip, one in each half, and must hold the
        // colour of the source's first and last 50 rows; (50, 10) lies outside the strip and must
        // still be 0.
        if (rep.pixelAt(50, 30) != 0xFFFF0000u || rep.pixelAt(50, 70) != 0xFF0000FFu || rep.pixelAt(50, 10) != 0)
          ++wrongPixels;
      }
    });
  }
  // Drawers are joined before stop is raised; raising it first would end the size changes while
  // drawing is still going on.
  for (auto& t : drawers) t.join();
  stop = true;
  sizer.join();
  EXPECT_EQ(tornReads.load(), 0);
  EXPECT_EQ(wrongPixels.load(), 0);
}

// Pictures are released as soon as another is drawn (a budget of nothing) while several
// threads draw them: every drawing shows the whole picture, whether its bytes are in memory or
// in a file read again.
TEST(NSImageConcurrency, PicturesReleasedWhileOthersDrawThemAreDrawnWhole) {
  ScopedTempHome home;
  // The residency settings are global, so they are saved here and written back once the drawers
  // and the releaser have finished.
  const NSImageResidency saved = imageResidency();
  imageResidency().maxResidentBytes = 0;
  std::vector<NSImageRef> pictures;
  for (std::uint32_t i = 0; i < 8; ++i) {
    // Red is i * 30 and blue is 255 - i * 30, at most 210 for i = 7, so each channel fits in a
    // byte; i = 3 gives red 90, green 0, blue 165.
    const std::uint32_t argb = 0xFF000000u | (i * 30) << 16 | (255 - i * 30);
    pictures.push_back(imageWithPixels(64, 64, std::vector<std::uint32_t>(64 * 64, argb)));
    NSData bytes = pictures.back()->TIFFRepresentation();
    const std::string file = home.path() + "/" + std::to_string(i);
    // Odd pictures are written to a file and attached with setCompressedFile; even ones keep their
    // TIFF bytes with setCompressedForm. Both ways of bringing back a released bitmap get
    // exercised.
    if (i % 2 == 1) {
      ASSERT_TRUE(NSDataWriteToFile(bytes, file, true));
      pictures.back()->setCompressedFile(file, std::move(bytes));
    } else {
      pictures.back()->setCompressedForm(std::move(bytes));
    }
  }
  std::atomic<int> wrongPixels{0};
  std::atomic<bool> stop{false};
  // Releases idle bitmaps in a tight loop, so a picture can lose its bitmap between any two draws.
  std::thread releaser([&] {
    while (!stop) NSImageReleaseIdleBitmaps();
  });
  std::vector<std::thread> drawers;
  for (int t = 0; t < 3; ++t) {
    drawers.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // Thread t draws picture (3i + t) % 8, so at step i the three threads draw three
        // consecutive pictures; e.g. i = 2, t = 1 gives picture 7.
        const NSImage& picture = *pictures[(i * 3 + t) % pictures.size()];
        // Same formula as when the pictures were built, with the same index; picture 7 gives red
        // 210 and blue 45.
        const std::uint32_t expected = 0xFF000000u | ((i * 3 + t) % 8 * 30) << 16 | (255 - (i * 3 + t) % 8 * 30);
        NSImageRef canvas = NSImage::imageWithSize(NSMakeSize(16, 16));
        {
          NSGraphicsContext context(*canvas);
          // Copy replaces the canvas pixels, so opposite corners (0, 0) and (15, 15) must equal
          // the picture's colour exactly.
          context.drawImage(picture, NSMakeRect(0, 0, 16, 16), NSCompositingOperation::Copy, 1.0);
        }
        const auto reps = canvas->representations();
        if (reps.front()->pixelAt(0, 0) != expected || reps.front()->pixelAt(15, 15) != expected) ++wrongPixels;
      }
    });
  }
  for (auto& t : drawers) t.join();
  stop = true;
  releaser.join();
  EXPECT_EQ(wrongPixels.load(), 0);
  imageResidency() = saved;
}

TEST(NSImageConcurrency, DecodersRunOnSeveralThreadsAtOnce) {
  // Seven fixtures in different formats; four threads decoding each 20 times make 560 decodes, and
  // every one must succeed.
  const std::string dir = std::string(MRV_SOURCE_DIR) + "/tests/fixtures/images/";
  std::vector<NSData> files;
  for (const char* name : {"pattern.png", "bands.jpg", "pattern.gif", "pattern.tif", "pattern_lossless.webp",
                           "pattern_24.bmp", "two_entries.ico"})
    files.push_back(NSDataWithContentsOfFile(dir + name).value_or(NSData{}));
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i)
        for (const NSData& data : files) {
          NSImageRef image = NSImage::imageWithData(data);
          // An empty TIFF representation counts as a failure, so decoding must produce pixels that
          // can be encoded again.
          if (!image || image->TIFFRepresentation().empty()) ++failures;
        }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST(NSImageConcurrency, DecodesBeyondTheBudgetWaitTheirTurnInsteadOfFailing) {
  const NSImageDecodeLimits saved = imageDecodeLimits();
  // Room for two full-size decodes of the 800 x 600 fixture (about 3 MB each) at a time.
  imageDecodeLimits().maxBytesInFlight = 7 * 1024 * 1024;
  const NSData jpg = NSDataWithContentsOfFile(std::string(MRV_SOURCE_DIR) + "/tests/fixtures/images/large.jpg")
                         .value_or(NSData{});
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  // Six threads decode the JPEG five times each, 30 decodes in all; none may fail for lack of
  // budget.
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i)
        if (!NSImage::imageWithData(jpg)) ++failures;
    });
  }
  for (auto& t : threads) t.join();
  // Restored before the checks so that a failed expectation cannot leave the small budget set.
  imageDecodeLimits() = saved;
  EXPECT_EQ(failures.load(), 0);
  // Zero bytes in flight afterwards shows that every reservation was released once its decode
  // ended.
  EXPECT_EQ(mrv::image::DecodeReservation::bytesInFlight(), 0u);
}

}  // namespace
