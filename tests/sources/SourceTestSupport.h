#pragma once
// Shared pieces of the source tests: a private HOME with the service settings pointed at a
// recording server on 127.0.0.1, a record of the picture notifications, and picture helpers.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "RecordingServer.h"
#include "TestEnvironment.h"
#include "appkit/NSImage.h"
#include "core/MRVAvatarLoader.h"
#include "foundation/NSNotificationCenter.h"
#include "foundation/NSOperationQueue.h"
#include "foundation/NSURLConnection.h"
#include "foundation/NSUserDefaults.h"
#include "foundation/RunLoop.h"
#include "host/MRVSourceTable.h"

namespace sourcetest {

// The Gravatar service's setting, as users and tests set it.
inline constexpr const char* kMRVGravatarURLKey = "MRVGravatarURL";
// A source's shared loader, by its name in the table.
inline MRVAvatarLoader& sharedLoaderNamed(const char* name) { return MRVSharedLoader(MRVSourceRowNamed(name)); }
// Switches every source that has a switch off (a lookup then starts only the always-on ones).
inline void switchEverySourceOff() {
  for (const MRVSourceRow& row : MRVSourceTable())
    if (row.switchKey) NSUserDefaults::standardUserDefaults().setBool(false, row.switchKey);
}

struct Report {
  std::string email;
  NSImageRef image;
};

// Every "PhotoAvailableNotification" posted while alive (they are posted on the main thread).
class ReportRecorder {
 public:
  ReportRecorder() {
    token_ = NSNotificationCenter::defaultCenter().addObserverForName(
        kMRVPhotoAvailableNotification, [this](const NSNotification& n) {
          Report r;
          auto it = n.userInfo.find(kMRVPhotoAvailableEmailKey);
          if (it != n.userInfo.end()) r.email = it->second;
          if (auto image = std::any_cast<NSImageRef>(&n.object)) r.image = *image;
          std::lock_guard<std::mutex> g(lock_);
          reports_.push_back(std::move(r));
        });
  }
  ~ReportRecorder() { NSNotificationCenter::defaultCenter().removeObserver(token_); }
  std::vector<Report> reports() const {
    std::lock_guard<std::mutex> g(lock_);
    return reports_;
  }
  std::vector<Report> reportsFor(const std::string& email) const {
    std::vector<Report> out;
    for (auto& r : reports())
      if (r.email == email) out.push_back(r);
    return out;
  }

 private:
  mutable std::mutex lock_;
  std::vector<Report> reports_;
  NSNotificationCenter::Token token_ = 0;
};

// Runs the main loop until the loader's queue is idle and every block it handed to the main
// queue has run.
inline bool settle(MRVAvatarLoader& loader, double limitSeconds = 15) {
  return pumpMainUntil(
      [&] { return loader.loaderQueue()->operationCount() == 0 && !NSRunLoop::hasPendingBlocks(); },
      limitSeconds);
}

// A solid w x h picture (straight colour components 0...255), as PNG bytes.
inline NSData pngOf(int w, int h, unsigned r, unsigned g, unsigned b, unsigned a = 255) {
  std::vector<std::uint32_t> px(static_cast<std::size_t>(w) * h, NSPremultipliedPixel(r, g, b, a));
  NSImageRef image = imageWithPixels(w, h, std::move(px));
  return image ? image->PNGRepresentation() : NSData{};
}

// A w x h picture of opaque noise, as PNG bytes: it does not compress, so it is large.
inline NSData noisyPngOf(int w, int h) {
  std::vector<std::uint32_t> px(static_cast<std::size_t>(w) * h);
  std::uint32_t state = 2463534242u;
  for (auto& p : px) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    p = 0xff000000u | (state & 0x00ffffffu);
  }
  NSImageRef image = imageWithPixels(w, h, std::move(px));
  return image ? image->PNGRepresentation() : NSData{};
}

// The straight components of a pixel of the first representation (lower-left origin, as the
// drawing coordinates are).
struct RGBA {
  unsigned r, g, b, a;
};
inline RGBA pixel(const NSImage& image, int x, int yFromBottom) {
  const auto rep = image.representations().at(0);
  std::uint32_t p = rep->pixelAt(x, rep->pixelsHigh - 1 - yFromBottom);
  unsigned a = p >> 24, r = (p >> 16) & 0xff, g = (p >> 8) & 0xff, b = p & 0xff;
  if (a > 0 && a < 255) {
    r = r * 255 / a;
    g = g * 255 / a;
    b = b * 255 / a;
  }
  return {r, g, b, a};
}

// The names (lower-cased) of the headers a request arrived with, leaving out the ones the test
// server adds itself.
inline std::set<std::string> sentHeaderNames(const RecordedRequest& request) {
  static const std::set<std::string> addedByServer = {"remote_addr", "remote_port", "local_addr", "local_port"};
  std::set<std::string> names;
  for (const auto& [name, value] : request.headers) {
    std::string lower = name;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!addedByServer.count(lower)) names.insert(lower);
  }
  return names;
}

// A plain GET: no body and nothing beyond the transport's own headers (no credentials, no
// cookies, nothing a strict service could object to).
inline void expectPlainGet(const RecordedRequest& request) {
  EXPECT_EQ(request.method, "GET");
  EXPECT_TRUE(request.body.empty());
  const std::set<std::string> ordinary = {"host", "user-agent", "accept", "accept-encoding"};
  for (const std::string& name : sentHeaderNames(request)) EXPECT_TRUE(ordinary.count(name)) << name;
}

inline void answerWith(httplib::Response& res, const NSData& body, const char* type = "image/png") {
  res.set_content(std::string(body.begin(), body.end()), type);
}

// A BMP header announcing a huge picture and carrying no pixels: a decoder must refuse it
// without trying to allocate it.
inline NSData hugeBMPHeader(std::int32_t side) {
  NSData d(54, 0);
  auto put32 = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) d[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  d[0] = 'B';
  d[1] = 'M';
  put32(2, 54);
  put32(10, 54);
  put32(14, 40);
  put32(18, static_cast<std::uint32_t>(side));
  put32(22, static_cast<std::uint32_t>(side));
  d[26] = 1;   // planes
  d[28] = 24;  // bits per pixel
  return d;
}

// Private HOME, clean registry, the shared loader's tried addresses forgotten, badges off.
class SourceFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    NSRunLoop::setMainThreadToCurrent();
    pumpMainUntil([] { return !NSRunLoop::hasPendingBlocks(); }, 5);
    MRVAvatarLoader::allAvatars().removeAllAvatars();
    defaults().setBool(false, kMRVShowBadgeKey);
  }
  void TearDown() override { MRVAvatarLoader::allAvatars().removeAllAvatars(); }

  static NSUserDefaults& defaults() { return NSUserDefaults::standardUserDefaults(); }

  ScopedTempHome home_;
  RecordingServer server_;
  ReportRecorder recorder_;
};

}  // namespace sourcetest
