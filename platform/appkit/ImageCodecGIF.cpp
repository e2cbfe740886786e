// GIF through giflib: the first frame, placed on the logical screen, with its transparent
// colour (from the graphic control extension before it) left clear.
#include <gif_lib.h>

#include <algorithm>
#include <cstring>

#include "appkit/ImageCodecs.h"

namespace mrv::image {
namespace {

// LZW: a code of n bits stands for fewer than 2^n pixels (n <= 12), so no byte describes more
// than 4096 * 8 / 12 pixels; real files reach far less.
constexpr double kMaxPixelsPerByte = 4096;
// giflib's decoder state beside the rows counted per pixel.
constexpr std::uint64_t kLibraryBytes = 64 * 1024;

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

// One frame row of colour indices onto one canvas row of pixels.
void storeRow(const GifByteType* line, const GifImageDesc& desc, const ColorMapObject& map, int transparent,
              std::vector<std::uint32_t>& canvasRow) {
  const auto canvasW = static_cast<std::int64_t>(canvasRow.size());
  for (int x = 0; x < desc.Width; ++x) {
    const int index = line[x];
    const std::int64_t cx = std::int64_t{desc.Left} + x;
    if (index == transparent || index >= map.ColorCount || cx < 0 || cx >= canvasW) continue;
    const GifColorType& c = map.Colors[index];
    canvasRow[static_cast<std::size_t>(cx)] = 0xFF000000u | (c.Red << 16) | (c.Green << 8) | c.Blue;
  }
}

std::shared_ptr<NSBitmapImageRep> readFirstFrame(GifFileType* gif, std::size_t size, int wantedPixels) {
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
    const ColorMapObject* map = desc.ColorMap ? desc.ColorMap : gif->SColorMap;
    if (!map || !map->Colors) return nullptr;
    // Some writers leave the logical screen empty; the frame then defines the picture.
    std::int64_t canvasW = gif->SWidth, canvasH = gif->SHeight;
    if (canvasW <= 0 || canvasH <= 0) {
      canvasW = std::int64_t{desc.Left} + desc.Width;
      canvasH = std::int64_t{desc.Top} + desc.Height;
    }
    // Neither the frame nor the screen may be larger than the file's bytes could fill.
    if (!declaredSizeAllowed(desc.Width, desc.Height, size, kMaxPixelsPerByte) ||
        !declaredSizeAllowed(canvasW, canvasH, size, kMaxPixelsPerByte))
      return nullptr;
    const int factor = reductionFactor(canvasW, canvasH, wantedPixels);
    const auto frameBytes = static_cast<std::uint64_t>(desc.Width) * (desc.Interlace ? desc.Height : 1);
    auto reservation = DecodeReservation::acquire(RowReducer::bytesNeeded(canvasW, canvasH, factor) + frameBytes +
                                                  static_cast<std::uint64_t>(canvasW) * 4 + kLibraryBytes);
    if (!reservation) return nullptr;
    RowReducer reducer(canvasW, canvasH, factor);
    if (!reducer.valid()) return nullptr;

    // Interlaced rows arrive in four passes: the frame's indices are read whole first.
    std::vector<GifByteType> lines(static_cast<std::size_t>(frameBytes));
    if (desc.Interlace) {
      static constexpr int start[] = {0, 4, 2, 1}, step[] = {8, 8, 4, 2};
      for (int pass = 0; pass < 4; ++pass) {
        for (int row = start[pass]; row < desc.Height; row += step[pass]) {
          if (DGifGetLine(gif, &lines[static_cast<std::size_t>(row) * desc.Width], desc.Width) == GIF_ERROR)
            return nullptr;
        }
      }
    }
    std::vector<std::uint32_t> canvasRow(static_cast<std::size_t>(canvasW));
    for (std::int64_t y = 0; y < canvasH; ++y) {
      std::fill(canvasRow.begin(), canvasRow.end(), 0u);
      const std::int64_t row = y - desc.Top;
      if (row >= 0 && row < desc.Height) {
        const GifByteType* line = lines.data();
        if (desc.Interlace) {
          line += row * desc.Width;
        } else if (DGifGetLine(gif, lines.data(), desc.Width) == GIF_ERROR) {
          return nullptr;
        }
        storeRow(line, desc, *map, transparent, canvasRow);
      }
      reducer.addRow(canvasRow.data());
    }
    return reducer.finish();
  }
}

}  // namespace

RepList decodeGIF(const std::uint8_t* data, std::size_t size, int wantedPixels) {
  GifInput input{data, size};
  int error = 0;
  std::unique_ptr<GifFileType, GifCloser> gif(DGifOpen(&input, readInput, &error));
  if (!gif) return {};
  auto rep = readFirstFrame(gif.get(), size, wantedPixels);
  if (!rep) return {};
  return {std::move(rep)};
}

}  // namespace mrv::image
