// Draws the plug-in's own artwork with cairo and writes it into plugin/resources/: the source
// badges, the placeholder picture, the plug-in icon and the stock pictures used by the tests'
// fixture servers. Build and run from the repository root:
//   g++ -std=c++20 -O1 scripts/artwork/make_artwork.cpp -o /tmp/make_artwork $(pkg-config --cflags --libs cairo) -lgif && /tmp/make_artwork
//
// Badges are 100 x 100 transparent canvases stretched over an avatar: the disc sits in the
// lower-right corner, on the edge of the round avatar, large enough to read at 48 points.
#include <cairo.h>
#include <gif_lib.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Every output path is this prefix plus a bare file name. The prefix is relative, so the program
// only finds the folder when run from the repository root, which main's error message repeats.
const std::string kOut = "plugin/resources/";

// Channels are fractions from 0 to 1, the range cairo takes, not bytes.
struct Colour {
  double r, g, b;
};

// Splits a 0xRRGGBB integer into fractions. For example, 0xC0782A gives r = 192/255 ≈ 0.753, g =
// 120/255 ≈ 0.471 and b = 42/255 ≈ 0.165. Bits above the low 24 are ignored.
Colour hex(unsigned v) { return {((v >> 16) & 0xFF) / 255.0, ((v >> 8) & 0xFF) / 255.0, (v & 0xFF) / 255.0}; }

// Alpha defaults to opaque, so most callers pass only a colour.
void setColour(cairo_t* cr, Colour c, double alpha = 1.0) { cairo_set_source_rgba(cr, c.r, c.g, c.b, alpha); }

// Writes the surface under kOut and turns any cairo status other than success into an exception,
// which main reports.
void savePNG(cairo_surface_t* surface, const std::string& name) {
  if (cairo_surface_write_to_png(surface, (kOut + name).c_str()) != CAIRO_STATUS_SUCCESS)
    throw std::runtime_error("cannot write " + name);
}

// Head and shoulders centred on (cx, cy), about `s` high.
void personPath(cairo_t* cr, double cx, double cy, double s) {
  // Each part opens its own sub-path, so the head is not joined by a line to an earlier current
  // point. Both closed shapes are then filled together by the caller's next fill.
  cairo_new_sub_path(cr);
  // The head is a circle of radius 0.21 s centred 0.2 s above cy. With s = 22 that is a 4.62-unit
  // circle centred 4.4 above cy.
  cairo_arc(cr, cx, cy - 0.2 * s, 0.21 * s, 0, 2 * M_PI);
  cairo_close_path(cr);
  cairo_new_sub_path(cr);
  // save and restore limit the translate and scale to the shoulders, so they can be drawn as a
  // unit half-circle. Path points are already stored in device space, so the restore does not undo
  // the shape.
  cairo_save(cr);
  cairo_translate(cr, cx, cy + 0.5 * s);
  cairo_scale(cr, 0.4 * s, 0.42 * s);
  // Angles π to 2π run over the top of the unit circle, because cairo's y axis points down. This
  // gives a dome 0.4 s to each side and 0.42 s high, whose flat base lies 0.5 s below cy.
  cairo_arc(cr, 0, 0, 1, M_PI, 2 * M_PI);
  cairo_restore(cr);
  // Closing the path draws the dome's flat base.
  cairo_close_path(cr);
}

// Badges ------------------------------------------------------------------------------------
constexpr double kCx = 79, kCy = 79, kRadius = 17.5;

// Shared finish for the line glyphs: it sets white with round caps and joins, so short strokes end
// in soft dots. It consumes the current path and replaces whatever source was set.
void strokeWhite(cairo_t* cr, double width) {
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_set_line_width(cr, width);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
  cairo_stroke(cr);
}

// Draws from back to front: a shadow disc, a white border 3 units wider than the badge disc, the
// shaded disc, then the caller's glyph. The glyph is called with no current path and the gradient
// still set as source, so every glyph sets its own colour before painting.
void makeBadge(const std::string& name, Colour fill, const std::function<void(cairo_t*)>& glyph) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 100, 100);
  cairo_t* cr = cairo_create(surface);
  // A soft dark rim keeps the white border visible on light pictures.
  setColour(cr, {0, 0, 0}, 0.28);
  // The shadow is 1.2 units wider than the white rim (radius 21.7 against 20.5) and shifted by
  // (0.6, 0.9), so it shows mostly along the lower-right edge.
  cairo_arc(cr, kCx + 0.6, kCy + 0.9, kRadius + 4.2, 0, 2 * M_PI);
  cairo_fill(cr);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_arc(cr, kCx, kCy, kRadius + 3, 0, 2 * M_PI);
  cairo_fill(cr);
  // A vertical gradient spanning only the disc's height, from y 61.5 to 96.5.
  cairo_pattern_t* shade = cairo_pattern_create_linear(0, kCy - kRadius, 0, kCy + kRadius);
  // The top stop lightens each channel to ×1.15 + 0.05, clamped at 1. For 0xC0782A, red goes from
  // 0.753 to 0.916.
  cairo_pattern_add_color_stop_rgb(shade, 0, std::min(1.0, fill.r * 1.15 + 0.05), std::min(1.0, fill.g * 1.15 + 0.05),
                                   std::min(1.0, fill.b * 1.15 + 0.05));
  // The bottom stop darkens each channel to 85%, so the disc reads as lit from above.
  cairo_pattern_add_color_stop_rgb(shade, 1, fill.r * 0.85, fill.g * 0.85, fill.b * 0.85);
  cairo_set_source(cr, shade);
  cairo_arc(cr, kCx, kCy, kRadius, 0, 2 * M_PI);
  cairo_fill(cr);
  // The context holds its own reference while the pattern is the source, so dropping ours here
  // does not affect the fill already done.
  cairo_pattern_destroy(shade);
  glyph(cr);
  cairo_destroy(cr);
  savePNG(surface, name);
  cairo_surface_destroy(surface);
}

// Each badge is one call with an output name, a disc colour and a lambda. The lambda draws the
// glyph around (kCx, kCy), inside the disc's 17.5 radius.
void makeBadges() {
  makeBadge("addressbook_overlay.png", hex(0xC0782A), [](cairo_t* cr) {
    personPath(cr, kCx, kCy - 1.5, 22);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_fill(cr);
    // The card's edge below the figure.
    cairo_move_to(cr, kCx - 9, kCy + 11.5);
    cairo_line_to(cr, kCx + 9, kCy + 11.5);
    strokeWhite(cr, 2);
  });
  makeBadge("gravatar_overlay.png", hex(0x1F7FC0), [](cairo_t* cr) {
    // An open ring with a bar: a round "G".
    cairo_arc(cr, kCx, kCy, 8.5, 0, 1.72 * M_PI);
    // move_to starts a separate sub-path, so the bar is not joined to the arc's end point.
    cairo_move_to(cr, kCx + 8.5, kCy);
    cairo_line_to(cr, kCx + 1, kCy);
    strokeWhite(cr, 3.6);
  });
  makeBadge("velorim_overlay.png", hex(0x2E9E5B), [](cairo_t* cr) {
    // Two strokes meet at the bottom, forming a V 17 wide and 16 high.
    cairo_move_to(cr, kCx - 8.5, kCy - 7.5);
    cairo_line_to(cr, kCx, kCy + 8.5);
    cairo_line_to(cr, kCx + 8.5, kCy - 7.5);
    strokeWhite(cr, 4.2);
  });
  makeBadge("facebook_overlay.png", hex(0x3A5A98), [](cairo_t* cr) {
    // A lower-case "f": stem with a hooked top, and a cross bar.
    cairo_move_to(cr, kCx - 0.5, kCy + 12);
    cairo_line_to(cr, kCx - 0.5, kCy - 5);
    // The arc's centre is 5.5 right of the stem and its radius is 5.5, so its start point at angle
    // π is exactly the stem's top. The stroke therefore continues unbroken up and over to the
    // right.
    cairo_arc(cr, kCx + 5, kCy - 5, 5.5, M_PI, 1.62 * M_PI);
    cairo_move_to(cr, kCx - 5.5, kCy + 0.5);
    cairo_line_to(cr, kCx + 6, kCy + 0.5);
    strokeWhite(cr, 3.6);
  });
  makeBadge("googleplus_overlay.png", hex(0xD2473A), [](cairo_t* cr) {
    // Two 17-unit strokes crossing at the centre form a plus sign.
    cairo_move_to(cr, kCx - 8.5, kCy);
    cairo_line_to(cr, kCx + 8.5, kCy);
    cairo_move_to(cr, kCx, kCy - 8.5);
    cairo_line_to(cr, kCx, kCy + 8.5);
    strokeWhite(cr, 4.2);
  });
  makeBadge("libravatar_overlay.png", hex(0xE5731A), [](cairo_t* cr) {
    // An "L".
    cairo_move_to(cr, kCx - 4.5, kCy - 9);
    cairo_line_to(cr, kCx - 4.5, kCy + 7.5);
    cairo_line_to(cr, kCx + 7, kCy + 7.5);
    strokeWhite(cr, 4.2);
  });
  makeBadge("bimi_overlay.png", hex(0x6B3FA0), [](cairo_t* cr) {
    // A shield: the brand's own mark, checked by its domain's policy.
    cairo_move_to(cr, kCx, kCy - 10);
    cairo_line_to(cr, kCx + 8.5, kCy - 6.5);
    cairo_curve_to(cr, kCx + 8.5, kCy + 3, kCx + 4, kCy + 8, kCx, kCy + 10.5);
    cairo_curve_to(cr, kCx - 4, kCy + 8, kCx - 8.5, kCy + 3, kCx - 8.5, kCy - 6.5);
    // This glyph is closed and filled white instead of stroked, so it does not use strokeWhite.
    cairo_close_path(cr);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_fill(cr);
  });
  makeBadge("flickr_overlay.png", hex(0x2B2B2B), [](cairo_t* cr) {
    // The two dots use their own colours rather than white, which is why this badge's disc is
    // dark.
    setColour(cr, hex(0x1A7FE8));
    // Dots of radius 5 are centred 5.6 to either side, leaving a 1.2-unit gap between them.
    cairo_arc(cr, kCx - 5.6, kCy, 5, 0, 2 * M_PI);
    cairo_fill(cr);
    setColour(cr, hex(0xF0228C));
    cairo_arc(cr, kCx + 5.6, kCy, 5, 0, 2 * M_PI);
    cairo_fill(cr);
  });
}

// Pictures ----------------------------------------------------------------------------------
cairo_surface_t* silhouette(int size, Colour background, Colour figure, bool antialias) {
  // Returns a surface the caller owns and must destroy; only the context is freed here.
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
  cairo_t* cr = cairo_create(surface);
  // Without antialiasing, every pixel is either the background or the figure colour. The one
  // aliased call feeds saveGIF, which builds its palette from the colours actually present.
  if (!antialias) cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
  setColour(cr, background);
  cairo_paint(cr);
  cairo_rectangle(cr, 0, 0, size, size);
  cairo_clip(cr);
  // The figure is 0.78 of the canvas tall. At size 128, the head top lands near y 16.7 and the
  // shoulders' base at 0.84 × 128 ≈ 107.5.
  personPath(cr, size * 0.5, size * 0.45, size * 0.78);
  setColour(cr, figure);
  cairo_fill(cr);
  cairo_destroy(cr);
  return surface;
}

void makePlaceholder() {
  // Draws over silhouette's surface with a second context, then owns and destroys that surface
  // here.
  cairo_surface_t* surface = silhouette(128, hex(0xD9DDE2), hex(0xA3AAB3), true);
  cairo_t* cr = cairo_create(surface);
  // A question mark on the figure's chest says "not known yet".
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_set_line_width(cr, 7);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  // The hook of the mark is an arc of radius 9 around (64, 92). It starts at 1.1π (left, slightly
  // above centre) and runs clockwise over the top to 2.25π (lower right). The curve then bends
  // down to the stem end at (64, 109).
  cairo_arc(cr, 64, 92, 9, 1.1 * M_PI, 2.25 * M_PI);
  cairo_curve_to(cr, 68, 104, 64, 104, 64, 109);
  cairo_stroke(cr);
  // The dot has radius 4 at y 119, so its top (115) clears the stem's rounded end, which reaches
  // 112.5 with the 7-wide cap.
  cairo_arc(cr, 64, 119, 4, 0, 2 * M_PI);
  cairo_fill(cr);
  cairo_destroy(cr);
  savePNG(surface, "Unknown.png");
  cairo_surface_destroy(surface);
}

void makeIcon() {
  // s must match the surface size, since every corner and gradient position is derived from it.
  const double s = 256;
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 256, 256);
  cairo_t* cr = cairo_create(surface);
  // Rounded square with a blue gradient.
  const double m = 14, r = 52;
  // Four quarter-arcs, each centred r inside a corner of the square inset by m, are joined
  // clockwise from the top right. cairo adds the straight edges between them, so the square spans
  // 14 to 242.
  cairo_new_sub_path(cr);
  cairo_arc(cr, s - m - r, m + r, r, -M_PI / 2, 0);
  cairo_arc(cr, s - m - r, s - m - r, r, 0, M_PI / 2);
  cairo_arc(cr, m + r, s - m - r, r, M_PI / 2, M_PI);
  cairo_arc(cr, m + r, m + r, r, M_PI, 1.5 * M_PI);
  cairo_close_path(cr);
  // The gradient runs from the square's top edge to its bottom edge, lighter at the top.
  cairo_pattern_t* bg = cairo_pattern_create_linear(0, m, 0, s - m);
  cairo_pattern_add_color_stop_rgb(bg, 0, 0.25, 0.60, 0.93);
  cairo_pattern_add_color_stop_rgb(bg, 1, 0.10, 0.30, 0.66);
  cairo_set_source(cr, bg);
  cairo_fill(cr);
  cairo_pattern_destroy(bg);
  // An envelope.
  const double ex = 44, ey = 70, ew = 150, eh = 104;
  // The envelope spans x 44 to 194 and y 70 to 174, so its lower-right corner lies under the
  // avatar drawn next.
  cairo_rectangle(cr, ex, ey, ew, eh);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_fill(cr);
  // The flap is a V from 6 units inside the top corners down to 55% of the height, at (119,
  // 127.2).
  cairo_move_to(cr, ex + 6, ey + 6);
  cairo_line_to(cr, ex + ew / 2, ey + eh * 0.55);
  cairo_line_to(cr, ex + ew - 6, ey + 6);
  cairo_set_source_rgb(cr, 0.62, 0.72, 0.85);
  cairo_set_line_width(cr, 7);
  cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
  cairo_stroke(cr);
  // A round avatar over the envelope's corner.
  const double ax = 178, ay = 170, ar = 50;
  // A white ring 8 units wide separates the avatar disc from the envelope it overlaps.
  cairo_arc(cr, ax, ay, ar + 8, 0, 2 * M_PI);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_fill(cr);
  cairo_arc(cr, ax, ay, ar, 0, 2 * M_PI);
  setColour(cr, hex(0xF29A2E));
  // fill_preserve keeps the disc path so it can become the clip that bounds the figure.
  cairo_fill_preserve(cr);
  cairo_clip(cr);
  // The shoulders are 29.6 wide on each side, with their base at y 213. There the disc is only
  // about 25.5 wide, so the clip trims the shoulders to the disc's edge.
  personPath(cr, ax, ay + 6, 74);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_fill(cr);
  cairo_destroy(cr);
  savePNG(surface, "Mirovia.png");
  // The alerts load the icon by the name "Mirovia.icns"; the platform reads it as the PNG it is.
  savePNG(surface, "Mirovia.icns");
  cairo_surface_destroy(surface);
}

// GIF with the exact colours of an aliased drawing.
int gifWrite(GifFileType* gif, const GifByteType* data, int len) {
  // giflib's output callback. UserData holds the FILE* passed to EGifOpen, and the return value is
  // the count fwrite managed to write.
  return static_cast<int>(std::fwrite(data, 1, len, static_cast<FILE*>(gif->UserData)));
}

void saveGIF(cairo_surface_t* surface, const std::string& name) {
  // The flush makes pending cairo drawing reach the pixel memory before it is read directly.
  cairo_surface_flush(surface);
  const int w = cairo_image_surface_get_width(surface), h = cairo_image_surface_get_height(surface);
  // Rows may be padded, so each row is addressed by stride rather than width × 4.
  const int stride = cairo_image_surface_get_stride(surface);
  const unsigned char* data = cairo_image_surface_get_data(surface);
  std::map<std::uint32_t, int> palette;
  std::vector<GifPixelType> indices;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // Each ARGB32 pixel is read as a native 32-bit word, and the alpha byte is masked off,
      // leaving 0xRRGGBB as the palette key.
      std::uint32_t p = reinterpret_cast<const std::uint32_t*>(data + y * stride)[x] & 0xFFFFFF;
      // emplace inserts only a colour not seen before, numbered in order of first appearance. For
      // a repeat, it returns the existing entry, so every pixel of one colour gets the same index.
      auto it = palette.emplace(p, static_cast<int>(palette.size())).first;
      indices.push_back(static_cast<GifPixelType>(it->second));
    }
  // GIF pixel indices are single bytes, so more than 256 distinct colours cannot be encoded.
  if (palette.size() > 256) throw std::runtime_error("too many colours for " + name);
  // The colour map size must be a power of two, at least 2. Three colours give 4 entries and 200
  // give 256; unused entries stay black.
  int mapSize = 2;
  while (mapSize < static_cast<int>(palette.size())) mapSize *= 2;
  std::vector<GifColorType> colours(mapSize, GifColorType{0, 0, 0});
  // Each key is unpacked back into bytes at the index it was given.
  for (auto [rgb, index] : palette)
    colours[index] = GifColorType{GifByteType(rgb >> 16), GifByteType(rgb >> 8), GifByteType(rgb)};
  FILE* file = std::fopen((kOut + name).c_str(), "wb");
  if (!file) throw std::runtime_error("cannot write " + name);
  int error = 0;
  GifFileType* gif = EGifOpen(file, gifWrite, &error);
  ColorMapObject* map = GifMakeMapObject(mapSize, colours.data());
  // The screen descriptor uses colour resolution 8, background index 0 and the global map. The
  // image has no local map and is not interlaced, so rows go out top to bottom.
  EGifPutScreenDesc(gif, w, h, 8, 0, map);
  EGifPutImageDesc(gif, 0, 0, w, h, false, nullptr);
  // indices was filled row by row, so row y starts at y × w.
  for (int y = 0; y < h; ++y) EGifPutLine(gif, &indices[y * w], w);
  EGifCloseFile(gif, &error);
  GifFreeMapObject(map);
  std::fclose(file);
}

// Two anti-aliased PNG sizes, then one aliased 50-pixel GIF, whose two colours fit easily in a GIF
// palette.
void makeStockPictures() {
  for (int size : {32, 64}) {
    cairo_surface_t* s = silhouette(size, hex(0xBFD4E6), hex(0xFFFFFF), true);
    savePNG(s, "default_avatar_" + std::to_string(size) + ".png");
    cairo_surface_destroy(s);
  }
  cairo_surface_t* s = silhouette(50, hex(0xC9CDD6), hex(0xF4F5F7), false);
  saveGIF(s, "facebook-default.gif");
  cairo_surface_destroy(s);
}

}  // namespace

// Runs the four steps in order. The first exception stops the rest and exits with 1, while files
// already written stay in place.
int main() {
  try {
    makeBadges();
    makePlaceholder();
    makeIcon();
    makeStockPictures();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s (run from the repository root)\n", e.what());
    return 1;
  }
  std::printf("artwork written to %s\n", kOut.c_str());
  return 0;
}
