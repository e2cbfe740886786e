#pragma once
// SVG pictures from strangers (brand logos, site icons), drawn only in a restricted profile:
// before librsvg sees a byte, the document is checked to hold nothing but drawing (no scripts,
// no event attributes, no references outside the document, no embedded raster pictures or
// foreign objects, no document type and so no entities) within bounds of size, nesting and
// element count. A document that passes is drawn with librsvg, which is given no base
// location and so loads nothing from outside, into a square bitmap under the shared decode
// budget.
//
// Threads: any; nothing is kept between calls.
#include <cstddef>
#include <string>

#include "appkit/NSImage.h"
#include "foundation/NSData.h"

enum class SVGProfile {
  // SVG Tiny Portable/Secure, as brand logos must be: the root declares baseProfile="tiny-ps".
  TinyPS,
  // The same restrictions without the declaration: icons that sites link to.
  SiteIcon,
};

struct SVGLimits {
  static constexpr std::size_t kMaxBytes = 64 * 1024;
  static constexpr int kMaxDepth = 32;
  static constexpr int kMaxElements = 4096;
  // <use> repeats what it names; few are needed for a logo and many multiply the drawing work.
  static constexpr int kMaxUses = 64;
};

// Whether `data` is an SVG document of the profile; when not, `reason` says why (for the log).
bool SVGConformsToProfile(const NSData& data, SVGProfile profile, std::string* reason = nullptr);

// Whether the bytes look like an SVG document (an "<svg" element near the start), not whether
// they are one.
bool NSDataLooksLikeSVG(const NSData& data);

// The document drawn into a `pixels` x `pixels` transparent square (kept to its aspect ratio,
// centred); nullptr when it does not conform, cannot be drawn, or the budget refuses it.
NSImageRef NSImageFromSVG(const NSData& data, SVGProfile profile, int pixels);
