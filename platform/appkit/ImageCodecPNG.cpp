// PNG through libpng's simplified interface, which keeps its own error recovery: a damaged or
// truncated stream ends in a failed call, never in a jump through our frames.
#include <png.h>

#include <cstring>

#include "appkit/ImageCodecs.h"

namespace mrv::image {

RepList decodePNG(const std::uint8_t* data, std::size_t size) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, data, size)) return {};
  // The header alone is read so far: refuse oversized images before any pixel is allocated.
  auto rep = makeRep(image.width, image.height);
  if (!rep) {
    png_image_free(&image);
    return {};
  }
  image.format = PNG_FORMAT_RGBA;
  std::vector<std::uint8_t> rgba(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, rgba.data(), 0, nullptr)) {
    png_image_free(&image);
    return {};
  }
  const std::uint8_t* p = rgba.data();
  for (std::uint32_t& px : rep->pixels) {
    px = packPremultiplied(p[0], p[1], p[2], p[3]);
    p += 4;
  }
  return {std::move(rep)};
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
