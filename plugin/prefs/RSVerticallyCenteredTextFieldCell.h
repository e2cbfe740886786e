#pragma once
// A text field cell that draws its text centred vertically in its frame, 3 points further
// right, instead of at the top. Interface files name it as the cell class of text fields
// (cellClass="RSVerticallyCenteredTextFieldCell"); no code makes one itself. While the text is
// edited or selected, the field editor gets the same centred rectangle, so the text does not
// jump when editing starts.
//
// Threads: main thread only, like all interface drawing.
#include "appkit/NSCell.h"
#include "appkit/NSView.h"

class RSVerticallyCenteredTextFieldCell : public NSTextFieldCell {
 public:
  RSVerticallyCenteredTextFieldCell();
  // Registered in the runtime below NSTextFieldCell, so interface files can name it.
  static RTClass* runtimeClass();

  NSRect drawingRectForBounds(NSRect bounds) override;
  void selectWithFrame(NSRect frame, NSView* controlView, NSText* editor, NSObject* delegate, std::int64_t start,
                       std::int64_t length) override;
  void editWithFrame(NSRect frame, NSView* controlView, NSText* editor, NSObject* delegate,
                     const void* event) override;

 private:
  // True only while the base class handles an editing or selection request.
  bool mIsEditingOrSelecting = false;
};
