// The picture pipeline a source runs on every found picture, timed over image files:
// decode (large JPEGs at a reduced scale), clean 100 x 100 resize, badge, TIFF encoding.
//
//   bench_pipeline [--overlay file.png] [--repeat n] image-file...
//
// Prints the total wall time (reading the files included) and the time per file. Used by
// bench/run_pipeline_comparison.sh to compare against vipsthumbnail.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "appkit/NSImage.h"
#include "core/MRVAvatarLoader.h"
#include "foundation/NSData.h"

int main(int argc, char** argv) {
  std::string overlayPath = std::string(MRV_BUNDLE_PATH) + "/Contents/Resources/gravatar_overlay.png";
  int repeat = 1;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--overlay") == 0 && i + 1 < argc) {
      overlayPath = argv[++i];
    } else if (std::strcmp(argv[i], "--repeat") == 0 && i + 1 < argc) {
      repeat = std::max(1, std::atoi(argv[++i]));
    } else {
      files.emplace_back(argv[i]);
    }
  }
  if (files.empty()) {
    std::fprintf(stderr, "usage: %s [--overlay file.png] [--repeat n] image-file...\n", argv[0]);
    return 2;
  }

  NSImageRef overlay = NSImage::imageWithContentsOfFile(overlayPath);
  if (!overlay) {
    std::fprintf(stderr, "cannot load the overlay %s\n", overlayPath.c_str());
    return 1;
  }
  MRVAvatarLoader loader;
  loader.setOverlayImage(overlay);
  const NSSize side = NSMakeSize(MRVAvatarLoader::kAvatarSide, MRVAvatarLoader::kAvatarSide);

  std::size_t processed = 0, failed = 0, tiffBytes = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int r = 0; r < repeat; ++r) {
    for (const std::string& file : files) {
      std::optional<NSData> data = NSDataWithContentsOfFile(file);
      NSImageRef decoded = data ? NSImage::imageWithData(*data, static_cast<int>(side.width)) : nullptr;
      NSImageRef avatar = MRVAvatarLoader::resizedCleanImage(decoded, side);
      if (!avatar) {
        ++failed;
        continue;
      }
      loader.addOverlayToImage(avatar);
      tiffBytes += avatar->TIFFRepresentation().size();
      ++processed;
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  std::printf("files %zu  processed %zu  failed %zu  tiff bytes %zu\n", files.size() * repeat, processed,
              failed, tiffBytes);
  std::printf("total %.3f s  per file %.2f ms\n", seconds,
              processed + failed ? 1000.0 * seconds / static_cast<double>(processed + failed) : 0.0);
  return failed ? 1 : 0;
}
