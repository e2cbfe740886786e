// Drawing a sender picture as the message list does (a 100 x 100 avatar into a 48-point cell):
// a picture without compressed bytes, one whose bitmap is resident, and one released before
// every drawing, so each drawing decodes it again first. The first two should cost the same.
// Counters: the compressed bytes of the picture (a gradient with noise, like a photo).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "appkit/NSImage.h"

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

enum Kind { Plain, Resident, Released };

void BM_DrawPicture(benchmark::State& state) {
  const Kind kind = static_cast<Kind>(state.range(0));
  const NSImageResidency saved = imageResidency();
  imageResidency().maxResidentBytes = kind == Released ? 0 : saved.maxResidentBytes;
  NSImageRef a = photoLike(), b = photoLike();
  if (kind != Plain) {
    a->setCompressedForm(a->TIFFRepresentation());
    b->setCompressedForm(b->TIFFRepresentation());
  }
  // With a budget of nothing, drawing one of the two releases the other.
  bool first = true;
  for (auto _ : state) {
    drawIntoCell(kind == Released && !first ? *b : *a);
    first = !first;
  }
  state.counters["compressed_bytes"] = static_cast<double>(a->TIFFRepresentation().size());
  imageResidency() = saved;
}
BENCHMARK(BM_DrawPicture)->ArgName("plain_resident_released")->Arg(Plain)->Arg(Resident)->Arg(Released);

}  // namespace

BENCHMARK_MAIN();
