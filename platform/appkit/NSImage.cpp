#include "appkit/NSImage.h"

#include <cmath>
#include <cstring>

#include "appkit/ImageCodecs.h"

namespace mrv::image {

bool dimensionsAllowed(std::int64_t w, std::int64_t h) {
  const NSImageDecodeLimits& limits = imageDecodeLimits();
  if (w <= 0 || h <= 0) return false;
  if (w > limits.maxPixelDimension || h > limits.maxPixelDimension) return false;
  return static_cast<std::uint64_t>(w) * static_cast<std::uint64_t>(h) <= limits.maxPixelCount;
}

std::shared_ptr<NSBitmapImageRep> makeRep(std::int64_t w, std::int64_t h) {
  if (!dimensionsAllowed(w, h)) return nullptr;
  auto rep = std::make_shared<NSBitmapImageRep>();
  rep->pixelsWide = static_cast<int>(w);
  rep->pixelsHigh = static_cast<int>(h);
  rep->pixels.assign(static_cast<std::size_t>(w) * static_cast<std::size_t>(h), 0u);
  return rep;
}

namespace {

enum class Format { Unknown, PNG, JPEG, GIF, TIFF, WebP, BMP, ICO };

Format sniff(const std::uint8_t* d, std::size_t n) {
  auto starts = [&](const char* magic, std::size_t len) {
    return n >= len && std::memcmp(d, magic, len) == 0;
  };
  if (starts("\x89PNG\r\n\x1a\n", 8)) return Format::PNG;
  if (starts("\xFF\xD8\xFF", 3)) return Format::JPEG;
  if (starts("GIF87a", 6) || starts("GIF89a", 6)) return Format::GIF;
  if (starts("II*\0", 4) || starts("MM\0*", 4) || starts("II+\0", 4) || starts("MM\0+", 4)) return Format::TIFF;
  if (n >= 12 && std::memcmp(d, "RIFF", 4) == 0 && std::memcmp(d + 8, "WEBP", 4) == 0) return Format::WebP;
  if (starts("BM", 2)) return Format::BMP;
  // Icons (type 1) and cursors (type 2) share one directory layout.
  if (n >= 6 && d[0] == 0 && d[1] == 0 && (d[2] == 1 || d[2] == 2) && d[3] == 0 && (d[4] | d[5]) != 0)
    return Format::ICO;
  return Format::Unknown;
}

}  // namespace
}  // namespace mrv::image

using namespace mrv::image;

NSImageDecodeLimits& imageDecodeLimits() {
  static NSImageDecodeLimits limits;
  return limits;
}

NSImage::NSImage(std::vector<std::shared_ptr<NSBitmapImageRep>> reps, NSSize size)
    : reps_(std::move(reps)), size_(size) {}

NSImageRef NSImage::imageWithData(const NSData& data, int wantedPixels) {
  const std::uint8_t* d = data.data();
  const std::size_t n = data.size();
  RepList reps;
  switch (sniff(d, n)) {
    case Format::PNG: reps = decodePNG(d, n, wantedPixels); break;
    case Format::JPEG: reps = decodeJPEG(d, n, wantedPixels); break;
    case Format::GIF: reps = decodeGIF(d, n, wantedPixels); break;
    case Format::TIFF: reps = decodeTIFF(d, n); break;
    case Format::WebP: reps = decodeWebP(d, n, wantedPixels); break;
    case Format::BMP: reps = decodeBMP(d, n, wantedPixels); break;
    case Format::ICO: reps = decodeICO(d, n); break;
    case Format::Unknown: return nullptr;
  }
  if (reps.empty()) return nullptr;
  NSSize size{static_cast<double>(reps.front()->pixelsWide), static_cast<double>(reps.front()->pixelsHigh)};
  return std::make_shared<NSImage>(std::move(reps), size);
}

NSImageRef NSImage::imageWithContentsOfFile(const std::string& path) {
  std::optional<NSData> data = NSDataWithContentsOfFile(path);
  if (!data) return nullptr;
  return imageWithData(*data);
}

NSImageRef NSImage::imageWithSize(NSSize size) {
  // A canvas of a size that cannot be allocated keeps no bitmap; drawing into it does nothing.
  RepList reps;
  if (std::isfinite(size.width) && std::isfinite(size.height)) {
    auto w = static_cast<std::int64_t>(std::ceil(std::fmax(0.0, std::fmin(size.width, 1e9))));
    auto h = static_cast<std::int64_t>(std::ceil(std::fmax(0.0, std::fmin(size.height, 1e9))));
    if (auto rep = makeRep(w, h)) reps.push_back(std::move(rep));
  }
  return std::make_shared<NSImage>(std::move(reps), size);
}

NSSize NSImage::size() const {
  std::lock_guard<std::mutex> lock(sizeLock_);
  return size_;
}

void NSImage::setSize(NSSize size) {
  std::lock_guard<std::mutex> lock(sizeLock_);
  size_ = size;
}

NSData NSImage::TIFFRepresentation() const {
  if (reps_.empty()) return {};
  return encodeTIFF(*reps_.front());
}

NSData NSImage::PNGRepresentation() const {
  if (reps_.empty()) return {};
  return encodePNG(*reps_.front());
}

NSImageRef imageWithPixels(int pixelsWide, int pixelsHigh, std::vector<std::uint32_t> premultipliedARGB) {
  if (!dimensionsAllowed(pixelsWide, pixelsHigh)) return nullptr;
  if (premultipliedARGB.size() != static_cast<std::size_t>(pixelsWide) * static_cast<std::size_t>(pixelsHigh))
    return nullptr;
  auto rep = std::make_shared<NSBitmapImageRep>();
  rep->pixelsWide = pixelsWide;
  rep->pixelsHigh = pixelsHigh;
  rep->pixels = std::move(premultipliedARGB);
  RepList reps{std::move(rep)};
  return std::make_shared<NSImage>(std::move(reps), NSSize{double(pixelsWide), double(pixelsHigh)});
}

std::uint32_t NSPremultipliedPixel(unsigned red, unsigned green, unsigned blue, unsigned alpha) {
  return packPremultiplied(red & 0xFF, green & 0xFF, blue & 0xFF, alpha & 0xFF);
}
