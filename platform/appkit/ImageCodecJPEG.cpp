// JPEG through libjpeg-turbo. Library errors leave through longjmp, so the decoding steps live
// in one function whose frame holds no C++ object; everything it fills is in heap state that
// its caller owns and frees after the jump.
#include <cstdio>  // jpeglib.h needs FILE
#include <jpeglib.h>
#include <jerror.h>

#include <bit>
#include <csetjmp>
#include <optional>

#include "appkit/ImageCodecs.h"

namespace mrv::image {
namespace {

// Progressive files with thousands of tiny scans are a known way to spend minutes decoding.
constexpr int kMaxScans = 500;
// Every 8 x 8 block of the first component costs at least one bit in its first scan.
constexpr double kMaxPixelsPerByte = 64 * 8;
// libjpeg's working state beside the coefficients (row buffers, tables), per decode.
constexpr std::uint64_t kLibraryBytes = 1024 * 1024;

struct JpegState {
  jpeg_decompress_struct cinfo{};
  jpeg_error_mgr errorManager{};
  jpeg_progress_mgr progress{};
  std::jmp_buf jump;
  bool truncated = false;
  std::optional<DecodeReservation> reservation;
  std::shared_ptr<NSBitmapImageRep> rep;
  std::vector<std::uint8_t> cmykRow;
};

JpegState* stateOf(j_common_ptr cinfo) { return static_cast<JpegState*>(cinfo->client_data); }

[[noreturn]] void errorExit(j_common_ptr cinfo) { std::longjmp(stateOf(cinfo)->jump, 1); }

void emitMessage(j_common_ptr cinfo, int level) {
  // Only warnings (level -1) matter: running out of data is a truncated file, not a picture.
  if (level == -1 && cinfo->err->msg_code == JWRN_JPEG_EOF) stateOf(cinfo)->truncated = true;
}

void outputMessage(j_common_ptr) {}

void progressMonitor(j_common_ptr cinfo) {
  if (cinfo->is_decompressor && reinterpret_cast<j_decompress_ptr>(cinfo)->input_scan_number > kMaxScans)
    std::longjmp(stateOf(cinfo)->jump, 1);
}

// The scale n/8 whose output's shorter side still covers `wanted` pixels.
unsigned scaleNumerator(unsigned w, unsigned h, int wanted) {
  if (wanted <= 0) return 8;
  const unsigned shorter = w < h ? w : h;
  for (unsigned num = 1; num < 8; ++num)
    if ((static_cast<std::uint64_t>(shorter) * num + 7) / 8 >= static_cast<unsigned>(wanted)) return num;
  return 8;
}

void convertCMYKRow(const std::uint8_t* src, std::uint32_t* dst, unsigned width, bool adobeInverted) {
  for (unsigned x = 0; x < width; ++x, src += 4) {
    unsigned c = src[0], m = src[1], y = src[2], k = src[3];
    if (!adobeInverted) {
      c = 255 - c;
      m = 255 - m;
      y = 255 - y;
      k = 255 - k;
    }
    dst[x] = 0xFF000000u | ((c * k + 127) / 255) << 16 | ((m * k + 127) / 255) << 8 | ((y * k + 127) / 255);
  }
}

// What a file of several scans keeps for its whole picture: every coefficient of every
// component, whatever the output scale.
std::uint64_t coefficientBytes(j_decompress_ptr cinfo) {
  std::uint64_t total = 0;
  for (int i = 0; i < cinfo->num_components; ++i) {
    const jpeg_component_info& c = cinfo->comp_info[i];
    const std::uint64_t w = (std::uint64_t{c.width_in_blocks} + c.h_samp_factor - 1) / c.h_samp_factor * c.h_samp_factor;
    const std::uint64_t h = (std::uint64_t{c.height_in_blocks} + c.v_samp_factor - 1) / c.v_samp_factor * c.v_samp_factor;
    total += w * h * DCTSIZE2 * sizeof(JCOEF);
  }
  return total;
}

// Answers true with state->rep filled. No C++ object of this frame may be alive across a
// library call, since a jump back to setjmp would skip its destructor.
bool runDecode(JpegState* s, const std::uint8_t* data, std::size_t size, int wantedPixels) {
  jpeg_decompress_struct* cinfo = &s->cinfo;
  if (setjmp(s->jump)) return false;
  const NSImageDecodeLimits& limits = imageDecodeLimits();
  jpeg_create_decompress(cinfo);
  // Beyond this libjpeg fails (there is no backing store) instead of allocating.
  cinfo->mem->max_memory_to_use = static_cast<long>(limits.maxJPEGLibraryBytes);
  cinfo->progress = &s->progress;
  jpeg_mem_src(cinfo, data, static_cast<unsigned long>(size));
  if (jpeg_read_header(cinfo, TRUE) != JPEG_HEADER_OK) return false;
  // The input is capped, not only the scaled output: the library's buffers follow the input.
  if (!declaredSizeAllowed(cinfo->image_width, cinfo->image_height, size, kMaxPixelsPerByte)) return false;
  const std::uint64_t coefficients = jpeg_has_multiple_scans(cinfo) ? coefficientBytes(cinfo) : 0;
  if (coefficients > limits.maxJPEGLibraryBytes) return false;
  const bool cmyk = cinfo->jpeg_color_space == JCS_CMYK || cinfo->jpeg_color_space == JCS_YCCK;
  if (cmyk) {
    cinfo->out_color_space = JCS_CMYK;
  } else {
    cinfo->out_color_space = std::endian::native == std::endian::little ? JCS_EXT_BGRA : JCS_EXT_ARGB;
  }
  cinfo->scale_num = scaleNumerator(cinfo->image_width, cinfo->image_height, wantedPixels);
  cinfo->scale_denom = 8;
  if (wantedPixels > 0) {
    // The picture is going to be scaled down further: trade invisible precision for speed.
    cinfo->dct_method = JDCT_IFAST;
    cinfo->do_fancy_upsampling = FALSE;
  }
  jpeg_calc_output_dimensions(cinfo);
  if (!dimensionsAllowed(cinfo->output_width, cinfo->output_height)) return false;
  s->reservation = DecodeReservation::acquire(std::uint64_t{cinfo->output_width} * cinfo->output_height * 4 +
                                              coefficients + kLibraryBytes +
                                              std::uint64_t{cinfo->image_width} * 4 * 16);
  if (!s->reservation) return false;
  s->rep = makeRep(cinfo->output_width, cinfo->output_height);
  if (!s->rep) return false;
  if (cmyk) s->cmykRow.resize(static_cast<std::size_t>(cinfo->output_width) * 4);
  if (!jpeg_start_decompress(cinfo)) return false;
  if (cinfo->output_width != static_cast<unsigned>(s->rep->pixelsWide) ||
      cinfo->output_height != static_cast<unsigned>(s->rep->pixelsHigh))
    return false;
  while (cinfo->output_scanline < cinfo->output_height) {
    std::uint32_t* row = &s->rep->pixels[static_cast<std::size_t>(cinfo->output_scanline) * cinfo->output_width];
    JSAMPROW target = cmyk ? s->cmykRow.data() : reinterpret_cast<JSAMPROW>(row);
    if (jpeg_read_scanlines(cinfo, &target, 1) != 1) return false;
    if (cmyk) convertCMYKRow(s->cmykRow.data(), row, cinfo->output_width, cinfo->saw_Adobe_marker);
    if (s->truncated) return false;
  }
  return !s->truncated;
}

}  // namespace

RepList decodeJPEG(const std::uint8_t* data, std::size_t size, int wantedPixels) {
  auto state = std::make_unique<JpegState>();
  state->cinfo.err = jpeg_std_error(&state->errorManager);
  state->errorManager.error_exit = errorExit;
  state->errorManager.emit_message = emitMessage;
  state->errorManager.output_message = outputMessage;
  state->cinfo.client_data = state.get();
  state->progress.progress_monitor = progressMonitor;
  const bool ok = runDecode(state.get(), data, size, wantedPixels);
  jpeg_destroy_decompress(&state->cinfo);
  if (!ok || !state->rep) return {};
  return {std::move(state->rep)};
}

}  // namespace mrv::image
