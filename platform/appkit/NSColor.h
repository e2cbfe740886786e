#pragma once
// Colours as the plug-in uses them: calibrated RGB and white, components 0...1.
struct NSColor {
  double red = 0, green = 0, blue = 0, alpha = 1;
  static NSColor colorWithCalibratedRed(double r, double g, double b, double a) { return {r, g, b, a}; }
  static NSColor colorWithCalibratedWhite(double w, double a) { return {w, w, w, a}; }
  static NSColor whiteColor() { return {1, 1, 1, 1}; }
  static NSColor blackColor() { return {0, 0, 0, 1}; }
  static NSColor clearColor() { return {0, 0, 0, 0}; }
  bool operator==(const NSColor&) const = default;
};
