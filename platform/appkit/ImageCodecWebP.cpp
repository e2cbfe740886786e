// WebP through libwebp, decoded straight into premultiplied ARGB32, scaled by the library when
// the picture is wanted smaller. Animated files give their first frame on the canvas.
#include <webp/decode.h>
#include <webp/demux.h>

#include <algorithm>
#include <bit>
#include <optional>

#include "appkit/ImageCodecs.h"

namespace mrv::image {
namespace {

// Byte order of ARGB32 words in memory.
constexpr WEBP_CSP_MODE kPremultipliedMode = std::endian::native == std::endian::little ? MODE_bgrA : MODE_Argb;

// Lossy (VP8) key frames spend at least a bit and a half per 16 x 16 block on its modes.
constexpr double kMaxLossyPixelsPerByte = 2048;
// Lossless (VP8L) coding can describe a flat picture in no bits at all; no real picture that
// is meant as an avatar comes near this.
constexpr double kMaxLosslessPixelsPerByte = 16384;
// libwebp's decoder state beside what is counted per pixel.
constexpr std::uint64_t kLibraryBytes = 256 * 1024;

bool declaredSizeFits(const WebPBitstreamFeatures& f, std::size_t size) {
  return declaredSizeAllowed(f.width, f.height, size, f.format == 1 ? kMaxLossyPixelsPerByte : kMaxLosslessPixelsPerByte);
}

std::shared_ptr<NSBitmapImageRep> decodeStill(const std::uint8_t* data, std::size_t size, int wantedPixels) {
  WebPDecoderConfig config;
  if (!WebPInitDecoderConfig(&config)) return nullptr;
  if (WebPGetFeatures(data, size, &config.input) != VP8_STATUS_OK || config.input.has_animation) return nullptr;
  if (!declaredSizeFits(config.input, size)) return nullptr;
  const std::int64_t w = config.input.width, h = config.input.height;
  const int factor = reductionFactor(w, h, wantedPixels);
  const std::int64_t outW = (w + factor - 1) / factor, outH = (h + factor - 1) / factor;
  // Lossless pictures are decoded whole inside libwebp before any scaling; lossy ones by rows,
  // with a whole plane of alpha when they have one.
  const auto pixels = static_cast<std::uint64_t>(w) * static_cast<std::uint64_t>(h);
  const std::uint64_t internal = config.input.format == 1
                                     ? static_cast<std::uint64_t>(w) * 64 + (config.input.has_alpha ? pixels : 0)
                                     : pixels * 4;
  auto reservation = DecodeReservation::acquire(static_cast<std::uint64_t>(outW) * outH * 4 + internal + kLibraryBytes);
  if (!reservation) return nullptr;
  auto rep = makeRep(outW, outH);
  if (!rep) return nullptr;
  if (factor > 1) {
    config.options.use_scaling = 1;
    config.options.scaled_width = static_cast<int>(outW);
    config.options.scaled_height = static_cast<int>(outH);
  }
  config.output.colorspace = kPremultipliedMode;
  config.output.is_external_memory = 1;
  config.output.u.RGBA.rgba = reinterpret_cast<std::uint8_t*>(rep->pixels.data());
  config.output.u.RGBA.stride = rep->pixelsWide * 4;
  config.output.u.RGBA.size = rep->pixels.size() * 4;
  const bool ok = WebPDecode(data, size, &config) == VP8_STATUS_OK;
  WebPFreeDecBuffer(&config.output);
  return ok ? rep : nullptr;
}

std::shared_ptr<NSBitmapImageRep> decodeFirstFrame(const std::uint8_t* data, std::size_t size) {
  WebPData input{data, size};
  WebPDemuxer* demux = WebPDemux(&input);
  if (!demux) return nullptr;
  const std::int64_t canvasW = WebPDemuxGetI(demux, WEBP_FF_CANVAS_WIDTH);
  const std::int64_t canvasH = WebPDemuxGetI(demux, WEBP_FF_CANVAS_HEIGHT);
  std::optional<DecodeReservation> reservation;
  if (declaredSizeAllowed(canvasW, canvasH, size, kMaxLosslessPixelsPerByte))
    reservation = DecodeReservation::acquire(static_cast<std::uint64_t>(canvasW) * canvasH * 4);
  std::shared_ptr<NSBitmapImageRep> canvas = reservation ? makeRep(canvasW, canvasH) : nullptr;
  WebPIterator iter;
  if (canvas && WebPDemuxGetFrame(demux, 1, &iter)) {
    auto frame = decodeStill(iter.fragment.bytes, iter.fragment.size, 0);
    if (frame && iter.x_offset + frame->pixelsWide <= canvas->pixelsWide &&
        iter.y_offset + frame->pixelsHigh <= canvas->pixelsHigh) {
      for (int y = 0; y < frame->pixelsHigh; ++y)
        std::copy_n(&frame->pixels[static_cast<std::size_t>(y) * frame->pixelsWide], frame->pixelsWide,
                    &canvas->pixels[static_cast<std::size_t>(y + iter.y_offset) * canvas->pixelsWide + iter.x_offset]);
    } else {
      canvas.reset();
    }
    WebPDemuxReleaseIterator(&iter);
  } else {
    canvas.reset();
  }
  WebPDemuxDelete(demux);
  return canvas;
}

}  // namespace

RepList decodeWebP(const std::uint8_t* data, std::size_t size, int wantedPixels) {
  WebPBitstreamFeatures features;
  if (WebPGetFeatures(data, size, &features) != VP8_STATUS_OK) return {};
  auto rep = features.has_animation ? decodeFirstFrame(data, size) : decodeStill(data, size, wantedPixels);
  if (!rep) return {};
  return {std::move(rep)};
}

}  // namespace mrv::image
