// WebP through libwebp, decoded straight into premultiplied ARGB32. Animated files give their
// first frame on the canvas.
#include <webp/decode.h>
#include <webp/demux.h>

#include <algorithm>
#include <bit>

#include "appkit/ImageCodecs.h"

namespace mrv::image {
namespace {

// Byte order of ARGB32 words in memory.
constexpr WEBP_CSP_MODE kPremultipliedMode = std::endian::native == std::endian::little ? MODE_bgrA : MODE_Argb;

std::shared_ptr<NSBitmapImageRep> decodeStill(const std::uint8_t* data, std::size_t size) {
  WebPDecoderConfig config;
  if (!WebPInitDecoderConfig(&config)) return nullptr;
  if (WebPGetFeatures(data, size, &config.input) != VP8_STATUS_OK || config.input.has_animation) return nullptr;
  auto rep = makeRep(config.input.width, config.input.height);
  if (!rep) return nullptr;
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
  std::shared_ptr<NSBitmapImageRep> canvas =
      makeRep(WebPDemuxGetI(demux, WEBP_FF_CANVAS_WIDTH), WebPDemuxGetI(demux, WEBP_FF_CANVAS_HEIGHT));
  WebPIterator iter;
  if (canvas && WebPDemuxGetFrame(demux, 1, &iter)) {
    auto frame = decodeStill(iter.fragment.bytes, iter.fragment.size);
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

RepList decodeWebP(const std::uint8_t* data, std::size_t size) {
  WebPBitstreamFeatures features;
  if (WebPGetFeatures(data, size, &features) != VP8_STATUS_OK) return {};
  auto rep = features.has_animation ? decodeFirstFrame(data, size) : decodeStill(data, size);
  if (!rep) return {};
  return {std::move(rep)};
}

}  // namespace mrv::image
