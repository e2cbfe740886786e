// Drawing a sender picture as the message list does (a 100 x 100 avatar into a 48-point cell):
// a picture without compressed bytes, one whose bitmap is resident, one released before every
// drawing, so each drawing decodes its bytes again first, and one released whose bytes are read
// again from the file they were written to (as a picture in the disk cache is). The first two
// should cost the same. Counters: the compressed bytes of the picture (a gradient with noise,
// like a photo).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "appkit/NSImage.h"
#include "foundation/NSData.h"

namespace {

NSImageRef photoLike() {
  std::mt19937 random(7);
  std::vector<std::uint32_t> pixels;
  for (int y = 0; y < 100; ++y)
    for (int x = 0; x < 100; ++x)
      pixels.push_back(NSPremultipliedPixel(2 * x + random() % 24, 2 * y + random() % 24, 120 + random() % 24, 255));
  return imageWithPixels(100, 100, std::move(pixels));
}

void drawIntoCell(const NSImage& picture) {
  NSImageRef cell = NSImage::imageWithSize(NSMakeSize(48, 48));
  NSGraphicsContext context(*cell);
  context.setImageInterpolation(NSImageInterpolation::High);
  context.drawImage(picture, NSMakeRect(0, 0, 48, 48), NSCompositingOperation::SourceOver, 1.0);
}

enum Kind { Plain, Resident, Released, ReleasedToFile };

void BM_DrawPicture(benchmark::State& state) {
  const Kind kind = static_cast<Kind>(state.range(0));
  const NSImageResidency saved = imageResidency();
  const bool released = kind == Released || kind == ReleasedToFile;
  imageResidency().maxResidentBytes = released ? 0 : saved.maxResidentBytes;
  NSImageRef a = photoLike(), b = photoLike();
  char folder[] = "/tmp/picture_residency.XXXXXX";
  if (kind == ReleasedToFile && ::mkdtemp(folder) == nullptr) state.SkipWithError("no temporary folder");
  int n = 0;
  for (const NSImageRef& picture : {a, b}) {
    if (kind == Plain) continue;
    NSData bytes = picture->TIFFRepresentation();
    const std::string path = std::string(folder) + "/" + std::to_string(n++);
    if (kind == ReleasedToFile && NSDataWriteToFile(bytes, path, true)) {
      picture->setCompressedFile(path, std::move(bytes));
    } else {
      picture->setCompressedForm(std::move(bytes));
    }
  }
  // With a budget of nothing, drawing one of the two releases the other.
  bool first = true;
  for (auto _ : state) {
    drawIntoCell(released && !first ? *b : *a);
    first = !first;
  }
  state.counters["compressed_bytes"] = static_cast<double>(a->TIFFRepresentation().size());
  imageResidency() = saved;
  if (kind == ReleasedToFile) {
    for (const char* name : {"/0", "/1"}) std::remove((std::string(folder) + name).c_str());
    ::rmdir(folder);
  }
}
BENCHMARK(BM_DrawPicture)
    ->ArgName("plain_resident_released_releasedToFile")
    ->Arg(Plain)
    ->Arg(Resident)
    ->Arg(Released)
    ->Arg(ReleasedToFile);

}  // namespace

BENCHMARK_MAIN();
