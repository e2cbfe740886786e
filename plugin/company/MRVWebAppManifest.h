#pragma once
// The web app manifest a site links to (<link rel="manifest">): a JSON document whose "icons"
// list the site's pictures with their sizes. The company icon source asks it for the largest
// icon of at least kMinIconPixels. The reader takes bytes from strangers: anything but a JSON
// object within the size and nesting limits answers nothing.
//
// Threads: any; nothing is kept between calls.
#include <cstddef>
#include <optional>

#include "foundation/NSData.h"
#include "foundation/NSURL.h"

namespace MRVWebAppManifest {

// A manifest larger than this is not read (the download stops there too).
inline constexpr std::size_t kMaxBytes = 256 * 1024;
inline constexpr int kMaxNesting = 16;
// Smaller icons are drawn blurred in an avatar.
inline constexpr int kMinIconPixels = 48;

// The address of the largest icon, resolved against the manifest's own address: the icon
// whose largest stated size ("192x192", several separated by blanks) is greatest and at least
// kMinIconPixels on its shorter side; a scalable icon (sizes "any", or SVG without sizes) wins
// over every stated size. Icons meant only as monochrome masks are skipped. The first of equal
// icons wins. Only http and https addresses are answered.
std::optional<NSURL> largestIconURL(const NSData& manifest, const NSURL& manifestURL);

}  // namespace MRVWebAppManifest
