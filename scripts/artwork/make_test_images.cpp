// Writes the small test images under tests/fixtures/images/ and the image fuzz seeds under
// fuzz/corpus/fuzz_image_*/, encoded with the real libraries (BMP and ICO by hand).
// Build and run from the repository root:
//   g++ -std=c++20 -O1 scripts/artwork/make_test_images.cpp -o /tmp/make_test_images $(pkg-config --cflags --libs libpng libjpeg libtiff-4 libwebp) -lgif && /tmp/make_test_images
//
// The pattern image is 5 x 3: row 0 red, row 1 green, row 2 blue, except pixel (4,0), which is
// transparent, and pixel (4,1), white at alpha 128 (formats without alpha: white, opaque).
#include <gif_lib.h>
#include <png.h>
#include <tiffio.h>
#include <webp/encode.h>

#include <cstdio>
#include <jpeglib.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// One byte per channel with straight alpha; for example, half-transparent white is {255, 255, 255,
// 128}.
struct RGBA {
  std::uint8_t r, g, b, a;
};

// Returns the colour of pattern pixel (x, y). The alpha flag picks between the transparent and
// half-alpha variants and opaque white. Outside the two special pixels, y must be 0 to 2, because
// rows has three entries.
static RGBA pattern(int x, int y, bool alpha) {
  if (x == 4 && y == 0) return alpha ? RGBA{0, 0, 0, 0} : RGBA{255, 255, 255, 255};
  if (x == 4 && y == 1) return alpha ? RGBA{255, 255, 255, 128} : RGBA{255, 255, 255, 255};
  static const RGBA rows[] = {{255, 0, 0, 255}, {0, 255, 0, 255}, {0, 0, 255, 255}};
  return rows[y];
}

// Packs w × h pixels row-major as R, G, B, A bytes, 4 × w bytes per row. This is the layout the
// PNG, WebP and TIFF encoders here take. fn is a plain function pointer, which main's captureless
// lambdas convert to.
static Bytes rgbaPixels(int w, int h, RGBA (*fn)(int, int)) {
  Bytes out;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      RGBA p = fn(x, y);
      out.insert(out.end(), {p.r, p.g, p.b, p.a});
    }
  return out;
}

static void write(const fs::path& path, const Bytes& bytes) {
  // Parent directories are created first, so corpus subfolders appear on demand. The stream check
  // after the write catches both a failed open and a failed write.
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// put16 and put32 append little-endian, as BMP and ICO headers store numbers. put16 keeps only the
// low 16 bits of v.
static void put16(Bytes& b, unsigned v) { b.insert(b.end(), {std::uint8_t(v), std::uint8_t(v >> 8)}); }
static void put32(Bytes& b, std::uint32_t v) {
  b.insert(b.end(), {std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)});
}

// PNG --------------------------------------------------------------------------------------
static Bytes encodePNG(int w, int h, const Bytes& rgba) {
  // libpng's simplified interface, which expects the control struct zero-initialised apart from
  // version and the image fields.
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = w;
  image.height = h;
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // The first call, with a null buffer, only reports the size needed. The second writes into a
  // buffer of that size and updates size to the length actually used. Row stride 0 means rows are
  // packed at width × 4.
  png_image_write_to_memory(&image, nullptr, &size, 0, rgba.data(), 0, nullptr);
  Bytes out(size);
  if (!png_image_write_to_memory(&image, out.data(), &size, 0, rgba.data(), 0, nullptr))
    throw std::runtime_error("png");
  out.resize(size);
  return out;
}

// JPEG -------------------------------------------------------------------------------------
static Bytes encodeJPEG(int w, int h, const Bytes& components, J_COLOR_SPACE space, int quality, bool progressive) {
  // Compresses to memory with libjpeg's default error manager.
  jpeg_compress_struct cinfo;
  jpeg_error_mgr err;
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_compress(&cinfo);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  // jpeg_mem_dest allocates the output buffer and sets buffer and size as compression proceeds.
  // The bytes are copied out and the buffer released with free() at the end.
  jpeg_mem_dest(&cinfo, &buffer, &size);
  cinfo.image_width = w;
  cinfo.image_height = h;
  // The component count and colour space must be set before jpeg_set_defaults, which reads
  // in_color_space to choose its settings.
  cinfo.input_components = space == JCS_CMYK ? 4 : space == JCS_GRAYSCALE ? 1 : 3;
  cinfo.in_color_space = space;
  jpeg_set_defaults(&cinfo);
  // TRUE forces baseline-compatible quantisation tables, whose values stay within 8 bits.
  jpeg_set_quality(&cinfo, quality, TRUE);
  // Progression must be set after jpeg_set_defaults, which would otherwise reset the scan script.
  if (progressive) jpeg_simple_progression(&cinfo);
  jpeg_start_compress(&cinfo, TRUE);
  const int rowBytes = w * cinfo.input_components;
  while (cinfo.next_scanline < cinfo.image_height) {
    // libjpeg's row type is non-const, but the rows are only read. next_scanline advances by one
    // per write, which ends the loop.
    JSAMPROW row = const_cast<JSAMPROW>(&components[cinfo.next_scanline * rowBytes]);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  Bytes out(buffer, buffer + size);
  free(buffer);
  return out;
}

// Produces 3 bytes per pixel with no alpha, the layout encodeJPEG and WebPEncodeRGB take here.
static Bytes bandsRGB(int w, int h) {
  // Three horizontal bands: red, green, blue.
  Bytes out;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // Integer division splits the rows into thirds. With h = 24, rows 0–7 are red, 8–15 green
      // and 16–23 blue; with h = 600, rows 0–199 are red.
      int band = y * 3 / h;
      out.insert(out.end(), {std::uint8_t(band == 0 ? 255 : 0), std::uint8_t(band == 1 ? 255 : 0),
                             std::uint8_t(band == 2 ? 255 : 0)});
    }
  return out;
}

// GIF --------------------------------------------------------------------------------------
static int gifWrite(GifFileType* gif, const GifByteType* data, int len) {
  // Appends to the Bytes vector passed as UserData and reports every byte as written.
  auto* out = static_cast<Bytes*>(gif->UserData);
  out->insert(out->end(), data, data + len);
  return len;
}

static Bytes encodeGIF(int w, int h, const std::vector<GifColorType>& colors, const std::vector<std::uint8_t>& indices,
                       int transparent, bool interlace) {
  Bytes out;
  int error = 0;
  // EGifOpen stores &out as UserData, so every byte giflib emits lands in out.
  GifFileType* gif = EGifOpen(&out, gifWrite, &error);
  // The map is padded to a power of two: 5 colours become 8 entries and 9 become 16.
  int mapSize = 2;
  while (mapSize < static_cast<int>(colors.size())) mapSize *= 2;
  std::vector<GifColorType> padded = colors;
  padded.resize(mapSize, GifColorType{0, 0, 0});
  ColorMapObject* map = GifMakeMapObject(mapSize, padded.data());
  // true selects GIF89a, the version that carries the graphics control extension used for
  // transparency.
  EGifSetGifVersion(gif, true);
  EGifPutScreenDesc(gif, w, h, 8, 0, map);
  // A negative transparent value means no transparency extension is written.
  if (transparent >= 0) {
    GraphicsControlBlock gcb{};
    gcb.DisposalMode = DISPOSAL_UNSPECIFIED;
    gcb.TransparentColor = transparent;
    GifByteType ext[4];
    // Converts the control block into the 4-byte extension body that EGifPutExtension writes.
    EGifGCBToExtension(&gcb, ext);
    EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, ext);
  }
  EGifPutImageDesc(gif, 0, 0, w, h, interlace, nullptr);
  std::vector<int> order;
  // Interlaced rows must be sent in four passes: every 8th row from 0, every 8th from 4, every 4th
  // from 2, then every 2nd from 1. For h = 9 the order is 0, 8, 4, 2, 6, 1, 3, 5, 7.
  if (interlace) {
    const int start[] = {0, 4, 2, 1}, step[] = {8, 8, 4, 2};
    for (int pass = 0; pass < 4; ++pass)
      for (int y = start[pass]; y < h; y += step[pass]) order.push_back(y);
  } else {
    for (int y = 0; y < h; ++y) order.push_back(y);
  }
  // Rows are written in the order computed above, which is how they must appear in the file.
  for (int y : order) EGifPutLine(gif, const_cast<GifPixelType*>(&indices[y * w]), w);
  EGifCloseFile(gif, &error);
  GifFreeMapObject(map);
  return out;
}

// TIFF -------------------------------------------------------------------------------------
static Bytes encodeTIFF(const std::vector<std::pair<int, int>>& sizes, const std::vector<Bytes>& images,
                        std::uint16_t alphaKind, std::uint16_t compression) {
  // libtiff writes to a path, so the file goes to a fixed temporary name, is read back and then
  // removed.
  fs::path tmp = fs::temp_directory_path() / "make_test_images.tif";
  TIFF* tif = TIFFOpen(tmp.c_str(), "w");
  // sizes and images are parallel lists, and each pass writes one directory, which is one page.
  for (size_t i = 0; i < images.size(); ++i) {
    auto [w, h] = sizes[i];
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, w);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, h);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 4);
    // EXTRASAMPLES marks the fourth sample as alpha, either associated (premultiplied) or
    // unassociated, as alphaKind says.
    TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, &alphaKind);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, compression);
    // ROWSPERSTRIP equal to h puts each whole page in a single strip.
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, h);
    for (int y = 0; y < h; ++y) TIFFWriteScanline(tif, const_cast<std::uint8_t*>(&images[i][y * w * 4]), y, 0);
    // Ends the current page; the next pass's fields start a new one.
    TIFFWriteDirectory(tif);
  }
  TIFFClose(tif);
  std::ifstream in(tmp, std::ios::binary);
  Bytes out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  fs::remove(tmp);
  return out;
}

// BMP and ICO ------------------------------------------------------------------------------
// A DIB: info header (40 bytes, or V4 with masks), palette, rows bottom-up unless topDown.
struct Dib {
  // bpp is one of 1, 4, 8, 24 or 32, the depths dibBytes packs.
  int w, h, bpp;
  // Writes a negative height and emits rows in stored order instead of reversed.
  bool topDown = false;
  bool v4Alpha = false;  // BI_BITFIELDS with an alpha mask in a V4 header
  std::vector<RGBA> palette;
  std::vector<std::uint32_t> values;  // palette index or packed 0xAARRGGBB per pixel, rows top down
  std::vector<bool> mask;             // icon AND mask (true = transparent); empty: no mask
};

// Serialises the info header, the optional V4 fields, the palette and the pixel rows. With icon
// set, the height field is doubled and an AND mask follows, which is the form of a DIB inside an
// ICO.
static Bytes dibBytes(const Dib& d, bool icon) {
  Bytes b;
  const std::uint32_t header = d.v4Alpha ? 108 : 40;
  put32(b, header);
  put32(b, d.w);
  const int rows = icon ? d.h * 2 : d.h;
  // A negative height marks top-down rows. For example, a 3-row top-down icon writes −6, stored as
  // its 32-bit two's complement.
  put32(b, static_cast<std::uint32_t>(d.topDown ? -rows : rows));
  put16(b, 1);
  put16(b, d.bpp);
  // Compression 3 (bit fields) when masks follow, otherwise 0 (uncompressed RGB).
  put32(b, d.v4Alpha ? 3 : 0);
  put32(b, 0);
  // 2835 pixels per metre in both axes is about 72 per inch (2835 / 39.37).
  put32(b, 2835);
  put32(b, 2835);
  // The colour count equals the palette entries, 0 for direct-colour depths.
  put32(b, d.palette.size());
  put32(b, 0);
  if (d.v4Alpha) {
    // Channel masks for red, green, blue and alpha, matching the 0xAARRGGBB values.
    put32(b, 0x00FF0000);
    put32(b, 0x0000FF00);
    put32(b, 0x000000FF);
    put32(b, 0xFF000000);
    put32(b, 0x73524742);  // 'sRGB'
    // The remaining V4 fields are zero: 36 bytes of endpoints and 12 of gamma. This brings the
    // header to 40 + 16 + 4 + 48 = 108 bytes.
    b.resize(b.size() + 36 + 12, 0);
  }
  // Palette entries are stored as blue, green, red and a zero byte.
  for (const RGBA& c : d.palette) b.insert(b.end(), {c.b, c.g, c.r, 0});
  // Rows are padded to a multiple of 4 bytes. At width 5, 24 bpp takes 15 bytes padded to 16,
  // while 4 bpp (20 bits) and 1 bpp each take 4.
  const int stride = ((d.w * d.bpp + 31) / 32) * 4;
  for (int i = 0; i < d.h; ++i) {
    // For bottom-up files, the first stored row is the image's last.
    const int y = d.topDown ? i : d.h - 1 - i;
    Bytes row(stride, 0);
    for (int x = 0; x < d.w; ++x) {
      std::uint32_t v = d.values[y * d.w + x];
      switch (d.bpp) {
        // At 1 bpp, the leftmost pixel goes in each byte's high bit.
        case 1: row[x / 8] |= (v & 1) << (7 - x % 8); break;
        // At 4 bpp, even x goes in the high nibble and odd x in the low one.
        case 4: row[x / 2] |= (v & 15) << (x % 2 ? 0 : 4); break;
        case 8: row[x] = std::uint8_t(v); break;
        // At 24 and 32 bpp, bytes go lowest first from 0xAARRGGBB, giving blue, green, red and
        // then alpha.
        case 24: row[x * 3] = v; row[x * 3 + 1] = v >> 8; row[x * 3 + 2] = v >> 16; break;
        case 32: row[x * 4] = v; row[x * 4 + 1] = v >> 8; row[x * 4 + 2] = v >> 16; row[x * 4 + 3] = v >> 24; break;
      }
    }
    b.insert(b.end(), row.begin(), row.end());
  }
  if (icon) {
    // The AND mask has 1 bit per pixel, rows padded to 4 bytes, in the same row order as the
    // colour rows. A set bit marks the pixel transparent; an empty mask writes all zeros.
    const int maskStride = ((d.w + 31) / 32) * 4;
    for (int i = 0; i < d.h; ++i) {
      const int y = d.topDown ? i : d.h - 1 - i;
      Bytes row(maskStride, 0);
      for (int x = 0; x < d.w; ++x)
        if (!d.mask.empty() && d.mask[y * d.w + x]) row[x / 8] |= 0x80 >> (x % 8);
      b.insert(b.end(), row.begin(), row.end());
    }
  }
  return b;
}

static Bytes bmpFile(const Dib& d) {
  Bytes dib = dibBytes(d, false);
  const std::uint32_t header = d.v4Alpha ? 108 : 40;
  // The 14-byte file header holds "BM", the total size, a reserved word and the offset to the
  // pixels.
  Bytes b{'B', 'M'};
  put32(b, 14 + dib.size());
  put32(b, 0);
  // For the 8-bit pattern, the pixels start at 14 + 40 + 4 × 4 = 70.
  put32(b, 14 + header + 4 * d.palette.size());
  b.insert(b.end(), dib.begin(), dib.end());
  return b;
}

struct IconEntry {
  int w, h;  // as the directory states them (256 is written as 0)
  // Either a DIB from dibBytes with icon set, or a whole PNG file.
  Bytes data;
};

static Bytes icoFile(const std::vector<IconEntry>& entries) {
  Bytes b;
  // The icon directory holds reserved 0, type 1 and the entry count, then 16 bytes per entry, then
  // the image data in the same order.
  put16(b, 0);
  put16(b, 1);
  put16(b, entries.size());
  // Data starts right after the directory. With two entries, that is 6 + 32 = 38.
  std::uint32_t offset = 6 + 16 * entries.size();
  for (const IconEntry& e : entries) {
    b.push_back(e.w >= 256 ? 0 : e.w);
    b.push_back(e.h >= 256 ? 0 : e.h);
    // Colour count 0 and the reserved byte.
    b.push_back(0);
    b.push_back(0);
    // Planes 1 and depth 32 are written for every entry, whatever the image inside.
    put16(b, 1);
    put16(b, 32);
    put32(b, e.data.size());
    put32(b, offset);
    offset += e.data.size();
  }
  for (const IconEntry& e : entries) b.insert(b.end(), e.data.begin(), e.data.end());
  return b;
}

// Packs a colour as 0xAARRGGBB; for example, {255, 0, 0, 255} gives 0xFFFF0000.
static std::uint32_t argb(RGBA c) { return std::uint32_t(c.a) << 24 | c.r << 16 | c.g << 8 | c.b; }

// Builds the 5 × 3 pattern at depth bpp. Palette depths store indices: rows 0, 1 and 2 map to red,
// green and blue, and both special pixels map to white (index 3), since these palettes carry no
// alpha.
static Dib patternDib(int bpp, bool topDown, bool v4Alpha) {
  // Aggregate order is w, h, bpp, topDown, v4Alpha, then palette, values and mask.
  Dib d{5, 3, bpp, topDown, v4Alpha, {}, {}, {}};
  // Only the V4 header declares an alpha mask, so only that variant gets the transparent and
  // half-alpha pixels.
  const bool alpha = v4Alpha;
  if (bpp <= 8) d.palette = {{255, 0, 0, 255}, {0, 255, 0, 255}, {0, 0, 255, 255}, {255, 255, 255, 255}};
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 5; ++x) {
      RGBA c = pattern(x, y, alpha);
      if (bpp <= 8) d.values.push_back(x == 4 && y < 2 ? 3 : y);
      else if (bpp == 32 && !v4Alpha) d.values.push_back(argb(c) & 0x00FFFFFF);  // fourth byte left zero
      else d.values.push_back(argb(c));
    }
  return d;
}

static Dib solidDib(int size, RGBA color, int bpp) {
  // There is no palette, so bpp must be 24 or 32.
  Dib d{size, size, bpp, false, false, {}, {}, {}};
  d.values.assign(size * size, argb(color));
  return d;
}

int main() {
  const fs::path fixtures = "tests/fixtures/images";
  const fs::path corpus = "fuzz/corpus";
  // All paths below are relative, so a missing top-level folder means the program is running from
  // the wrong place.
  if (!fs::exists("fuzz") || !fs::exists("tests")) {
    std::fprintf(stderr, "run from the repository root\n");
    return 1;
  }
  // Captureless lambdas, so they convert to the function pointer rgbaPixels takes.
  auto withAlpha = [](int x, int y) { return pattern(x, y, true); };
  auto opaque = [](int x, int y) { return pattern(x, y, false); };

  // PNG
  Bytes png = encodePNG(5, 3, rgbaPixels(5, 3, withAlpha));
  Bytes onePixel = encodePNG(1, 1, Bytes{10, 20, 30, 255});
  write(fixtures / "pattern.png", png);
  write(fixtures / "one_pixel.png", onePixel);
  write(corpus / "fuzz_image_png" / "pattern.png", png);
  write(corpus / "fuzz_image_png" / "one_pixel.png", onePixel);
  {
    // A palette PNG with a transparency chunk, written with the full libpng interface.
    Bytes pal;
    png_structp p = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(p);
    // The captureless lambda converts to libpng's write callback, and the I/O pointer is &pal. No
    // flush function is given.
    png_set_write_fn(p, &pal, [](png_structp s, png_bytep d, png_size_t n) {
      auto* out = static_cast<Bytes*>(png_get_io_ptr(s));
      out->insert(out->end(), d, d + n);
    }, nullptr);
    // 4 × 4 pixels at 8-bit palette depth with Adam7 interlacing, which png_write_image applies
    // across its passes.
    png_set_IHDR(p, info, 4, 4, 8, PNG_COLOR_TYPE_PALETTE, PNG_INTERLACE_ADAM7, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_color colors[2] = {{200, 0, 0}, {0, 0, 200}};
    // A single tRNS entry makes palette index 0 fully transparent, while index 1 keeps the default
    // opaque.
    png_byte trans[1] = {0};
    png_set_PLTE(p, info, colors, 2);
    png_set_tRNS(p, info, trans, 1, nullptr);
    png_write_info(p, info);
    // The top-left and bottom-right pixels use index 0 (transparent red); the rest are opaque
    // blue.
    png_byte rows[4][4] = {{0, 1, 1, 1}, {1, 1, 1, 1}, {1, 1, 1, 1}, {1, 1, 1, 0}};
    png_bytep ptrs[4] = {rows[0], rows[1], rows[2], rows[3]};
    png_write_image(p, ptrs);
    png_write_end(p, info);
    png_destroy_write_struct(&p, &info);
    write(corpus / "fuzz_image_png" / "palette_interlaced.png", pal);
  }

  // JPEG
  Bytes jpg = encodeJPEG(32, 24, bandsRGB(32, 24), JCS_RGB, 95, false);
  write(fixtures / "bands.jpg", jpg);
  write(corpus / "fuzz_image_jpeg" / "bands.jpg", jpg);
  Bytes progressive = encodeJPEG(32, 24, bandsRGB(32, 24), JCS_RGB, 80, true);
  write(fixtures / "bands_progressive.jpg", progressive);
  write(corpus / "fuzz_image_jpeg" / "bands_progressive.jpg", progressive);
  // The large image is written as a fixture only, not as a fuzz seed.
  write(fixtures / "large.jpg", encodeJPEG(800, 600, bandsRGB(800, 600), JCS_RGB, 75, false));
  {
    // Adobe CMYK stores inverted inks: pure red is C=255 M=0 Y=0 K=255 on disk.
    Bytes cmyk;
    for (int i = 0; i < 16 * 16; ++i) cmyk.insert(cmyk.end(), {255, 0, 0, 255});
    Bytes file = encodeJPEG(16, 16, cmyk, JCS_CMYK, 95, false);
    write(fixtures / "red_cmyk.jpg", file);
    write(corpus / "fuzz_image_jpeg" / "red_cmyk.jpg", file);
  }
  {
    // A single-component image, with every sample at mid-grey 128.
    Bytes gray(24 * 8, 128);
    write(corpus / "fuzz_image_jpeg" / "gray.jpg", encodeJPEG(24, 8, gray, JCS_GRAYSCALE, 90, false));
  }

  // GIF: palette red, green, blue, white, and index 4 transparent.
  {
    // The black entry at index 4 exists only to be the transparent index.
    std::vector<GifColorType> colors = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}, {0, 0, 0}};
    std::vector<std::uint8_t> idx;
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < 5; ++x) idx.push_back(x == 4 && y == 0 ? 4 : x == 4 && y == 1 ? 3 : y);
    Bytes gif = encodeGIF(5, 3, colors, idx, 4, false);
    write(fixtures / "pattern.gif", gif);
    write(corpus / "fuzz_image_gif" / "pattern.gif", gif);
    // Interlaced, 3 x 9, row y has colour y of the palette below.
    std::vector<GifColorType> rows;
    // Row y has red y × 28, green 255 − y × 28 and blue 7, so row 8 is (224, 31, 7). Nine colours
    // are padded to a 16-entry map.
    for (int y = 0; y < 9; ++y) rows.push_back(GifColorType{std::uint8_t(y * 28), std::uint8_t(255 - y * 28), 7});
    std::vector<std::uint8_t> rowIdx;
    for (int y = 0; y < 9; ++y)
      for (int x = 0; x < 3; ++x) rowIdx.push_back(y);
    // −1 writes no transparency extension.
    Bytes interlaced = encodeGIF(3, 9, rows, rowIdx, -1, true);
    write(fixtures / "rows_interlaced.gif", interlaced);
    write(corpus / "fuzz_image_gif" / "rows_interlaced.gif", interlaced);
  }

  // TIFF: straight alpha (the reader premultiplies), and two pages with LZW.
  {
    Bytes tif = encodeTIFF({{5, 3}}, {rgbaPixels(5, 3, withAlpha)}, EXTRASAMPLE_UNASSALPHA, COMPRESSION_NONE);
    write(fixtures / "pattern.tif", tif);
    write(corpus / "fuzz_image_tiff" / "pattern.tif", tif);
    // Page two is 2 × 2 black with the alpha byte (every fourth, from index 3) set to 255.
    Bytes page2(2 * 2 * 4, 0);
    for (size_t i = 3; i < page2.size(); i += 4) page2[i] = 255;
    Bytes pages = encodeTIFF({{5, 3}, {2, 2}}, {rgbaPixels(5, 3, withAlpha), page2}, EXTRASAMPLE_ASSOCALPHA,
                             COMPRESSION_LZW);
    write(fixtures / "two_pages.tif", pages);
    write(corpus / "fuzz_image_tiff" / "two_pages_lzw.tif", pages);
  }

  // WebP: lossless (exact) and lossy.
  {
    Bytes rgba = rgbaPixels(5, 3, withAlpha);
    std::uint8_t* out = nullptr;
    // Stride is 5 × 4 = 20. libwebp allocates out, which is copied and then released with
    // WebPFree.
    size_t size = WebPEncodeLosslessRGBA(rgba.data(), 5, 3, 5 * 4, &out);
    Bytes lossless(out, out + size);
    WebPFree(out);
    write(fixtures / "pattern_lossless.webp", lossless);
    write(corpus / "fuzz_image_webp" / "pattern_lossless.webp", lossless);
    Bytes bands = bandsRGB(32, 24);
    // RGB input at stride 32 × 3 = 96 and quality 90.
    size = WebPEncodeRGB(bands.data(), 32, 24, 32 * 3, 90, &out);
    Bytes lossy(out, out + size);
    WebPFree(out);
    write(fixtures / "bands_lossy.webp", lossy);
    write(corpus / "fuzz_image_webp" / "bands_lossy.webp", lossy);
  }

  // BMP
  {
    // Variants: 24 bpp bottom-up, 8 bpp palette top-down, 32 bpp with a V4 alpha mask, and 32 bpp
    // with a plain header whose fourth byte is zero.
    Bytes b24 = bmpFile(patternDib(24, false, false));
    Bytes b8 = bmpFile(patternDib(8, true, false));
    Bytes b32 = bmpFile(patternDib(32, false, true));
    Bytes b32zero = bmpFile(patternDib(32, false, false));
    write(fixtures / "pattern_24.bmp", b24);
    write(fixtures / "pattern_8_topdown.bmp", b8);
    write(fixtures / "pattern_32_alpha.bmp", b32);
    write(fixtures / "pattern_32_noalpha.bmp", b32zero);
    write(corpus / "fuzz_image_bmp" / "pattern_24.bmp", b24);
    write(corpus / "fuzz_image_bmp" / "pattern_8_topdown.bmp", b8);
    write(corpus / "fuzz_image_bmp" / "pattern_32_alpha.bmp", b32);
    // The 4-bit palette variant is a fuzz seed only.
    Dib four = patternDib(4, false, false);
    write(corpus / "fuzz_image_bmp" / "pattern_4.bmp", bmpFile(four));
  }

  // ICO: a 16 x 16 red DIB with alpha and a 32 x 32 blue PNG, in that order; an 8 x 8 green
  // DIB whose AND mask clears the left half; a 256 x 256 PNG entry (directory bytes 0).
  {
    Dib red = solidDib(16, {255, 0, 0, 255}, 32);
    // A value of 0 is all-zero ARGB, so alpha 0. As a bottom-up row, it is stored in the last row
    // of the DIB.
    red.values[0] = 0;  // top-left pixel fully transparent through alpha
    Bytes blue;
    for (int i = 0; i < 32 * 32; ++i) blue.insert(blue.end(), {0, 0, 255, 255});
    // A 16 × 16 DIB with doubled height and an empty mask, followed by a PNG entry.
    Bytes two = icoFile({{16, 16, dibBytes(red, true)}, {32, 32, encodePNG(32, 32, blue)}});
    write(fixtures / "two_entries.ico", two);
    write(corpus / "fuzz_image_ico" / "two_entries.ico", two);

    Dib green = solidDib(8, {0, 255, 0, 255}, 24);
    // The mask covers columns 0–3 of each of the 8 rows, the left half.
    green.mask.assign(64, false);
    for (int y = 0; y < 8; ++y)
      for (int x = 0; x < 4; ++x) green.mask[y * 8 + x] = true;
    Bytes masked = icoFile({{8, 8, dibBytes(green, true)}});
    write(fixtures / "masked.ico", masked);
    write(corpus / "fuzz_image_ico" / "masked.ico", masked);

    Bytes big;
    // One opaque colour across 256 × 256 pixels; the directory writes its size bytes as 0.
    for (int i = 0; i < 256 * 256; ++i) big.insert(big.end(), {40, 80, 120, 255});
    Bytes large = icoFile({{256, 256, encodePNG(256, 256, big)}});
    write(fixtures / "large_entry.ico", large);
    Dib pal = patternDib(1, false, false);
    pal.palette = {{0, 0, 0, 255}, {255, 255, 255, 255}};
    // The pattern's values are indices 0–3, and &1 reduces them to 0 or 1. Row 0 and row 2 become
    // black, row 1 white, and the special pixels (index 3) white.
    for (auto& v : pal.values) v &= 1;
    write(corpus / "fuzz_image_ico" / "one_bit.ico", icoFile({{5, 3, dibBytes(pal, true)}}));
  }
  std::printf("test images written\n");
  return 0;
}
