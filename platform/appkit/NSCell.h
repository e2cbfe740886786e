#pragma once
// Cells: the part of a control that holds its value and text and computes where they are
// drawn. `drawingRectForBounds` and `cellSizeForBounds` give the rectangles (in the control
// view's flipped coordinates); `editWithFrame` / `selectWithFrame` hand the text to the
// window's field editor (NSText) with the rectangle to edit in, and `endEditing` takes it back.
//
// Text sizes come from a measurer that the realiser may replace with real font metrics; the
// built-in one estimates from the point size (line height ceil(1.3 × size), an average
// character width of 0.55 × size), so layouts are stable without a display.
//
// A cell's key changes are announced on the cell and on its control view, so observers and
// peers of the control see a title or state change made on the cell.
//
// Threads: main thread only.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "appkit/NSGeometry.h"
#include "foundation/NSObject.h"

class NSView;
class NSText;
class NSControl;

struct NSFont {
  std::string name = "System";
  double pointSize = 13;
  bool operator==(const NSFont&) const = default;
};

// Measures `text` in `font`, wrapping at `maxWidth` when it is positive.
using NSTextMeasurer = std::function<NSSize(const std::string& text, const NSFont& font, double maxWidth)>;
void setTextMeasurer(NSTextMeasurer measurer);  // nullptr restores the built-in estimate
NSSize measureText(const std::string& text, const NSFont& font, double maxWidth);

enum NSCellType : std::int64_t { NSNullCellType = 0, NSTextCellType = 1, NSImageCellType = 2 };
enum NSCellImagePosition : std::int64_t {
  NSNoImage = 0, NSImageOnly = 1, NSImageLeft = 2, NSImageRight = 3, NSImageBelow = 4, NSImageAbove = 5,
  NSImageOverlaps = 6,
};
enum NSControlStateValue : std::int64_t { NSMixedState = -1, NSOffState = 0, NSOnState = 1 };
enum NSTextAlignment : std::int64_t { NSLeftTextAlignment = 0, NSRightTextAlignment = 1, NSCenterTextAlignment = 2 };

class NSCell : public NSObject {
 public:
  NSCell();
  static RTClass* runtimeClass();
  const KVPropertyTable& keyValueProperties() const override;

  // The value: a text, a number or a picture; `stringValue` reads it as text.
  const KVValue& objectValue() const { return value_; }
  virtual void setObjectValue(KVValue value);
  std::string stringValue() const { return value_.stringValue(); }
  void setStringValue(std::string text) { setObjectValue(KVValue(std::move(text))); }
  // A text cell's title is its text; a button cell keeps a separate title (NSButtonCell).
  virtual std::string title() const { return stringValue(); }
  virtual void setTitle(std::string title) { setStringValue(std::move(title)); }

  NSCellType type() const { return type_; }
  void setType(NSCellType type);
  std::int64_t state() const { return state_; }
  virtual void setState(std::int64_t state);
  bool isEnabled() const { return enabled_; }
  void setEnabled(bool enabled);
  bool isEditable() const { return editable_; }
  void setEditable(bool editable);
  bool isSelectable() const { return selectable_ || editable_; }
  void setSelectable(bool selectable);
  bool isBordered() const { return bordered_; }
  void setBordered(bool bordered);
  bool isBezeled() const { return bezeled_; }
  void setBezeled(bool bezeled);
  bool wraps() const { return wraps_; }
  void setWraps(bool wraps);
  const NSFont& font() const { return font_; }
  void setFont(NSFont font);
  NSTextAlignment alignment() const { return alignment_; }
  void setAlignment(NSTextAlignment alignment);
  const NSImageRef& image() const { return image_; }
  void setImage(NSImageRef image);
  std::int64_t tag() const { return tag_; }
  void setTag(std::int64_t tag) { tag_ = tag; }

  NSView* controlView() const { return controlView_; }
  void setControlView(NSView* view) { controlView_ = view; }

  // ---- Geometry ----
  // The rectangle inside a border or bezel (1 or 2 points in from each side).
  virtual NSRect drawingRectForBounds(NSRect bounds);
  NSRect titleRectForBounds(NSRect bounds) { return drawingRectForBounds(bounds); }
  // The size the cell's content needs within `bounds`: its text (wrapped to the drawing
  // width when the cell wraps) or picture, plus the border or bezel.
  virtual NSSize cellSizeForBounds(NSRect bounds);
  NSSize cellSize() { return cellSizeForBounds(NSMakeRect(0, 0, 1e9, 1e9)); }

  // ---- Editing with the field editor ----
  // The editor takes the cell's text, the rectangle and the delegate and is placed in the
  // control view; `select` also selects [start, start + length).
  virtual void editWithFrame(NSRect frame, NSView* controlView, NSText* editor, NSObject* delegate,
                             const void* event);
  virtual void selectWithFrame(NSRect frame, NSView* controlView, NSText* editor, NSObject* delegate,
                               std::int64_t start, std::int64_t length);
  // Takes the edited text back as the cell's value and detaches the editor.
  virtual void endEditing(NSText* editor);

 protected:
  // What editing and selecting share; not virtual, so a subclass that adjusts the frame in
  // both overrides does not adjust it twice when selecting.
  void attachEditor(NSRect frame, NSView* controlView, NSText* editor, NSObject* delegate);
  // Announces a change of `key` on the cell and on its control view around `change`.
  template <class F>
  void announce(const char* key, F&& change);
  void willAnnounce(const char* key);
  void didAnnounce(const char* key);

 private:
  KVValue value_;
  NSCellType type_ = NSTextCellType;
  std::int64_t state_ = NSOffState;
  bool enabled_ = true, editable_ = false, selectable_ = false, bordered_ = false, bezeled_ = false,
       wraps_ = false;
  NSFont font_;
  NSTextAlignment alignment_ = NSLeftTextAlignment;
  NSImageRef image_;
  std::int64_t tag_ = 0;
  NSView* controlView_ = nullptr;  // not owned
};
using NSCellRef = std::shared_ptr<NSCell>;

class NSActionCell : public NSCell {
 public:
  NSActionCell();
  static RTClass* runtimeClass();
};

enum NSButtonType : std::int64_t { NSMomentaryPushInButton = 7, NSSwitchButton = 3, NSRadioButton = 4 };

class NSButtonCell : public NSActionCell {
 public:
  NSButtonCell();
  static RTClass* runtimeClass();
  const KVPropertyTable& keyValueProperties() const override;
  std::string title() const override { return title_; }
  void setTitle(std::string title) override;
  const std::string& alternateTitle() const { return alternateTitle_; }
  void setAlternateTitle(std::string title);
  NSCellImagePosition imagePosition() const { return imagePosition_; }
  void setImagePosition(NSCellImagePosition position);
  NSButtonType buttonType() const { return buttonType_; }
  void setButtonType(NSButtonType type);
  // A check box or radio button keeps its value equal to its state.
  void setState(std::int64_t state) override;
  void setObjectValue(KVValue value) override;
  NSSize cellSizeForBounds(NSRect bounds) override;

 private:
  std::string title_, alternateTitle_;
  NSCellImagePosition imagePosition_ = NSNoImage;
  NSButtonType buttonType_ = NSMomentaryPushInButton;
};

class NSTextFieldCell : public NSActionCell {
 public:
  NSTextFieldCell();
  static RTClass* runtimeClass();
  const KVPropertyTable& keyValueProperties() const override;
  const std::string& placeholderString() const { return placeholder_; }
  void setPlaceholderString(std::string placeholder);
  bool drawsBackground() const { return drawsBackground_; }
  void setDrawsBackground(bool draws) { drawsBackground_ = draws; }

 private:
  std::string placeholder_;
  bool drawsBackground_ = false;
};

class NSTokenFieldCell : public NSTextFieldCell {
 public:
  NSTokenFieldCell();
  static RTClass* runtimeClass();
};

// The header cell of a table column.
class NSTableHeaderCell : public NSTextFieldCell {
 public:
  NSTableHeaderCell();
  static RTClass* runtimeClass();
};

// The cell of a segmented control: per-segment labels, tool tips, pictures, menus and widths.
class NSMenu;
class NSSegmentedCell : public NSActionCell {
 public:
  NSSegmentedCell();
  static RTClass* runtimeClass();
  struct Segment {
    std::string label, toolTip;
    NSImageRef image;
    std::shared_ptr<NSMenu> menu;
    double width = 0;
    bool enabled = true;
  };
  std::int64_t segmentCount() const { return static_cast<std::int64_t>(segments_.size()); }
  void setSegmentCount(std::int64_t count);
  Segment* segment(std::int64_t index);  // nullptr outside 0..count-1
  std::string toolTipForSegment(std::int64_t index) const;
  void setToolTip(std::string toolTip, std::int64_t index);
  std::int64_t selectedSegment() const { return selected_; }
  void setSelectedSegment(std::int64_t index);

 private:
  friend class NSSegmentedControl;
  std::vector<Segment> segments_;
  std::int64_t selected_ = -1;
};

template <class F>
void NSCell::announce(const char* key, F&& change) {
  willAnnounce(key);
  change();
  didAnnounce(key);
}
