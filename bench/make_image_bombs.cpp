// Writes the hostile pictures of tests/support/ImageBombs.h to files, for the mailhost bench
// script and the fuzz corpora:
//
//   bench_make_image_bombs DIR
//
// DIR/bomb.{png,gif,webp,tif,ico,jpg}; the JPEG is built from the progressive test fixture.
#include <fstream>
#include <iostream>
#include <string>

#include "../tests/support/ImageBombs.h"
#include "foundation/NSData.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: bench_make_image_bombs DIR\n";
    return 2;
  }
  const std::string dir = argv[1];
  auto progressive = NSDataWithContentsOfFile(std::string(MRV_SOURCE_DIR) + "/tests/fixtures/images/bands_progressive.jpg");
  if (!progressive) {
    std::cerr << "missing tests/fixtures/images/bands_progressive.jpg\n";
    return 1;
  }
  const struct {
    const char* name;
    mrv::bombs::Bytes bytes;
  } files[] = {{"bomb.png", mrv::bombs::png()},   {"bomb.gif", mrv::bombs::gif()},
               {"bomb.webp", mrv::bombs::webp()}, {"bomb.tif", mrv::bombs::tiff()},
               {"bomb.ico", mrv::bombs::ico(mrv::bombs::png())}, {"bomb.jpg", mrv::bombs::jpeg(*progressive)}};
  for (const auto& f : files) {
    std::ofstream out(dir + "/" + f.name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(f.bytes.data()), static_cast<std::streamsize>(f.bytes.size()));
    if (!out) {
      std::cerr << "cannot write " << dir << "/" << f.name << "\n";
      return 1;
    }
  }
  return 0;
}
