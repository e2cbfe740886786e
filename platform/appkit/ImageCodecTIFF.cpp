// TIFF through libtiff on memory buffers. Every directory of a file becomes one representation;
// encoding writes one LZW-compressed RGBA directory with associated (premultiplied) alpha,
// which is exactly our pixel format, so a round trip keeps every pixel.
#include <tiffio.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "appkit/ImageCodecs.h"

namespace mrv::image {
namespace {

// Directories chained beyond this count are not read.
constexpr int kMaxDirectories = 64;
// One strip or tile buffer inside libtiff; larger ones fail there.
constexpr tmsize_t kMaxSingleAllocation = 32 * 1024 * 1024;
// libtiff's directory and codec state beside the bitmap and one strip.
constexpr std::uint64_t kLibraryBytes = 512 * 1024;

// The most pixels one byte of the file may describe in a directory, by its compression:
// plain, PackBits (128 bytes from 2), LZW (like GIF) and Deflate bound the raw bytes; JPEG is
// bounded as JPEG files are; fax and other codings get a bound no real avatar comes near.
double maxPixelsPerByte(TIFF* tif) {
  // Tags a directory omits take libtiff's defaults. LZW's factor is 4096 * 8 / 12 = 2730 in
  // integer arithmetic; for 8-bit RGBA that gives 2730 * 8 / 32 = 682.5 pixels per byte.
  std::uint16_t compression = COMPRESSION_NONE, samples = 1, bits = 1;
  TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
  // At least 1, so a directory declaring zero samples or bits cannot divide by zero.
  const double bitsPerPixel = std::max(1.0, double(samples) * bits);
  auto rawBound = [&](double rawBytesPerByte) { return rawBytesPerByte * 8 / bitsPerPixel; };
  switch (compression) {
    case COMPRESSION_NONE: return rawBound(1);
    case COMPRESSION_PACKBITS: return rawBound(64);
    case COMPRESSION_LZW: return rawBound(4096 * 8 / 12);
    case COMPRESSION_ADOBE_DEFLATE:
    case COMPRESSION_DEFLATE: return rawBound(1032);
    case COMPRESSION_JPEG:
    case COMPRESSION_OJPEG: return 64 * 8;
    default: return 16384;
  }
}

int quietHandler(TIFF*, void*, const char*, const char*, va_list) { return 1; }

void silenceGlobalHandlers() {
  // Messages libtiff raises outside a handle would otherwise go to stderr.
  static std::once_flag once;
  // Once per process; null handlers make libtiff drop messages raised with no handle.
  std::call_once(once, [] {
    TIFFSetErrorHandler(nullptr);
    TIFFSetWarningHandler(nullptr);
  });
}

// Owns one options object per open: each libtiff buffer is capped at kMaxSingleAllocation and
// messages are discarded. Copying is deleted so it is freed exactly once.
struct OpenOptions {
  TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
  OpenOptions() {
    TIFFOpenOptionsSetMaxSingleMemAlloc(opts, kMaxSingleAllocation);
    TIFFOpenOptionsSetErrorHandlerExtR(opts, quietHandler, nullptr);
    TIFFOpenOptionsSetWarningHandlerExtR(opts, quietHandler, nullptr);
  }
  ~OpenOptions() { TIFFOpenOptionsFree(opts); }
  OpenOptions(const OpenOptions&) = delete;
  OpenOptions& operator=(const OpenOptions&) = delete;
};

// Read side ---------------------------------------------------------------------------------
struct Reader {
  // The caller's buffer, read in place; decodeTIFF closes the handle before returning, so it never
  // outlives the buffer.
  const std::uint8_t* data;
  toff_t size;
  toff_t pos = 0;
};

// Copies only what lies after pos; at or past the end it returns 0, a short read for libtiff.
tmsize_t readProc(thandle_t h, void* buf, tmsize_t n) {
  auto* r = static_cast<Reader*>(h);
  if (n <= 0 || r->pos >= r->size) return 0;
  toff_t avail = r->size - r->pos;
  auto count = static_cast<toff_t>(n) < avail ? static_cast<toff_t>(n) : avail;
  std::memcpy(buf, r->data + r->pos, count);
  r->pos += count;
  return static_cast<tmsize_t>(count);
}

// The read handle refuses every write.
tmsize_t noWriteProc(thandle_t, void*, tmsize_t) { return -1; }

// SEEK_SET counts from 0, SEEK_CUR from pos, anything else from the end. A negative target returns
// -1 and leaves pos alone, but targets past the end are kept: pos 10, size 100, SEEK_END with an
// offset of -20 (arriving as a huge unsigned value that casts back to -20) gives 80.
toff_t seekTo(toff_t& pos, toff_t size, toff_t off, int whence) {
  std::int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? static_cast<std::int64_t>(pos)
                                                                  : static_cast<std::int64_t>(size);
  std::int64_t target = base + static_cast<std::int64_t>(off);
  if (target < 0) return static_cast<toff_t>(-1);
  pos = static_cast<toff_t>(target);
  return pos;
}

toff_t readerSeek(thandle_t h, toff_t off, int whence) {
  auto* r = static_cast<Reader*>(h);
  return seekTo(r->pos, r->size, off, whence);
}
toff_t readerSize(thandle_t h) { return static_cast<Reader*>(h)->size; }
int closeProc(thandle_t) { return 0; }
// Presents the buffer as already mapped, so libtiff reads it without copies; unmapping does
// nothing.
int readerMap(thandle_t h, void** base, toff_t* size) {
  auto* r = static_cast<Reader*>(h);
  *base = const_cast<std::uint8_t*>(r->data);
  *size = r->size;
  return 1;
}
void unmapProc(thandle_t, void*, toff_t) {}

// Write side --------------------------------------------------------------------------------
struct Writer {
  // Grows as libtiff writes and becomes the encoded file.
  NSData bytes;
  toff_t pos = 0;
};

tmsize_t noReadProc(thandle_t h, void* buf, tmsize_t n) {
  // libtiff reads back what it wrote when it rewrites a directory.
  auto* w = static_cast<Writer*>(h);
  if (n <= 0 || w->pos >= w->bytes.size()) return 0;
  toff_t avail = w->bytes.size() - w->pos;
  auto count = static_cast<toff_t>(n) < avail ? static_cast<toff_t>(n) : avail;
  std::memcpy(buf, w->bytes.data() + w->pos, count);
  w->pos += count;
  return static_cast<tmsize_t>(count);
}

// Writes at pos, first resizing to cover it when the write ends past the current size, as after a
// seek beyond the end.
tmsize_t writeProc(thandle_t h, void* buf, tmsize_t n) {
  auto* w = static_cast<Writer*>(h);
  if (n < 0) return -1;
  std::size_t end = w->pos + static_cast<std::size_t>(n);
  if (end > w->bytes.size()) w->bytes.resize(end);
  std::memcpy(w->bytes.data() + w->pos, buf, static_cast<std::size_t>(n));
  w->pos = end;
  return n;
}
toff_t writerSeek(thandle_t h, toff_t off, int whence) {
  auto* w = static_cast<Writer*>(h);
  return seekTo(w->pos, w->bytes.size(), off, whence);
}
toff_t writerSize(thandle_t h) { return static_cast<Writer*>(h)->bytes.size(); }
// No mapping for the write handle; returning 0 leaves libtiff to the read and seek callbacks.
int noMap(thandle_t, void**, toff_t*) { return 0; }

}  // namespace

// Each directory must pass its tags, libtiff's support check, the size-per-byte bound, the running
// pixel total and a reservation before decoding; the first failure ends the loop but keeps the
// reps decoded so far.
RepList decodeTIFF(const std::uint8_t* data, std::size_t size) {
  silenceGlobalHandlers();
  OpenOptions options;
  Reader reader{data, static_cast<toff_t>(size)};
  TIFF* tif = TIFFClientOpenExt("memory", "r", &reader, readProc, noWriteProc, readerSeek, closeProc,
                                readerSize, readerMap, unmapProc, options.opts);
  if (!tif) return {};
  RepList reps;
  std::uint64_t totalPixels = 0;
  int directories = 0;
  do {
    std::uint32_t w = 0, h = 0;
    if (!TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w) || !TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h)) break;
    char message[1024];
    if (!TIFFRGBAImageOK(tif, message)) break;
    // The declared size is weighed against the whole file's bytes, not this directory's data
    // alone.
    if (!declaredSizeAllowed(w, h, size, maxPixelsPerByte(tif))) break;
    // Summed over all directories, so many small pages cannot pass the limit together.
    totalPixels += static_cast<std::uint64_t>(w) * h;
    if (totalPixels > imageDecodeLimits().maxPixelCount) break;
    // Bitmap, one strip or tile and libtiff's state: 100 x 100 with a 40,000-byte strip reserves
    // 40,000 + 40,000 + 524,288 = 604,288 bytes, released when this iteration ends.
    const auto buffer = static_cast<std::uint64_t>(TIFFIsTiled(tif) ? TIFFTileSize64(tif) : TIFFStripSize64(tif));
    auto reservation = DecodeReservation::acquire(std::uint64_t{w} * h * 4 +
                                                  std::min<std::uint64_t>(buffer, kMaxSingleAllocation) + kLibraryBytes);
    if (!reservation) break;
    auto rep = makeRep(w, h);
    if (!rep) break;
    // Row 0 lands first whatever the file's orientation tag; the final 1 stops the read at the
    // first error.
    if (!TIFFReadRGBAImageOriented(tif, w, h, rep->pixels.data(), ORIENTATION_TOPLEFT, 1)) break;
    for (std::uint32_t& px : rep->pixels) {
      // libtiff answers premultiplied ABGR; keep colours within alpha even for damaged files.
      std::uint32_t a = TIFFGetA(px);
      // Clamping to alpha keeps a damaged pixel valid: a = 128, r = 200 stores r = 128.
      std::uint32_t r = std::min<std::uint32_t>(TIFFGetR(px), a);
      std::uint32_t g = std::min<std::uint32_t>(TIFFGetG(px), a);
      std::uint32_t b = std::min<std::uint32_t>(TIFFGetB(px), a);
      px = (a << 24) | (r << 16) | (g << 8) | b;
    }
    reps.push_back(std::move(rep));
  } while (++directories < kMaxDirectories && TIFFReadDirectory(tif));
  TIFFClose(tif);
  return reps;
}

// An empty rep, a failed open or any write failure gives empty data.
NSData encodeTIFF(const NSBitmapImageRep& rep) {
  if (rep.pixelsWide <= 0 || rep.pixelsHigh <= 0) return {};
  silenceGlobalHandlers();
  OpenOptions options;
  Writer writer;
  TIFF* tif = TIFFClientOpenExt("memory", "w", &writer, noReadProc, writeProc, writerSeek, closeProc,
                                writerSize, noMap, unmapProc, options.opts);
  if (!tif) return {};
  const auto w = static_cast<std::uint32_t>(rep.pixelsWide);
  const auto h = static_cast<std::uint32_t>(rep.pixelsHigh);
  // Marks the fourth sample as associated alpha, so readers take colour as already multiplied by
  // alpha.
  std::uint16_t extra[] = {EXTRASAMPLE_ASSOCALPHA};
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, w);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, h);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 4);
  TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, extra);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
  TIFFSetField(tif, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
  // Width 0 asks libtiff for its default rows per strip for this directory.
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(tif, 0));
  std::vector<std::uint8_t> row(static_cast<std::size_t>(w) * 4);
  bool ok = true;
  // Rows go out top to bottom, each repacked from ARGB words into R, G, B, A bytes; the loop ends
  // at the first scanline error.
  for (std::uint32_t y = 0; y < h && ok; ++y) {
    const std::uint32_t* src = &rep.pixels[static_cast<std::size_t>(y) * w];
    for (std::uint32_t x = 0; x < w; ++x) {
      row[x * 4 + 0] = static_cast<std::uint8_t>(src[x] >> 16);
      row[x * 4 + 1] = static_cast<std::uint8_t>(src[x] >> 8);
      row[x * 4 + 2] = static_cast<std::uint8_t>(src[x]);
      row[x * 4 + 3] = static_cast<std::uint8_t>(src[x] >> 24);
    }
    ok = TIFFWriteScanline(tif, row.data(), y, 0) >= 0;
  }
  // The directory is written only if every row succeeded; TIFFClose runs either way.
  ok = ok && TIFFWriteDirectory(tif);
  TIFFClose(tif);
  if (!ok) return {};
  return std::move(writer.bytes);
}

}  // namespace mrv::image
