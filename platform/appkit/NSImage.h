#pragma once
// Images: decoded from PNG, JPEG, GIF (first frame), BMP, ICO, TIFF and WebP; drawn with cairo.
// An image keeps its representations (one per decoded frame or ICO entry) with their pixel
// sizes in file order, and a size in points that any thread may set while others draw.
//
// A picture kept for long (a sender's picture in a large mailbox) may also keep its compressed
// bytes, or the name of the file they were written to: its bitmaps are then released while it
// is not drawn (see NSImageResidency) and decoded again, to the very same pixels, by the next
// drawing, on the thread that draws. The object
// stays the same, so whoever shares it keeps sharing it.
//
// Threads: any; an image's bitmaps, compressed bytes and size each have a leaf lock of their
// own, and the list of releasable bitmaps one more, never held together with an image's.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "appkit/NSColor.h"
#include "appkit/NSGeometry.h"
#include "foundation/NSData.h"

// One bitmap: premultiplied ARGB32 in native byte order (cairo's CAIRO_FORMAT_ARGB32),
// rows top to bottom, stride = 4 * pixelsWide. A pixel is (a << 24 | r << 16 | g << 8 | b) with
// r, g, b already multiplied by a / 255; NSPremultipliedPixel builds one from plain components.
struct NSBitmapImageRep {
  int pixelsWide = 0;
  int pixelsHigh = 0;
  std::vector<std::uint32_t> pixels;
  std::uint32_t pixelAt(int x, int y) const { return pixels[static_cast<std::size_t>(y) * pixelsWide + x]; }
};

class NSImage;
using NSImageRef = std::shared_ptr<NSImage>;

enum class NSCompositingOperation { Copy = 1, SourceOver = 2 };
enum class NSImageInterpolation { Default = 0, None = 1, Low = 2, High = 3 };
enum class NSWindingRule { NonZero = 0, EvenOdd = 1 };

// What one picture may cost. An avatar is 100 x 100 pixels (40 KB); pictures are decoded at the
// smallest reduced scale that still covers the size asked for (PNG, GIF, BMP by whole-pixel box
// averaging, JPEG in eighths, WebP by the library), so a large source needs little memory.
// Every decoder also checks the declared size against the bytes it was given: a header cannot
// ask for more pixels than its compressed data could describe in that format.
struct NSImageDecodeLimits {
  int maxPixelDimension = 8192;  // a declared width or height beyond this is refused (JPEG input too)
  std::uint64_t maxPixelCount = 16'777'216;  // one decoded bitmap: 4096 x 4096, 64 MB
  // Memory all decodes in flight may hold together (bitmaps being built, library buffers).
  // A decode that does not fit waits for others to finish; one larger than this fails.
  std::uint64_t maxBytesInFlight = 128ull * 1024 * 1024;
  // What libjpeg may allocate for one decode (progressive files keep every coefficient).
  std::uint64_t maxJPEGLibraryBytes = 64ull * 1024 * 1024;
};
// Read at the start of each decode; change them only while no decode runs (tests, start-up).
NSImageDecodeLimits& imageDecodeLimits();

// When the bitmaps of images with compressed bytes are released: when the image was not drawn
// (nor its representations asked for) for `idleInterval` seconds of the process clock, or when
// such bitmaps together hold more than `maxResidentBytes`, the least recently drawn first. An
// avatar is 40 KB, so the default keeps about 800 of them, more than any screen shows.
// Checked whenever such an image is drawn or given its bytes, and by NSImageReleaseIdleBitmaps.
struct NSImageResidency {
  double idleInterval = 120;
  std::uint64_t maxResidentBytes = 32ull * 1024 * 1024;
};
// Read at each check; change them only while no image is drawn (tests, start-up).
NSImageResidency& imageResidency();
// Releases the bitmaps the rules above say should go now; answers how many went.
std::size_t NSImageReleaseIdleBitmaps();

class NSImage : public std::enable_shared_from_this<NSImage> {
 public:
  // Decodes any supported format; nullptr when the bytes are not a decodable image.
  // `wantedPixels` > 0 lets a large picture be decoded at a reduced scale whose shorter side
  // still covers that many pixels (not TIFF or icons, whose pages and entries are kept).
  static NSImageRef imageWithData(const NSData& data, int wantedPixels = 0);
  static NSImageRef imageWithContentsOfFile(const std::string& path);
  // A new transparent canvas of the given size in points (one pixel per point).
  static NSImageRef imageWithSize(NSSize size);

  NSSize size() const;
  void setSize(NSSize size);  // display size only; the pixels stay
  // The bitmaps, decoded again first when they were released; counts as a drawing. The list is
  // the caller's to keep: a release later never takes a bitmap from under its user.
  std::vector<std::shared_ptr<NSBitmapImageRep>> representations() const;
  // The TIFF encoding of the first representation (LZW-compressed RGBA with associated alpha:
  // decoding it gives back exactly the same pixels).
  NSData TIFFRepresentation() const;
  // The PNG encoding of the first representation (for pages and exports).
  NSData PNGRepresentation() const;

  // Keeps `encoded`, bytes that imageWithData decodes at full scale to exactly these
  // representations (this image's TIFFRepresentation, or the very bytes it was decoded from),
  // so the bitmaps may be released while the image is not drawn. Only an image shared through
  // a std::shared_ptr can be released. Drawing into the image forgets the bytes for good.
  void setCompressedForm(NSData encoded);
  // The same, for bytes that were just written to (or read from) the file at `path`: only their
  // length and checksum are kept, and the file is read again when the bitmaps are needed. If
  // the file then holds other bytes (rewritten by another program sharing it), its picture is
  // taken when it decodes to bitmaps of the same size, else the image becomes empty; either
  // way it logs one line. An empty path keeps the bytes in memory instead.
  void setCompressedFile(const std::string& path, NSData encoded);
  bool hasCompressedForm() const;
  // False while the bitmaps are released (held as the compressed bytes only).
  bool isBitmapResident() const;

  explicit NSImage(std::vector<std::shared_ptr<NSBitmapImageRep>> reps, NSSize size);
  ~NSImage();
  // Images are shared by reference; a copy would split one picture into two.
  NSImage(const NSImage&) = delete;
  NSImage& operator=(const NSImage&) = delete;

 private:
  friend class NSGraphicsContext;
  friend struct NSImageResidencyList;
  // The bitmaps, decoded again when released; `forDrawingInto` forgets the compressed bytes.
  std::vector<std::shared_ptr<NSBitmapImageRep>> residentRepresentations(bool forDrawingInto) const;
  // Drops the bitmaps if the compressed bytes can bring them back and no use came since `uses`.
  bool releaseBitmaps(std::uint64_t uses) const;

  // The compressed bytes, or where to read them again; empty when the bitmaps cannot be released.
  std::vector<std::shared_ptr<NSBitmapImageRep>> decodeCompressed() const;
  bool releasable() const { return !compressed_.empty() || !compressedPath_.empty(); }

  mutable std::mutex bitmapLock_;  // guards reps_, the compressed form and resident_
  mutable std::vector<std::shared_ptr<NSBitmapImageRep>> reps_;
  mutable NSData compressed_;
  mutable std::string compressedPath_;
  mutable std::size_t compressedSize_ = 0;
  mutable std::uint64_t compressedChecksum_ = 0;
  mutable bool resident_ = true;
  mutable std::atomic<std::uint64_t> uses_{0};  // drawings so far, to tell a release it came late
  std::size_t bitmapBytes_ = 0;                 // what the bitmaps hold while resident (set once)
  mutable std::mutex sizeLock_;
  NSSize size_;
  // The image's place in the list of releasable bitmaps (least recently drawn first) and when
  // it was last drawn, guarded by that list's lock.
  mutable bool listed_ = false;
  mutable const NSImage* older_ = nullptr;
  mutable const NSImage* newer_ = nullptr;
  mutable double lastDrawn_ = 0;
};

// An image of one bitmap built from premultiplied ARGB32 pixels (rows top to bottom), size in
// points = pixels. nullptr when the pixel count does not match or the size exceeds the limits.
NSImageRef imageWithPixels(int pixelsWide, int pixelsHigh, std::vector<std::uint32_t> premultipliedARGB);
// One premultiplied ARGB32 pixel from straight (unpremultiplied) components 0...255.
std::uint32_t NSPremultipliedPixel(unsigned red, unsigned green, unsigned blue, unsigned alpha);

// Drawing into an image (the platform's lockFocus ... unlockFocus): create one on the stack;
// the destructor finishes drawing. Coordinates are in the image's points, origin lower-left.
class NSGraphicsContext {
 public:
  explicit NSGraphicsContext(NSImage& image);  // lockFocus
  ~NSGraphicsContext();                         // unlockFocus
  NSGraphicsContext(const NSGraphicsContext&) = delete;
  NSGraphicsContext& operator=(const NSGraphicsContext&) = delete;

  void setImageInterpolation(NSImageInterpolation interpolation);
  // bezierPathWithRoundedRect:xRadius:yRadius: with a winding rule, then addClip.
  void addClipRoundedRect(NSRect rect, double xRadius, double yRadius, NSWindingRule rule);
  void fillRect(NSRect rect, NSColor color);  // NSRectFill with the colour set
  // drawInRect:fromRect:NSZeroRect operation:fraction: the whole source into `rect`, drawn at
  // the source's current size scaled to the rectangle. Of several representations the one that
  // fits the destination best is drawn: the smallest covering it, else the largest.
  void drawImage(const NSImage& source, NSRect rect, NSCompositingOperation op, double fraction);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Gestalt's answer for the minor system version (selector 'sys2'): the stand-in platform reads
// it from the platform setting "PlatformSystemVersionMinor" (default 15, so avatars are round).
using OSType = std::uint32_t;
constexpr OSType gestaltSystemVersionMinor = 0x73797332;  // 'sys2'
inline constexpr const char* kPlatformSystemVersionMinorKey = "PlatformSystemVersionMinor";
constexpr std::int32_t kPlatformSystemVersionMinorDefault = 15;
int Gestalt(OSType selector, std::int32_t* response);  // 0 on success
