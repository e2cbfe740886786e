// GIF through giflib: the first frame, placed on the logical screen, with its transparent
// colour (from the graphic control extension before it) left clear.
#include <gif_lib.h>

#include <cstring>

#include "appkit/ImageCodecs.h"

namespace mrv::image {
namespace {

struct GifInput {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t pos = 0;
};

int readInput(GifFileType* gif, GifByteType* buf, int len) {
  auto* in = static_cast<GifInput*>(gif->UserData);
  if (len <= 0 || in->pos >= in->size) return 0;
  std::size_t count = static_cast<std::size_t>(len);
  if (count > in->size - in->pos) count = in->size - in->pos;
  std::memcpy(buf, in->data + in->pos, count);
  in->pos += count;
  return static_cast<int>(count);
}

struct GifCloser {
  void operator()(GifFileType* gif) const {
    int error = 0;
    DGifCloseFile(gif, &error);
  }
};

std::shared_ptr<NSBitmapImageRep> readFirstFrame(GifFileType* gif) {
  int transparent = -1;
  for (;;) {
    GifRecordType type;
    if (DGifGetRecordType(gif, &type) == GIF_ERROR) return nullptr;
    if (type == TERMINATE_RECORD_TYPE) return nullptr;
    if (type == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* block = nullptr;
      if (DGifGetExtension(gif, &code, &block) == GIF_ERROR) return nullptr;
      if (code == GRAPHICS_EXT_FUNC_CODE && block && block[0] >= 4)
        transparent = (block[1] & 0x01) ? block[4] : -1;
      while (block) {
        if (DGifGetExtensionNext(gif, &block) == GIF_ERROR) return nullptr;
      }
      continue;
    }
    if (type != IMAGE_DESC_RECORD_TYPE) continue;

    if (DGifGetImageDesc(gif) == GIF_ERROR) return nullptr;
    const GifImageDesc& desc = gif->Image;
    if (!dimensionsAllowed(desc.Width, desc.Height)) return nullptr;
    const ColorMapObject* map = desc.ColorMap ? desc.ColorMap : gif->SColorMap;
    if (!map || !map->Colors) return nullptr;
    // Some writers leave the logical screen empty; the frame then defines the picture.
    std::int64_t canvasW = gif->SWidth, canvasH = gif->SHeight;
    if (canvasW <= 0 || canvasH <= 0) {
      canvasW = std::int64_t{desc.Left} + desc.Width;
      canvasH = std::int64_t{desc.Top} + desc.Height;
    }
    auto rep = makeRep(canvasW, canvasH);
    if (!rep) return nullptr;

    std::vector<GifByteType> line(static_cast<std::size_t>(desc.Width));
    auto storeRow = [&](int row) {
      const std::int64_t y = std::int64_t{desc.Top} + row;
      if (y < 0 || y >= canvasH) return;
      for (int x = 0; x < desc.Width; ++x) {
        const int index = line[static_cast<std::size_t>(x)];
        const std::int64_t cx = std::int64_t{desc.Left} + x;
        if (index == transparent || index >= map->ColorCount || cx < 0 || cx >= canvasW) continue;
        const GifColorType& c = map->Colors[index];
        rep->pixels[static_cast<std::size_t>(y * canvasW + cx)] = 0xFF000000u | (c.Red << 16) | (c.Green << 8) | c.Blue;
      }
    };
    if (desc.Interlace) {
      static constexpr int start[] = {0, 4, 2, 1}, step[] = {8, 8, 4, 2};
      for (int pass = 0; pass < 4; ++pass) {
        for (int row = start[pass]; row < desc.Height; row += step[pass]) {
          if (DGifGetLine(gif, line.data(), desc.Width) == GIF_ERROR) return nullptr;
          storeRow(row);
        }
      }
    } else {
      for (int row = 0; row < desc.Height; ++row) {
        if (DGifGetLine(gif, line.data(), desc.Width) == GIF_ERROR) return nullptr;
        storeRow(row);
      }
    }
    return rep;
  }
}

}  // namespace

RepList decodeGIF(const std::uint8_t* data, std::size_t size) {
  GifInput input{data, size};
  int error = 0;
  std::unique_ptr<GifFileType, GifCloser> gif(DGifOpen(&input, readInput, &error));
  if (!gif) return {};
  auto rep = readFirstFrame(gif.get());
  if (!rep) return {};
  return {std::move(rep)};
}

}  // namespace mrv::image
