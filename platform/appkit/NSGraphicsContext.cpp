// Drawing into an image's first bitmap with cairo. The user space is the image's points with
// the origin in the lower-left corner; cairo's device space is the bitmap, rows top to bottom.
#include <cairo.h>

#include <algorithm>
#include <cmath>

#include "appkit/NSImage.h"

namespace {

// Default, and any value not listed, falls through to GOOD, the same filter the context uses
// before any setting.
cairo_filter_t filterFor(NSImageInterpolation interpolation) {
  switch (interpolation) {
    case NSImageInterpolation::None: return CAIRO_FILTER_NEAREST;
    case NSImageInterpolation::Low: return CAIRO_FILTER_FAST;
    case NSImageInterpolation::High: return CAIRO_FILTER_BEST;
    case NSImageInterpolation::Default: break;
  }
  return CAIRO_FILTER_GOOD;
}

// NaN would pass through std::clamp unchanged, so it is mapped to 0 first; infinities clamp to 0
// or 1.
double clamp01(double v) { return std::isnan(v) ? 0.0 : std::clamp(v, 0.0, 1.0); }

// Rejects NaN or infinite coordinates and zero or negative sizes, so cairo is never handed a
// degenerate rectangle.
bool usableRect(const NSRect& r) {
  return std::isfinite(r.origin.x) && std::isfinite(r.origin.y) && std::isfinite(r.size.width) &&
         std::isfinite(r.size.height) && r.size.width > 0 && r.size.height > 0;
}

// The representation that best serves a destination of the given device size: the smallest
// one covering it, else the largest.
const std::shared_ptr<NSBitmapImageRep>* bestRep(const std::vector<std::shared_ptr<NSBitmapImageRep>>& reps,
                                                 double deviceW, double deviceH) {
  // Example: for a 100×100-pixel destination and representations of 64×64, 128×128 and 256×256,
  // the 128×128 one is returned; with only 64×64 and 32×32, nothing covers it and the 64×64 one,
  // largest by area, is used. Null comes back only when no representation has pixels.
  const std::shared_ptr<NSBitmapImageRep>* covering = nullptr;
  const std::shared_ptr<NSBitmapImageRep>* largest = nullptr;
  auto area = [](const NSBitmapImageRep& r) { return static_cast<double>(r.pixelsWide) * r.pixelsHigh; };
  for (const auto& rep : reps) {
    if (!rep || rep->pixelsWide <= 0 || rep->pixelsHigh <= 0) continue;
    if (!largest || area(*rep) > area(**largest)) largest = &rep;
    if (rep->pixelsWide >= deviceW && rep->pixelsHigh >= deviceH && (!covering || area(*rep) < area(**covering)))
      covering = &rep;
  }
  return covering ? covering : largest;
}

}  // namespace

// cr and surface stay null when the image has no usable bitmap, and each drawing method then does
// nothing; target keeps the written pixel buffer alive while the surface points into it.
struct NSGraphicsContext::Impl {
  std::shared_ptr<NSBitmapImageRep> target;
  cairo_surface_t* surface = nullptr;
  cairo_t* cr = nullptr;
  double scaleX = 1, scaleY = 1;  // pixels per point
  cairo_filter_t filter = CAIRO_FILTER_GOOD;
};

NSGraphicsContext::NSGraphicsContext(NSImage& image) : impl_(std::make_unique<Impl>()) {
  const auto reps = image.residentRepresentations(true);
  if (reps.empty() || !reps.front()) return;
  impl_->target = reps.front();
  NSBitmapImageRep& rep = *impl_->target;
  if (rep.pixelsWide <= 0 || rep.pixelsHigh <= 0) return;
  // The surface wraps the bitmap's own pixels, four bytes per pixel with no row padding, so
  // drawing changes the image directly.
  impl_->surface = cairo_image_surface_create_for_data(reinterpret_cast<unsigned char*>(rep.pixels.data()),
                                                       CAIRO_FORMAT_ARGB32, rep.pixelsWide, rep.pixelsHigh,
                                                       rep.pixelsWide * 4);
  impl_->cr = cairo_create(impl_->surface);
  NSSize size = image.size();
  // Pixels per point: a 64×64-point image with a 128×128 bitmap gives 2. A zero or non-finite size
  // falls back to 1.
  impl_->scaleX = size.width > 0 && std::isfinite(size.width) ? rep.pixelsWide / size.width : 1.0;
  impl_->scaleY = size.height > 0 && std::isfinite(size.height) ? rep.pixelsHigh / size.height : 1.0;
  // Moving the origin to the bitmap's bottom edge and negating the y scale makes user-space y grow
  // upward, as NSRect expects.
  cairo_translate(impl_->cr, 0, rep.pixelsHigh);
  cairo_scale(impl_->cr, impl_->scaleX, -impl_->scaleY);
}

NSGraphicsContext::~NSGraphicsContext() {
  if (impl_->cr) cairo_destroy(impl_->cr);
  if (impl_->surface) {
    // Flushing and finishing first ensures cairo has written all drawing into the pixel buffer
    // before the surface goes away.
    cairo_surface_flush(impl_->surface);
    cairo_surface_finish(impl_->surface);
    cairo_surface_destroy(impl_->surface);
  }
}

void NSGraphicsContext::setImageInterpolation(NSImageInterpolation interpolation) {
  impl_->filter = filterFor(interpolation);
}

void NSGraphicsContext::addClipRoundedRect(NSRect rect, double xRadius, double yRadius, NSWindingRule rule) {
  cairo_t* cr = impl_->cr;
  if (!cr) return;
  cairo_new_path(cr);
  if (usableRect(rect)) {
    const double x = rect.origin.x, y = rect.origin.y, w = rect.size.width, h = rect.size.height;
    // Radii are capped at half the side, so opposite corner arcs never overlap; a zero radius on
    // either axis gives a plain rectangle.
    const double xr = std::isfinite(xRadius) ? std::clamp(xRadius, 0.0, w / 2) : 0.0;
    const double yr = std::isfinite(yRadius) ? std::clamp(yRadius, 0.0, h / 2) : 0.0;
    if (xr <= 0 || yr <= 0) {
      cairo_rectangle(cr, x, y, w, h);
    } else {
      // Each corner is a quarter of the unit circle scaled by the two radii; save/restore keeps
      // that scale to the arc just added.
      auto corner = [&](double cx, double cy, double from, double to) {
        cairo_save(cr);
        cairo_translate(cr, cx, cy);
        cairo_scale(cr, xr, yr);
        cairo_arc(cr, 0, 0, 1, from, to);
        cairo_restore(cr);
      };
      corner(x + w - xr, y + yr, -M_PI / 2, 0);
      corner(x + w - xr, y + h - yr, 0, M_PI / 2);
      corner(x + xr, y + h - yr, M_PI / 2, M_PI);
      corner(x + xr, y + yr, M_PI, 3 * M_PI / 2);
      cairo_close_path(cr);
    }
  }
  // An unusable rectangle leaves an empty path, so everything is clipped away.
  cairo_set_fill_rule(cr, rule == NSWindingRule::EvenOdd ? CAIRO_FILL_RULE_EVEN_ODD : CAIRO_FILL_RULE_WINDING);
  cairo_clip(cr);
}

void NSGraphicsContext::fillRect(NSRect rect, NSColor color) {
  cairo_t* cr = impl_->cr;
  if (!cr || !usableRect(rect)) return;
  cairo_save(cr);
  cairo_set_source_rgba(cr, clamp01(color.red), clamp01(color.green), clamp01(color.blue), clamp01(color.alpha));
  cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
  cairo_rectangle(cr, rect.origin.x, rect.origin.y, rect.size.width, rect.size.height);
  cairo_fill(cr);
  cairo_restore(cr);
}

void NSGraphicsContext::drawImage(const NSImage& source, NSRect rect, NSCompositingOperation op, double fraction) {
  cairo_t* cr = impl_->cr;
  if (!cr || !usableRect(rect)) return;
  const auto reps = source.representations();
  // The representation is chosen for the destination's size in device pixels: on a scale-2 target
  // a 50-point-wide rectangle asks for 100 pixels.
  const auto* chosen = bestRep(reps, rect.size.width * impl_->scaleX, rect.size.height * impl_->scaleY);
  if (!chosen) return;
  const NSBitmapImageRep& rep = **chosen;
  // Drawing an image into itself reads from a copy, never from the pixels being written.
  std::vector<std::uint32_t> copy;
  auto* data = const_cast<std::uint32_t*>(rep.pixels.data());
  if (*chosen == impl_->target) {
    copy = rep.pixels;
    data = copy.data();
  }
  cairo_surface_t* src = cairo_image_surface_create_for_data(reinterpret_cast<unsigned char*>(data),
                                                             CAIRO_FORMAT_ARGB32, rep.pixelsWide, rep.pixelsHigh,
                                                             rep.pixelsWide * 4);
  cairo_save(cr);
  cairo_rectangle(cr, rect.origin.x, rect.origin.y, rect.size.width, rect.size.height);
  cairo_clip(cr);
  // The bitmap's top row goes to the top of the rectangle.
  cairo_translate(cr, rect.origin.x, rect.origin.y + rect.size.height);
  // Example: a 32×32 bitmap drawn into a 64×16-point rectangle scales by 2 across and -0.5 down,
  // so with the translate to the top edge, pixel row 0 lands at the rectangle's top.
  cairo_scale(cr, rect.size.width / rep.pixelsWide, -rect.size.height / rep.pixelsHigh);
  cairo_set_source_surface(cr, src, 0, 0);
  cairo_pattern_t* pattern = cairo_get_source(cr);
  cairo_filter_t filter = impl_->filter;
  if (filter == CAIRO_FILTER_BEST && rect.size.width * impl_->scaleX >= rep.pixelsWide &&
      rect.size.height * impl_->scaleY >= rep.pixelsHigh) {
    // cairo's best filter enlarges pixels into sharp squares; enlarging smoothly needs the
    // bilinear one. Its best filter remains the choice for reducing.
    filter = CAIRO_FILTER_GOOD;
  }
  cairo_pattern_set_filter(pattern, filter);
  // Edge pixels extend to the rectangle's border instead of fading into transparency.
  cairo_pattern_set_extend(pattern, CAIRO_EXTEND_PAD);
  // Copy replaces the destination pixels, alpha included, inside the clip; every other operation
  // blends over them.
  cairo_set_operator(cr, op == NSCompositingOperation::Copy ? CAIRO_OPERATOR_SOURCE : CAIRO_OPERATOR_OVER);
  cairo_paint_with_alpha(cr, clamp01(fraction));
  cairo_restore(cr);
  // The source surface wraps pixels it does not own, either the representation's or the local
  // copy, so it is finished and destroyed here before those pixels can go away.
  cairo_surface_finish(src);
  cairo_surface_destroy(src);
}
