// Makes the example contacts: one vCard per person with a portrait of coloured initials.
//
// Build and run from the repository root:
//   g++ -std=c++20 -O2 scripts/examples/make_examples.cpp \
//       $(pkg-config --cflags --libs cairo glib-2.0) -o /tmp/make_examples
//   /tmp/make_examples examples/contacts
//
// The people are invented; their addresses use reserved example domains.
#include <cairo.h>
#include <glib.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

struct Person {
  std::string file;      // vCard file name
  std::string version;   // "3.0" or "4.0"
  std::string given, family;
  std::string initials;
  std::string email;
  double r, g, b;        // background colour
};

// Renders a 256 × 256 portrait and returns the PNG file's bytes in a std::string.
std::string portraitPNG(const Person& p) {
  const int size = 256;
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
  cairo_t* cr = cairo_create(surface);
  // A soft vertical gradient in the person's colour.
  cairo_pattern_t* bg = cairo_pattern_create_linear(0, 0, 0, size);
  // The top stop is 0.15 lighter per channel, clamped at 1.
  cairo_pattern_add_color_stop_rgb(bg, 0, std::min(1.0, p.r + 0.15), std::min(1.0, p.g + 0.15), std::min(1.0, p.b + 0.15));
  cairo_pattern_add_color_stop_rgb(bg, 1, p.r, p.g, p.b);
  cairo_set_source(cr, bg);
  cairo_paint(cr);
  cairo_pattern_destroy(bg);

  cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
  cairo_set_font_size(cr, 112);
  cairo_text_extents_t ext;
  cairo_text_extents(cr, p.initials.c_str(), &ext);
  // Centres the initials' ink box, not their advance. The bearings give the offset from the text
  // origin to the box; y_bearing is negative for glyphs above the baseline.
  double x = size / 2.0 - (ext.width / 2 + ext.x_bearing);
  double y = size / 2.0 - (ext.height / 2 + ext.y_bearing);
  cairo_set_source_rgba(cr, 0, 0, 0, 0.18);  // a faint shadow
  cairo_move_to(cr, x + 3, y + 4);
  cairo_show_text(cr, p.initials.c_str());
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_move_to(cr, x, y);
  cairo_show_text(cr, p.initials.c_str());
  cairo_destroy(cr);

  std::string png;
  // The stream callback appends each chunk to png and always reports success.
  cairo_surface_write_to_png_stream(
      surface,
      [](void* closure, const unsigned char* data, unsigned int length) {
        static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
        return CAIRO_STATUS_SUCCESS;
      },
      &png);
  cairo_surface_destroy(surface);
  return png;
}

// vCard lines are folded at 75 octets; continuation lines start with one space.
std::string fold(const std::string& line) {
  std::string out;
  std::size_t pos = 0;
  std::size_t width = 75;
  while (line.size() - pos > width) {
    out += line.substr(pos, width) + "\r\n ";
    pos += width;
    width = 74;
  }
  return out + line.substr(pos) + "\r\n";
}

std::string vcard(const Person& p) {
  const std::string png = portraitPNG(p);
  // The whole PNG becomes one base64 line, which fold then splits.
  gchar* b64 = g_base64_encode(reinterpret_cast<const guchar*>(png.data()), png.size());
  std::string data(b64);
  g_free(b64);
  std::string card = "BEGIN:VCARD\r\nVERSION:" + p.version + "\r\n";
  card += fold("N:" + p.family + ";" + p.given + ";;;");
  card += fold("FN:" + p.given + " " + p.family);
  // Version 3.0 uses the ENCODING=b parameter, while 4.0 embeds the picture as a data URI.
  if (p.version == "3.0") {
    card += fold("EMAIL;TYPE=INTERNET:" + p.email);
    card += fold("PHOTO;ENCODING=b;TYPE=PNG:" + data);
  } else {
    card += fold("EMAIL;TYPE=work:" + p.email);
    card += fold("PHOTO:data:image/png;base64," + data);
  }
  return card + "END:VCARD\r\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_examples OUTPUT_DIRECTORY\n");
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  std::filesystem::create_directories(dir);
  const std::vector<Person> people = {
      {"ana-lima.vcf", "3.0", "Ana", "Lima", "AL", "ana.lima@example.com", 0.85, 0.33, 0.30},
      {"zoe-mueller.vcf", "4.0", "Zo\u00eb", "M\u00fcller", "ZM", "zoe.mueller@example.org", 0.20, 0.55, 0.80},
      {"priya-raman.vcf", "3.0", "Priya", "Raman", "PR", "priya@example.com", 0.55, 0.35, 0.75},
      {"soren-odegard.vcf", "4.0", "S\u00f8ren", "\u00d8deg\u00e5rd", "S\u00d8", "soren@example.net", 0.20, 0.62, 0.50},
      {"kenji-watanabe.vcf", "4.0", "Kenji", "Watanabe", "KW", "kenji@example.net", 0.90, 0.60, 0.15},
  };
  for (const auto& p : people) {
    // Binary mode keeps the CRLF line ends exactly as written.
    std::ofstream out(dir / p.file, std::ios::binary | std::ios::trunc);
    out << vcard(p);
    if (!out) {
      std::fprintf(stderr, "make_examples: cannot write %s\n", (dir / p.file).c_str());
      return 1;
    }
  }
  std::printf("make_examples: wrote %zu contacts to %s\n", people.size(), dir.c_str());
  return 0;
}
