#include "appkit/NSImage.h"

#include <cmath>
#include <cstring>

#include "appkit/ImageCodecs.h"
#include "foundation/Clock.h"
#include "foundation/NSLog.h"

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

RepList decode(const NSData& data, int wantedPixels) {
  const std::uint8_t* d = data.data();
  const std::size_t n = data.size();
  switch (sniff(d, n)) {
    case Format::PNG: return decodePNG(d, n, wantedPixels);
    case Format::JPEG: return decodeJPEG(d, n, wantedPixels);
    case Format::GIF: return decodeGIF(d, n, wantedPixels);
    case Format::TIFF: return decodeTIFF(d, n);
    case Format::WebP: return decodeWebP(d, n, wantedPixels);
    case Format::BMP: return decodeBMP(d, n, wantedPixels);
    case Format::ICO: return decodeICO(d, n);
    case Format::Unknown: break;
  }
  return {};
}

// FNV-1a: enough to tell whether a file still holds the bytes it was given.
std::uint64_t checksumOf(const NSData& data) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (std::uint8_t byte : data) h = (h ^ byte) * 0x100000001b3ull;
  return h;
}

// A picture's file read again is at most this long; an avatar's is a few KB.
constexpr std::size_t kMaxRereadBytes = 4 * 1024 * 1024;

std::size_t bytesOf(const RepList& reps) {
  std::size_t bytes = 0;
  for (const auto& rep : reps) bytes += rep ? rep->pixels.size() * sizeof(std::uint32_t) : 0;
  return bytes;
}

}  // namespace
}  // namespace mrv::image

using namespace mrv::image;

NSImageDecodeLimits& imageDecodeLimits() {
  static NSImageDecodeLimits limits;
  return limits;
}

NSImageResidency& imageResidency() {
  static NSImageResidency residency;
  return residency;
}

// The images whose bitmaps may be released, least recently drawn first, linked through the
// images themselves so a drawing moves its image to the end in O(1). The list holds no
// reference: an image leaves it when it is destroyed. Bitmaps are released outside the lock.
struct NSImageResidencyList {
  std::mutex lock;
  const NSImage* oldest = nullptr;
  const NSImage* newest = nullptr;
  std::uint64_t listedBytes = 0;  // the bitmaps of the listed images

  static NSImageResidencyList& shared() {
    static NSImageResidencyList* const list = new NSImageResidencyList;  // used until the last thread ends
    return *list;
  }

  void unlink(const NSImage& image) {
    (image.older_ ? image.older_->newer_ : oldest) = image.newer_;
    (image.newer_ ? image.newer_->older_ : newest) = image.older_;
    image.older_ = image.newer_ = nullptr;
    image.listed_ = false;
    listedBytes -= image.bitmapBytes_;
  }

  void linkNewest(const NSImage& image, double now) {
    image.older_ = newest;
    image.newer_ = nullptr;
    (newest ? newest->newer_ : oldest) = &image;
    newest = &image;
    image.listed_ = true;
    image.lastDrawn_ = now;
    listedBytes += image.bitmapBytes_;
  }

  struct Release {
    std::shared_ptr<const NSImage> image;
    std::uint64_t uses;
  };

  // Takes off the list every image the rules say to release now, except `keep`. Lock held.
  std::vector<Release> due(double now, const NSImage* keep) {
    const NSImageResidency& rules = imageResidency();
    std::vector<Release> out;
    while (oldest && oldest != keep &&
           (listedBytes > rules.maxResidentBytes || now - oldest->lastDrawn_ >= rules.idleInterval)) {
      const NSImage& image = *oldest;
      unlink(image);
      // An image whose last owner is letting go leaves the list in its destructor; skip it.
      if (auto alive = image.weak_from_this().lock()) out.push_back({std::move(alive), image.uses_.load()});
    }
    return out;
  }

  // The image was just drawn: it goes to the end of the list, and what is due is released.
  void drawn(const NSImage& image) {
    const double now = Clock::current().now();
    std::vector<Release> releases;
    {
      std::lock_guard<std::mutex> g(lock);
      if (image.listed_) unlink(image);
      linkNewest(image, now);
      releases = due(now, &image);
    }
    for (const Release& r : releases) r.image->releaseBitmaps(r.uses);
  }

  std::size_t releaseDue() {
    std::vector<Release> releases;
    {
      std::lock_guard<std::mutex> g(lock);
      releases = due(Clock::current().now(), nullptr);
    }
    std::size_t released = 0;
    for (const Release& r : releases) released += r.image->releaseBitmaps(r.uses) ? 1 : 0;
    return released;
  }
};

std::size_t NSImageReleaseIdleBitmaps() { return NSImageResidencyList::shared().releaseDue(); }

NSImage::NSImage(std::vector<std::shared_ptr<NSBitmapImageRep>> reps, NSSize size)
    : reps_(std::move(reps)), bitmapBytes_(bytesOf(reps_)), size_(size) {}

NSImage::~NSImage() {
  NSImageResidencyList& list = NSImageResidencyList::shared();
  std::lock_guard<std::mutex> g(list.lock);
  if (listed_) list.unlink(*this);
}

std::vector<std::shared_ptr<NSBitmapImageRep>> NSImage::representations() const {
  return residentRepresentations(false);
}

std::vector<std::shared_ptr<NSBitmapImageRep>> NSImage::residentRepresentations(bool forDrawingInto) const {
  std::vector<std::shared_ptr<NSBitmapImageRep>> reps;
  bool releasable;
  {
    std::lock_guard<std::mutex> g(bitmapLock_);
    uses_.fetch_add(1, std::memory_order_relaxed);
    if (!resident_) {
      reps_ = decodeCompressed();
      resident_ = true;
    }
    if (forDrawingInto) {
      // The pixels are about to change: the bytes would bring back the old ones.
      compressed_ = NSData();
      compressed_.shrink_to_fit();
      compressedPath_.clear();
    }
    reps = reps_;
    releasable = this->releasable();
  }
  if (releasable) NSImageResidencyList::shared().drawn(*this);
  return reps;
}

std::vector<std::shared_ptr<NSBitmapImageRep>> NSImage::decodeCompressed() const {
  if (!compressed_.empty()) return decode(compressed_, 0);
  std::optional<NSData> bytes = NSDataWithContentsOfRegularFile(compressedPath_, kMaxRereadBytes);
  if (bytes && bytes->size() == compressedSize_ && checksumOf(*bytes) == compressedChecksum_) {
    RepList reps = decode(*bytes, 0);
    if (!reps.empty()) return reps;
  }
  // Another program sharing the file replaced or removed it. Its new picture fits in this
  // image's place only with bitmaps of the same size; otherwise the image stays empty.
  RepList reps = bytes ? decode(*bytes, 0) : RepList{};
  const std::string path = compressedPath_;
  if (reps.empty() || bytesOf(reps) != bitmapBytes_) {
    compressedPath_.clear();
    logString("A picture's file " + path + " no longer holds it; the picture is shown empty");
    return {};
  }
  compressedSize_ = bytes->size();
  compressedChecksum_ = checksumOf(*bytes);
  logString("A picture's file " + path + " was rewritten; its new picture is shown");
  return reps;
}

bool NSImage::releaseBitmaps(std::uint64_t uses) const {
  std::vector<std::shared_ptr<NSBitmapImageRep>> released;
  {
    std::lock_guard<std::mutex> g(bitmapLock_);
    if (!releasable() || !resident_ || uses_.load(std::memory_order_relaxed) != uses) return false;
    released.swap(reps_);
    resident_ = false;
  }
  return true;  // the bitmaps go here, outside the lock, unless a drawing still holds them
}

void NSImage::setCompressedForm(NSData encoded) {
  encoded.shrink_to_fit();
  {
    std::lock_guard<std::mutex> g(bitmapLock_);
    compressed_ = std::move(encoded);
    compressedPath_.clear();
    if (compressed_.empty()) return;
  }
  NSImageResidencyList::shared().drawn(*this);
}

void NSImage::setCompressedFile(const std::string& path, NSData encoded) {
  if (path.empty() || encoded.empty()) return setCompressedForm(std::move(encoded));
  {
    std::lock_guard<std::mutex> g(bitmapLock_);
    compressed_ = NSData();
    compressedPath_ = path;
    compressedSize_ = encoded.size();
    compressedChecksum_ = checksumOf(encoded);
  }
  NSImageResidencyList::shared().drawn(*this);
}

bool NSImage::hasCompressedForm() const {
  std::lock_guard<std::mutex> g(bitmapLock_);
  return releasable();
}

bool NSImage::isBitmapResident() const {
  std::lock_guard<std::mutex> g(bitmapLock_);
  return resident_;
}

NSImageRef NSImage::imageWithData(const NSData& data, int wantedPixels) {
  RepList reps = decode(data, wantedPixels);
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
  const RepList reps = representations();
  if (reps.empty()) return {};
  return encodeTIFF(*reps.front());
}

NSData NSImage::PNGRepresentation() const {
  const RepList reps = representations();
  if (reps.empty()) return {};
  return encodePNG(*reps.front());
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
