#pragma once
// Points, sizes and rectangles in points; the origin is the lower-left corner.
struct NSPoint {
  double x = 0, y = 0;
  bool operator==(const NSPoint&) const = default;
};
struct NSSize {
  double width = 0, height = 0;
  bool operator==(const NSSize&) const = default;
};
struct NSRect {
  NSPoint origin;
  NSSize size;
  bool operator==(const NSRect&) const = default;
};
inline NSRect NSMakeRect(double x, double y, double w, double h) { return {{x, y}, {w, h}}; }
inline NSSize NSMakeSize(double w, double h) { return {w, h}; }
constexpr NSRect NSZeroRect{};
