// PNG through libpng, read row by row so that a large picture wanted small is box-averaged as
// it arrives and never held whole. libpng reports errors by longjmp, so the reading steps live
// in one function whose frame holds no C++ object; everything they fill is in heap state that
// the caller owns and frees after the jump. Writing uses the simplified interface.
#include <png.h>

#include <csetjmp>
#include <cstring>

#include "appkit/ImageCodecs.h"

namespace mrv::image {
namespace {

// Deflate codes at most 258 bytes in two bits, so no PNG inflates to more than 1032 times its size.
constexpr double kMaxInflation = 1032;
// Text and colour-profile chunks are decompressed by libpng; larger ones are skipped.
constexpr png_alloc_size_t kMaxChunkBytes = 2 * 1024 * 1024;
// libpng's and zlib's own state and row buffers, beside what is counted per pixel.
constexpr std::uint64_t kLibraryBytes = kMaxChunkBytes + 256 * 1024;

struct PngState {
  std::jmp_buf jump;
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
  std::size_t pos = 0;
  int wantedPixels = 0;
  png_structp png = nullptr;
  png_infop info = nullptr;
  std::vector<std::uint8_t> row;
  std::vector<std::uint32_t> packed;
  std::vector<png_bytep> rows;
  std::optional<DecodeReservation> reservation;
  std::optional<RowReducer> reducer;
  std::shared_ptr<NSBitmapImageRep> rep;
};

PngState* stateOf(png_structp png) { return static_cast<PngState*>(png_get_error_ptr(png)); }

[[noreturn]] void errorExit(png_structp png, png_const_charp) { std::longjmp(stateOf(png)->jump, 1); }
void ignoreWarning(png_structp, png_const_charp) {}

void readInput(png_structp png, png_bytep out, std::size_t n) {
  PngState* s = stateOf(png);
  if (n > s->size - s->pos) png_error(png, "truncated");
  std::memcpy(out, s->data + s->pos, n);
  s->pos += n;
}

void packRow(const std::uint8_t* rgba, std::uint32_t* out, std::size_t width) {
  for (std::size_t x = 0; x < width; ++x, rgba += 4) out[x] = packPremultiplied(rgba[0], rgba[1], rgba[2], rgba[3]);
}

// Answers true with state->rep filled. No C++ object of this frame may be alive across a
// library call, since a jump back to setjmp would skip its destructor.
bool runDecode(PngState* s) {
  png_structp png = s->png;
  png_infop info = s->info;
  if (setjmp(s->jump)) return false;
  const NSImageDecodeLimits& limits = imageDecodeLimits();
  png_set_read_fn(png, nullptr, readInput);
  png_set_user_limits(png, static_cast<png_uint_32>(limits.maxPixelDimension),
                      static_cast<png_uint_32>(limits.maxPixelDimension));
  png_set_chunk_malloc_max(png, kMaxChunkBytes);
  // The zlib checksum over every inflated byte costs a fifth of a large decode and protects
  // nothing here: damaged data is survived either way, and chunk checksums are still checked.
  png_set_option(png, PNG_IGNORE_ADLER32, PNG_OPTION_ON);
  png_read_info(png, info);
  const png_uint_32 w = png_get_image_width(png, info), h = png_get_image_height(png, info);
  // Refuse a header whose pixel rows could not fit in the bytes given, before any allocation.
  const std::uint64_t bitsPerPixel = std::uint64_t{png_get_channels(png, info)} * png_get_bit_depth(png, info);
  const double rawBytes = static_cast<double>(h) * static_cast<double>(1 + (std::uint64_t{w} * bitsPerPixel + 7) / 8);
  if (!declaredSizeAllowed(w, h, s->size, kMaxInflation) || rawBytes > static_cast<double>(s->size) * kMaxInflation)
    return false;

  // Everything becomes 8-bit sRGB RGBA; a file with its own gamma is converted to it.
  png_set_alpha_mode(png, PNG_ALPHA_PNG, PNG_DEFAULT_sRGB);
  png_set_expand(png);
  png_set_scale_16(png);
  png_set_gray_to_rgb(png);
  png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
  const int passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);
  if (png_get_rowbytes(png, info) != std::size_t{w} * 4) return false;

  if (passes > 1) {
    // Interlaced rows arrive pass by pass: the picture is read whole, then packed in place.
    s->reservation = DecodeReservation::acquire(RowReducer::bytesNeeded(w, h, 1) + std::uint64_t{h} * sizeof(png_bytep) +
                                                kLibraryBytes);
    if (!s->reservation) return false;
    s->rep = makeRep(w, h);
    if (!s->rep) return false;
    s->rows.resize(h);
    for (png_uint_32 y = 0; y < h; ++y)
      s->rows[y] = reinterpret_cast<png_bytep>(&s->rep->pixels[std::size_t{y} * w]);
    png_read_image(png, s->rows.data());
    for (std::uint32_t& px : s->rep->pixels) {
      std::uint8_t rgba[4];
      std::memcpy(rgba, &px, 4);
      px = packPremultiplied(rgba[0], rgba[1], rgba[2], rgba[3]);
    }
    return true;
  }
  const int factor = reductionFactor(w, h, s->wantedPixels);
  s->reservation = DecodeReservation::acquire(RowReducer::bytesNeeded(w, h, factor) + std::uint64_t{w} * 8 +
                                              kLibraryBytes);
  if (!s->reservation) return false;
  s->reducer.emplace(w, h, factor);
  if (!s->reducer->valid()) return false;
  s->row.resize(std::size_t{w} * 4);
  s->packed.resize(w);
  for (png_uint_32 y = 0; y < h; ++y) {
    png_read_row(png, s->row.data(), nullptr);
    packRow(s->row.data(), s->packed.data(), w);
    s->reducer->addRow(s->packed.data());
  }
  s->rep = s->reducer->finish();
  return s->rep != nullptr;
}

}  // namespace

RepList decodePNG(const std::uint8_t* data, std::size_t size, int wantedPixels) {
  if (size < 8 || png_sig_cmp(data, 0, 8) != 0) return {};
  auto state = std::make_unique<PngState>();
  state->data = data;
  state->size = size;
  state->pos = 8;
  state->wantedPixels = wantedPixels;
  state->png = png_create_read_struct(PNG_LIBPNG_VER_STRING, state.get(), errorExit, ignoreWarning);
  if (!state->png) return {};
  state->info = png_create_info_struct(state->png);
  bool ok = false;
  if (state->info) {
    png_set_sig_bytes(state->png, 8);
    ok = runDecode(state.get());
  }
  png_destroy_read_struct(&state->png, state->info ? &state->info : nullptr, nullptr);
  if (!ok || !state->rep) return {};
  return {std::move(state->rep)};
}

NSData encodePNG(const NSBitmapImageRep& rep) {
  if (rep.pixelsWide <= 0 || rep.pixelsHigh <= 0) return {};
  std::vector<std::uint8_t> rgba(rep.pixels.size() * 4);
  for (std::size_t i = 0; i < rep.pixels.size(); ++i) unpackStraight(rep.pixels[i], &rgba[i * 4]);

  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(rep.pixelsWide);
  image.height = static_cast<png_uint_32>(rep.pixelsHigh);
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t length = 0;
  if (!png_image_write_to_memory(&image, nullptr, &length, 0, rgba.data(), 0, nullptr)) return {};
  NSData out(length);
  if (!png_image_write_to_memory(&image, out.data(), &length, 0, rgba.data(), 0, nullptr)) return {};
  out.resize(length);
  return out;
}

}  // namespace mrv::image
