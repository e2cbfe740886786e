/*
 * Centres a text field cell's text vertically by shrinking its drawing rectangle to the text's
 * height. Editing and selection compute that rectangle first, then set a flag so
 * drawingRectForBounds answers the base rectangle while the base class works with it.
 */
#include "prefs/RSVerticallyCenteredTextFieldCell.h"

NS_DEFINE_RUNTIME_CLASS(RSVerticallyCenteredTextFieldCell, NSTextFieldCell)

RSVerticallyCenteredTextFieldCell::RSVerticallyCenteredTextFieldCell() { isa = runtimeClass(); }

NSRect RSVerticallyCenteredTextFieldCell::drawingRectForBounds(NSRect bounds) {
  NSRect rect = NSTextFieldCell::drawingRectForBounds(bounds);
  if (mIsEditingOrSelecting) return rect;
  // Flipped coordinates: moving the origin down is adding to y.
  NSSize textSize = cellSizeForBounds(bounds);
  // Example: a 22-point rectangle with 16-point text gives delta 6, so height 16 and y moved down
  // 3. Text taller than the rectangle leaves it unshifted vertically.
  double delta = rect.size.height - textSize.height;
  if (delta > 0) {
    rect.size.height -= delta;
    rect.origin.y += delta * 0.5;
  }
  rect.origin.x += 3.0;
  return rect;
}

void RSVerticallyCenteredTextFieldCell::selectWithFrame(NSRect frame, NSView* controlView, NSText* editor,
                                                        NSObject* delegate, std::int64_t start, std::int64_t length) {
  NSRect centred = drawingRectForBounds(frame);
  mIsEditingOrSelecting = true;
  NSTextFieldCell::selectWithFrame(centred, controlView, editor, delegate, start, length);
  mIsEditingOrSelecting = false;
}

void RSVerticallyCenteredTextFieldCell::editWithFrame(NSRect frame, NSView* controlView, NSText* editor,
                                                      NSObject* delegate, const void* event) {
  NSRect centred = drawingRectForBounds(frame);
  mIsEditingOrSelecting = true;
  NSTextFieldCell::editWithFrame(centred, controlView, editor, delegate, event);
  mIsEditingOrSelecting = false;
}
