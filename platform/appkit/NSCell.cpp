/*
 * Text is measured by a pluggable measurer, or else by an estimate from the font's point size.
 * Cell setters act only on a real change and wrap it in announce, so observers of the cell and of
 * its control view are notified. Cell sizes are the measured content plus an inset that comes from
 * the bezel or border. Editing borrows a text editor: edit and select attach it over the cell with
 * the current string, and endEditing copies the text back and detaches it. Switch and radio button
 * cells keep objectValue and state in step, and segmented cells keep the selection within -1 up to
 * count - 1.
 */
#include "appkit/NSCell.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "appkit/NSImage.h"
#include "appkit/NSMenu.h"
#include "appkit/NSView.h"

NS_DEFINE_RUNTIME_CLASS(NSCell, NSObject)
NS_DEFINE_RUNTIME_CLASS(NSActionCell, NSCell)
NS_DEFINE_RUNTIME_CLASS(NSButtonCell, NSActionCell)
NS_DEFINE_RUNTIME_CLASS(NSTextFieldCell, NSActionCell)
NS_DEFINE_RUNTIME_CLASS(NSTokenFieldCell, NSTextFieldCell)
NS_DEFINE_RUNTIME_CLASS(NSTableHeaderCell, NSTextFieldCell)
NS_DEFINE_RUNTIME_CLASS(NSSegmentedCell, NSActionCell)

// ---- Text measuring -------------------------------------------------------------------------

namespace {

NSTextMeasurer& measurer() {
  // The measurer is never destroyed, so calls made during static destruction still find it.
  static NSTextMeasurer* m = new NSTextMeasurer;
  return *m;
}

std::size_t codePoints(const std::string& text) {
  std::size_t n = 0;
  // Only UTF-8 continuation bytes (10xxxxxx) are skipped, so "é" (0xC3 0xA9) counts as one.
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

// Each line is ceil(1.3 × size) high and 0.55 × size per code point wide. For example, 10-point
// "Hello world" (11 code points) is ceil(60.5) = 61 wide; with maxWidth 30 it takes ceil(61/30) =
// 3 lines, giving a width of 30 and a height of 39. Empty text still gives one line, and a
// trailing newline adds an empty line.
NSSize estimateText(const std::string& text, const NSFont& font, double maxWidth) {
  const double lineHeight = std::ceil(font.pointSize * 1.3);
  const double charWidth = font.pointSize * 0.55;
  double width = 0;
  double lines = 0;
  std::size_t start = 0;
  while (true) {
    std::size_t end = text.find('\n', start);
    std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    double w = std::ceil(static_cast<double>(codePoints(line)) * charWidth);
    // A maxWidth of 0 or less turns wrapping off.
    if (maxWidth > 0 && w > maxWidth) {
      lines += std::ceil(w / maxWidth);
      w = maxWidth;
    } else {
      lines += 1;
    }
    width = std::max(width, w);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return {width, lines * lineHeight};
}

// A bezel takes precedence, so a cell that is both bezeled and bordered insets by 2.
double insetOf(const NSCell& cell) { return cell.isBezeled() ? 2 : cell.isBordered() ? 1 : 0; }

}  // namespace

// An empty measurer makes measureText use the estimate again.
void setTextMeasurer(NSTextMeasurer m) { measurer() = std::move(m); }

NSSize measureText(const std::string& text, const NSFont& font, double maxWidth) {
  if (measurer()) return measurer()(text, font, maxWidth);
  return estimateText(text, font, maxWidth);
}

// ---- NSCell ---------------------------------------------------------------------------------

NSCell::NSCell() { isa = runtimeClass(); }

const KVPropertyTable& NSCell::keyValueProperties() const {
  // The table is built once and chained to NSObject's table for inherited keys. Writes go through
  // the cell's own setters, so their equality checks and announcements apply.
  static const KVPropertyTable table(
      &NSObject::keyValueProperties(),
      {
          {"objectValue", KVReadWrite<NSCell>(KVKind::Any, [](const NSCell& c) { return c.objectValue(); },
                                              [](NSCell& c, const KVValue& x) { c.setObjectValue(x); })},
          {"stringValue", KVReadWrite<NSCell>(KVKind::String, [](const NSCell& c) { return c.stringValue(); },
                                              [](NSCell& c, const KVValue& x) { c.setStringValue(x.stringValue()); })},
          {"title", KVReadWrite<NSCell>(KVKind::String, [](const NSCell& c) { return c.title(); },
                                        [](NSCell& c, const KVValue& x) { c.setTitle(x.stringValue()); })},
          {"type", KVReadWrite<NSCell>(KVKind::Integer, [](const NSCell& c) { return static_cast<std::int64_t>(c.type()); },
                                       [](NSCell& c, const KVValue& x) { c.setType(static_cast<NSCellType>(x.integerValue())); })},
          {"state", KVReadWrite<NSCell>(KVKind::Integer, [](const NSCell& c) { return c.state(); },
                                        [](NSCell& c, const KVValue& x) { c.setState(x.integerValue()); })},
          {"enabled", KVReadWrite<NSCell>(KVKind::Bool, [](const NSCell& c) { return c.isEnabled(); },
                                          [](NSCell& c, const KVValue& x) { c.setEnabled(x.boolValue()); })},
          {"editable", KVReadWrite<NSCell>(KVKind::Bool, [](const NSCell& c) { return c.isEditable(); },
                                           [](NSCell& c, const KVValue& x) { c.setEditable(x.boolValue()); })},
          {"selectable", KVReadWrite<NSCell>(KVKind::Bool, [](const NSCell& c) { return c.isSelectable(); },
                                             [](NSCell& c, const KVValue& x) { c.setSelectable(x.boolValue()); })},
          {"bordered", KVReadWrite<NSCell>(KVKind::Bool, [](const NSCell& c) { return c.isBordered(); },
                                           [](NSCell& c, const KVValue& x) { c.setBordered(x.boolValue()); })},
          {"bezeled", KVReadWrite<NSCell>(KVKind::Bool, [](const NSCell& c) { return c.isBezeled(); },
                                          [](NSCell& c, const KVValue& x) { c.setBezeled(x.boolValue()); })},
          {"wraps", KVReadWrite<NSCell>(KVKind::Bool, [](const NSCell& c) { return c.wraps(); },
                                        [](NSCell& c, const KVValue& x) { c.setWraps(x.boolValue()); })},
          {"fontSize", KVReadWrite<NSCell>(KVKind::Double, [](const NSCell& c) { return c.font().pointSize; },
                                           [](NSCell& c, const KVValue& x) {
                                             // Only the point size changes; the change is
                                             // announced under "font", not "fontSize".
                                             NSFont f = c.font();
                                             f.pointSize = x.doubleValue();
                                             c.setFont(f);
                                           })},
          {"alignment", KVReadWrite<NSCell>(KVKind::Integer, [](const NSCell& c) { return static_cast<std::int64_t>(c.alignment()); },
                                            [](NSCell& c, const KVValue& x) { c.setAlignment(static_cast<NSTextAlignment>(x.integerValue())); })},
          {"image", KVReadWrite<NSCell>(KVKind::Image, [](const NSCell& c) { return c.image(); },
                                        [](NSCell& c, const KVValue& x) {
                                          // A value that holds no image clears the image.
                                          auto p = x.get<NSImageRef>();
                                          c.setImage(p ? *p : nullptr);
                                        })},
          {"tag", KVReadWrite<NSCell>(KVKind::Integer, [](const NSCell& c) { return c.tag(); },
                                      [](NSCell& c, const KVValue& x) { c.setTag(x.integerValue()); })},
      });
  return table;
}

void NSCell::willAnnounce(const char* key) {
  // "Will" notifications go to the cell, then its view; didAnnounce reverses that order, so the
  // view's pair nests inside the cell's.
  willChangeValueForKey(key);
  if (controlView_ != nullptr) controlView_->willChangeValueForKey(key);
}

void NSCell::didAnnounce(const char* key) {
  if (controlView_ != nullptr) controlView_->didChangeValueForKey(key);
  didChangeValueForKey(key);
}

void NSCell::setObjectValue(KVValue value) {
  // An equal value announces nothing.
  if (value_ == value) return;
  // Observers of either reading of the value hear about it.
  willAnnounce("stringValue");
  announce("objectValue", [&] { value_ = std::move(value); });
  didAnnounce("stringValue");
}

void NSCell::setType(NSCellType type) {
  if (type_ != type) announce("type", [&] { type_ = type; });
}
void NSCell::setState(std::int64_t state) {
  if (state_ != state) announce("state", [&] { state_ = state; });
}
void NSCell::setEnabled(bool enabled) {
  if (enabled_ != enabled) announce("enabled", [&] { enabled_ = enabled; });
}
void NSCell::setEditable(bool editable) {
  if (editable_ != editable) announce("editable", [&] { editable_ = editable; });
}
void NSCell::setSelectable(bool selectable) {
  if (selectable_ != selectable) announce("selectable", [&] { selectable_ = selectable; });
}
void NSCell::setBordered(bool bordered) {
  if (bordered_ != bordered) announce("bordered", [&] { bordered_ = bordered; });
}
void NSCell::setBezeled(bool bezeled) {
  if (bezeled_ != bezeled) announce("bezeled", [&] { bezeled_ = bezeled; });
}
void NSCell::setWraps(bool wraps) {
  if (wraps_ != wraps) announce("wraps", [&] { wraps_ = wraps; });
}
void NSCell::setFont(NSFont font) {
  if (!(font_ == font)) announce("font", [&] { font_ = std::move(font); });
}
void NSCell::setAlignment(NSTextAlignment alignment) {
  if (alignment_ != alignment) announce("alignment", [&] { alignment_ = alignment; });
}
void NSCell::setImage(NSImageRef image) {
  if (image_ != image) announce("image", [&] { image_ = std::move(image); });
}

NSRect NSCell::drawingRectForBounds(NSRect bounds) {
  // Example: bezeled bounds of 100×20 give an origin moved by 2 and a size of 96×16; bounds
  // narrower than twice the inset clamp to 0.
  const double inset = insetOf(*this);
  NSRect r = bounds;
  r.origin.x += inset;
  r.origin.y += inset;
  r.size.width = std::max(0.0, r.size.width - 2 * inset);
  r.size.height = std::max(0.0, r.size.height - 2 * inset);
  return r;
}

NSSize NSCell::cellSizeForBounds(NSRect bounds) {
  const double inset = insetOf(*this);
  NSSize content;
  // Cell types other than image and text, and an image cell without an image, size to the inset
  // alone.
  if (type_ == NSImageCellType) {
    if (image_) content = image_->size();
  } else if (type_ == NSTextCellType) {
    // The text keeps 2 points of padding left and right, as the platform's text container does.
    const double available = bounds.size.width - 2 * inset - 4;
    // Without wrapping, text is measured with maxWidth 0, one line per newline. With wrapping it
    // gets at least 1, so narrow bounds cannot switch wrapping off. Example: bezeled width 100
    // leaves 100 - 4 - 4 = 92.
    content = measureText(title(), font_, wraps_ ? std::max(1.0, available) : 0);
    content.width += 4;
  }
  return {content.width + 2 * inset, content.height + 2 * inset};
}

// The trailing untyped pointer is ignored.
void NSCell::editWithFrame(NSRect frame, NSView* controlView, NSText* editor, NSObject* delegate, const void*) {
  attachEditor(frame, controlView, editor, delegate);
}

void NSCell::attachEditor(NSRect frame, NSView* controlView, NSText* editor, NSObject* delegate) {
  // A null editor makes this a no-op.
  if (editor == nullptr) return;
  editor->setFrame(frame);
  editor->setString(stringValue());
  editor->setDelegate(delegate);
  editor->setEditedView(controlView);
  if (controlView != nullptr) {
    // The editor is added as a subview only when it is held by a shared_ptr and is an NSView.
    // Otherwise it is configured but stays outside the view tree.
    if (auto shared = std::dynamic_pointer_cast<NSView>(editor->weak_from_this().lock())) controlView->addSubview(shared);
  }
}

void NSCell::selectWithFrame(NSRect frame, NSView* controlView, NSText* editor, NSObject* delegate,
                             std::int64_t start, std::int64_t length) {
  if (editor == nullptr) return;
  attachEditor(frame, controlView, editor, delegate);
  // The range is passed on unchecked, as a start and a length.
  editor->setSelectedRange({start, length});
}

void NSCell::endEditing(NSText* editor) {
  if (editor == nullptr) return;
  // The edited text is stored before the editor is detached, and it is announced through the usual
  // setters.
  setStringValue(editor->string());
  editor->removeFromSuperview();
  editor->setEditedView(nullptr);
  editor->setDelegate(nullptr);
}

// ---- Action cells ---------------------------------------------------------------------------

NSActionCell::NSActionCell() { isa = runtimeClass(); }

NSButtonCell::NSButtonCell() {
  isa = runtimeClass();
  // Buttons start bordered; setButtonType removes the border for switch and radio types.
  setBordered(true);
}

const KVPropertyTable& NSButtonCell::keyValueProperties() const {
  static const KVPropertyTable table(
      &NSCell::keyValueProperties(),
      {
          {"alternateTitle", KVReadWrite<NSButtonCell>(KVKind::String, [](const NSButtonCell& c) { return c.alternateTitle(); },
                                                       [](NSButtonCell& c, const KVValue& x) { c.setAlternateTitle(x.stringValue()); })},
          {"imagePosition", KVReadWrite<NSButtonCell>(KVKind::Integer, [](const NSButtonCell& c) { return static_cast<std::int64_t>(c.imagePosition()); },
                                                      [](NSButtonCell& c, const KVValue& x) { c.setImagePosition(static_cast<NSCellImagePosition>(x.integerValue())); })},
          {"buttonType", KVReadWrite<NSButtonCell>(KVKind::Integer, [](const NSButtonCell& c) { return static_cast<std::int64_t>(c.buttonType()); },
                                                   [](NSButtonCell& c, const KVValue& x) { c.setButtonType(static_cast<NSButtonType>(x.integerValue())); })},
      });
  return table;
}

void NSButtonCell::setTitle(std::string title) {
  if (title_ != title) announce("title", [&] { title_ = std::move(title); });
}
void NSButtonCell::setAlternateTitle(std::string title) {
  if (alternateTitle_ != title) announce("alternateTitle", [&] { alternateTitle_ = std::move(title); });
}
void NSButtonCell::setImagePosition(NSCellImagePosition position) {
  if (imagePosition_ != position) announce("imagePosition", [&] { imagePosition_ = position; });
}
void NSButtonCell::setButtonType(NSButtonType type) {
  if (buttonType_ != type) announce("buttonType", [&] { buttonType_ = type; });
  // The border is dropped even when the type is unchanged, and changing back to another type does
  // not restore it.
  if (type == NSSwitchButton || type == NSRadioButton) setBordered(false);
}

void NSButtonCell::setState(std::int64_t state) {
  NSCell::setState(state);
  // For switch and radio buttons the object value mirrors the state, so both keys are announced.
  if (buttonType_ == NSSwitchButton || buttonType_ == NSRadioButton) NSCell::setObjectValue(KVValue(state));
}

void NSButtonCell::setObjectValue(KVValue value) {
  if (buttonType_ == NSSwitchButton || buttonType_ == NSRadioButton) {
    // An empty value means off, any negative value means mixed, and any positive value means on.
    // The normalized state is then stored as the value, so setObjectValue(5) reads back as
    // NSOnState.
    std::int64_t s = value.is<std::monostate>() ? NSOffState : value.integerValue();
    NSCell::setState(s < 0 ? NSMixedState : s > 0 ? NSOnState : NSOffState);
    NSCell::setObjectValue(KVValue(state()));
    return;
  }
  // Other button types keep the value as given and leave the state alone.
  NSCell::setObjectValue(std::move(value));
}

NSSize NSButtonCell::cellSizeForBounds(NSRect bounds) {
  // The title is measured unwrapped; bounds play no part.
  NSSize text = imagePosition_ == NSImageOnly ? NSSize{} : measureText(title_, font(), 0);
  NSSize imageSize = image() ? image()->size() : NSSize{};
  if (buttonType_ == NSSwitchButton || buttonType_ == NSRadioButton) {
    // Switch and radio buttons use 18 points for the box and gap, and are at least 14 high.
    return {18 + text.width, std::max(text.height, 14.0)};  // box, gap, title
  }
  (void)bounds;
  // Example: a 40×13 title and no image give a width of 40 + 24 = 64 and a height of max(13, 17) +
  // 4 = 21.
  double width = text.width + imageSize.width + (text.width > 0 && imageSize.width > 0 ? 4 : 0) + 24;
  return {width, std::max({text.height, imageSize.height, 21.0 - 4}) + 4};
}

NSTextFieldCell::NSTextFieldCell() { isa = runtimeClass(); }

const KVPropertyTable& NSTextFieldCell::keyValueProperties() const {
  static const KVPropertyTable table(
      &NSCell::keyValueProperties(),
      {
          {"placeholderString", KVReadWrite<NSTextFieldCell>(KVKind::String, [](const NSTextFieldCell& c) { return c.placeholderString(); },
                                                             [](NSTextFieldCell& c, const KVValue& x) { c.setPlaceholderString(x.stringValue()); })},
          {"drawsBackground", KVReadWrite<NSTextFieldCell>(KVKind::Bool, [](const NSTextFieldCell& c) { return c.drawsBackground(); },
                                                           [](NSTextFieldCell& c, const KVValue& x) { c.setDrawsBackground(x.boolValue()); })},
      });
  return table;
}

void NSTextFieldCell::setPlaceholderString(std::string placeholder) {
  if (placeholder_ != placeholder) announce("placeholderString", [&] { placeholder_ = std::move(placeholder); });
}

NSTokenFieldCell::NSTokenFieldCell() { isa = runtimeClass(); }

NSTableHeaderCell::NSTableHeaderCell() { isa = runtimeClass(); }

// ---- NSSegmentedCell ------------------------------------------------------------------------

NSSegmentedCell::NSSegmentedCell() { isa = runtimeClass(); }

void NSSegmentedCell::setSegmentCount(std::int64_t count) {
  if (count < 0) count = 0;
  // The resize is announced even when the count is unchanged; new segments are
  // default-constructed.
  announce("segmentCount", [&] { segments_.resize(static_cast<std::size_t>(count)); });
  // A selection cut off by shrinking is cleared. For example, segment 4 selected and a count of 3
  // gives -1.
  if (selected_ >= count) setSelectedSegment(-1);
}

NSSegmentedCell::Segment* NSSegmentedCell::segment(std::int64_t index) {
  if (index < 0 || index >= segmentCount()) return nullptr;
  // The pointer is into segments_ and is invalidated by a later setSegmentCount.
  return &segments_[static_cast<std::size_t>(index)];
}

std::string NSSegmentedCell::toolTipForSegment(std::int64_t index) const {
  // An out-of-range index gives an empty tip rather than failing.
  if (index < 0 || index >= segmentCount()) return "";
  return segments_[static_cast<std::size_t>(index)].toolTip;
}

void NSSegmentedCell::setToolTip(std::string toolTip, std::int64_t index) {
  // An out-of-range index is ignored silently; tips are announced under "segments".
  if (Segment* s = segment(index)) announce("segments", [&] { s->toolTip = std::move(toolTip); });
}

void NSSegmentedCell::setSelectedSegment(std::int64_t index) {
  // -1 means no selection; any other out-of-range index leaves the selection as it was.
  if (index < -1 || index >= segmentCount()) return;
  if (selected_ != index) announce("selectedSegment", [&] { selected_ = index; });
}
