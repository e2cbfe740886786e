/*
 * Keeps the process's windows and toolbars as observable models and hands their on-screen life to
 * an optional realizer. A single WindowState shared by every window holds the realizer, the list
 * of open windows and the screen rectangle. Most setters go through setAndAnnounce so key-value
 * observers hear each change, and keyValueDidChange passes the change on to the window's peer.
 * Showing, hiding, closing and sheet steps also call the realizer when one is installed. A sheet
 * is owned by its parent from beginSheet until endSheet, which runs the completion. Toolbars keep
 * an ordered item list whose insertions and removals are announced by index.
 */
#include "appkit/NSWindow.h"

#include <algorithm>
#include <cmath>

#include "appkit/NSImage.h"  // complete for the toolbar item's "image" key value

NS_DEFINE_RUNTIME_CLASS(NSWindow, NSResponder)
NS_DEFINE_RUNTIME_CLASS(NSToolbarItem, NSObject)
NS_DEFINE_RUNTIME_CLASS(NSToolbar, NSObject)

namespace {

// One process-wide record: the installed realizer, the windows not yet closed or destroyed in
// creation order, and the screen rectangle that center() uses.
struct WindowState {
  std::shared_ptr<NSWindowRealizer> realizer;
  std::vector<NSWindow*> windows;  // open windows, not owned
  NSRect screen = NSMakeRect(0, 0, 1440, 900);
};

// Allocated once and never freed, so window destructors that run during process exit still find
// the list.
WindowState& state() {
  static WindowState* s = new WindowState;
  return *s;
}

}  // namespace

// Any key not listed here yields the normal level.
std::int64_t CGWindowLevelForKey(std::int32_t key) {
  switch (key) {
    case 5: return NSFloatingWindowLevel;     // kCGFloatingWindowLevelKey
    case 10: return NSModalPanelWindowLevel;  // kCGModalPanelWindowLevelKey
    case 11: return NSPopUpMenuWindowLevel;  // kCGPopUpMenuWindowLevelKey
    default: return NSNormalWindowLevel;
  }
}

void setWindowRealizer(std::shared_ptr<NSWindowRealizer> realizer) { state().realizer = std::move(realizer); }

NSWindowRealizer* windowRealizer() { return state().realizer.get(); }

// ---- NSWindow -------------------------------------------------------------------------------

NSWindow::NSWindow() {
  isa = runtimeClass();
  // Each window registers itself at construction, so windows() lists it before it is ever shown.
  state().windows.push_back(this);
  // The first content view fills the default 480 × 360 frame at the origin, in window coordinates.
  setContentView(std::make_shared<NSView>(NSMakeRect(0, 0, frame_.size.width, frame_.size.height)));
}

NSWindow::~NSWindow() {
  // Its widgets call back with this window and its views; they go first.
  if (auto* r = windowRealizer()) r->windowWillBeDestroyed(*this);
  // Removing the pointer here also covers a window destroyed without close(); if close() already
  // removed it, the erase finds nothing.
  auto& list = state().windows;
  list.erase(std::remove(list.begin(), list.end(), this), list.end());
  // Clears the content view's back pointer so a view that outlives the window does not point at
  // it.
  if (contentView_) contentView_->setWindow(nullptr);
}

// Returns a copy, so callers may close or destroy windows while iterating over it.
std::vector<NSWindow*> NSWindow::windows() { return state().windows; }

NSRect NSWindow::screenFrame() { return state().screen; }

void NSWindow::setScreenFrame(NSRect frame) { state().screen = frame; }

// Built once and chained to NSObject's table, so keys not named here fall through to the base. A
// "frame" value that holds no rectangle is ignored; "visible", "contentView" and "toolbar" are
// read-only here and change only through the methods.
const KVPropertyTable& NSWindow::keyValueProperties() const {
  static const KVPropertyTable table(
      &NSObject::keyValueProperties(),
      {
          {"title", KVReadWrite<NSWindow>(KVKind::String, [](const NSWindow& w) { return w.title(); },
                                          [](NSWindow& w, const KVValue& x) { w.setTitle(x.stringValue()); })},
          {"frame", KVReadWrite<NSWindow>(KVKind::Rect, [](const NSWindow& w) { return w.frame(); },
                                          [](NSWindow& w, const KVValue& x) {
                                            if (auto r = x.get<NSRect>()) w.setFrame(*r);
                                          })},
          {"level", KVReadWrite<NSWindow>(KVKind::Integer, [](const NSWindow& w) { return w.level(); },
                                          [](NSWindow& w, const KVValue& x) { w.setLevel(x.integerValue()); })},
          {"identifier", KVReadWrite<NSWindow>(KVKind::String, [](const NSWindow& w) { return w.identifier(); },
                                               [](NSWindow& w, const KVValue& x) { w.setIdentifier(x.stringValue()); })},
          {"visible", KVReadOnly<NSWindow>(KVKind::Bool, [](const NSWindow& w) { return w.isVisible(); })},
          {"contentView", KVReadOnly<NSWindow>(KVKind::Object, [](const NSWindow& w) { return w.contentView(); })},
          {"toolbar", KVReadOnly<NSWindow>(KVKind::Object, [](const NSWindow& w) { return w.toolbar(); })},
      });
  return table;
}

std::vector<std::string> NSWindow::exposedBindings() const { return {NSTitleBinding}; }

void NSWindow::setTitle(std::string title) { setAndAnnounce("title", title_, std::move(title)); }

// Every frame change also resizes the content view to fill the window at the origin, after
// observers of "frame" are told.
void NSWindow::setFrame(NSRect frame) {
  setAndAnnounce("frame", frame_, frame);
  if (contentView_) contentView_->setFrame(NSMakeRect(0, 0, frame_.size.width, frame_.size.height));
}

// A null view is ignored. The old view is detached first, then the new one gets this window as its
// window and next responder before the change is announced, so observers see a fully linked view.
void NSWindow::setContentView(NSViewRef view) {
  if (!view) return;
  if (contentView_) contentView_->setWindow(nullptr);
  view->setWindow(this);
  view->setNextResponder(this);
  setAndAnnounce("contentView", contentView_, std::move(view));
}

void NSWindow::setLevel(std::int64_t level) { setAndAnnounce("level", level_, level); }

// Example with a 1440 × 900 screen and a 480 × 360 frame: x = floor((1440 − 480) / 2) = 480 and y
// = floor((900 − 360) × 2 / 3) = 360, which leaves 360 below and 180 above with the lower-left
// origin.
void NSWindow::center() {
  NSRect screen = screenFrame();
  NSRect f = frame_;
  f.origin.x = std::floor(screen.origin.x + (screen.size.width - f.size.width) / 2);
  // A third of the free height above, two thirds below: the platform's "centre".
  f.origin.y = std::floor(screen.origin.y + (screen.size.height - f.size.height) * 2 / 3);
  setFrame(f);
}

// A closed window is never shown again; the realizer is told before "visible" is announced.
void NSWindow::orderFront(RTObject*) {
  if (closed_) return;
  if (auto* r = windowRealizer()) r->windowWillOrderFront(*this);
  setAndAnnounce("visible", visible_, true);
}

// Clears "key" on every other open window first; since only this method sets "key" to true, at
// most one window ends up key.
void NSWindow::makeKeyAndOrderFront(RTObject* sender) {
  if (closed_) return;
  for (NSWindow* w : windows()) {
    if (w != this) w->setAndAnnounce("key", w->key_, false);
  }
  orderFront(sender);
  setAndAnnounce("key", key_, true);
}

// A hidden window is left alone, so repeated calls do not reach the realizer again.
void NSWindow::orderOut(RTObject*) {
  if (!visible_) return;
  setAndAnnounce("key", key_, false);
  setAndAnnounce("visible", visible_, false);
  if (auto* r = windowRealizer()) r->windowDidOrderOut(*this);
}

// The realizer hears of the close while the window is still visible. If this window is a sheet,
// its parent ends it with NSModalResponseCancel, which also orders it out. The window leaves
// windows() but stays alive for its owners; later orderFront and makeKeyAndOrderFront calls do
// nothing.
void NSWindow::close() {
  if (closed_) return;
  if (auto* r = windowRealizer()) r->windowWillClose(*this);
  if (sheetParent_ != nullptr) sheetParent_->endSheet(this, NSModalResponseCancel);
  setAndAnnounce("key", key_, false);
  setAndAnnounce("visible", visible_, false);
  setAndAnnounce("closed", closed_, true);
  auto& list = state().windows;
  list.erase(std::remove(list.begin(), list.end(), this), list.end());
}

// An unset shouldClose allows the close.
void NSWindow::performClose(RTObject*) {
  if (shouldClose && !shouldClose(*this)) return;
  close();
}

// Refuses a null sheet, a second sheet while one is attached, and the window itself. The parent
// link and the completion are set before "attachedSheet" is announced.
void NSWindow::beginSheet(NSWindowRef sheet, std::function<void(std::int64_t)> completion) {
  if (!sheet || sheet_ || sheet.get() == this) return;
  sheet->sheetParent_ = this;
  sheetCompletion_ = std::move(completion);
  willChangeValueForKey("attachedSheet");
  sheet_ = std::move(sheet);
  didChangeValueForKey("attachedSheet");
  // The modal session exists only with a realizer and lives until endSheet resets it.
  if (auto* r = windowRealizer()) {
    // On the screen a sheet waits for the user in the modal mode, as alerts do.
    sheetSession_ = std::make_unique<NSModalSession>();
    r->sheetDidBegin(*this, *sheet_);
  }
  sheet_->orderFront(this);
}

// Only the sheet currently attached can end; any other pointer, null included, is ignored. The
// completion is taken out and cleared first, so it fires once. It runs last, after the session is
// gone, so it may begin a new sheet.
void NSWindow::endSheet(NSWindow* sheet, std::int64_t returnCode) {
  if (sheet == nullptr || sheet != sheet_.get()) return;
  NSWindowRef ended = std::move(sheet_);  // kept alive through the completion
  auto completion = std::move(sheetCompletion_);
  sheetCompletion_ = nullptr;
  ended->sheetParent_ = nullptr;
  // sheet_ is already null here, so observers see no attached sheet when the change is announced.
  willChangeValueForKey("attachedSheet");
  didChangeValueForKey("attachedSheet");
  ended->orderOut(this);
  if (auto* r = windowRealizer()) r->sheetDidEnd(*this, *ended);
  sheetSession_.reset();
  if (completion) completion(returnCode);
}

void NSWindow::setToolbar(NSToolbarRef toolbar) { setAndAnnounce("toolbar", toolbar_, std::move(toolbar)); }

// Null clears the first responder and always succeeds. A responder that refuses is not made first,
// and the current one stays.
bool NSWindow::makeFirstResponder(NSResponder* responder) {
  if (responder != nullptr && !responder->acceptsFirstResponder()) return false;
  setAndAnnounce("firstResponder", firstResponder_, responder);
  return true;
}

// One editor per window, shared by every object that asks; forObject is not consulted. With create
// false and no editor yet, returns null.
NSText* NSWindow::fieldEditor(bool create, NSObject*) {
  if (!fieldEditor_ && create) {
    fieldEditor_ = std::make_shared<NSText>();
    fieldEditor_->setFieldEditor(true);
  }
  return fieldEditor_.get();
}

void NSWindow::keyValueDidChange(const std::string& key) {
  // Forwards the changed key to the peer, if one is set; with none, nothing is forwarded.
  if (peer_) peer_->windowDidChange(*this, key);
}

// ---- Toolbars -------------------------------------------------------------------------------

NSToolbarItem::NSToolbarItem() { isa = runtimeClass(); }

NSToolbarItem::NSToolbarItem(std::string itemIdentifier) : NSToolbarItem() { identifier_ = std::move(itemIdentifier); }

// The "image" setter clears the image when the value holds no image.
const KVPropertyTable& NSToolbarItem::keyValueProperties() const {
  static const KVPropertyTable table(
      &NSObject::keyValueProperties(),
      {
          {"itemIdentifier", KVReadWrite<NSToolbarItem>(KVKind::String, [](const NSToolbarItem& i) { return i.itemIdentifier(); },
                                                        [](NSToolbarItem& i, const KVValue& x) { i.setItemIdentifier(x.stringValue()); })},
          {"label", KVReadWrite<NSToolbarItem>(KVKind::String, [](const NSToolbarItem& i) { return i.label(); },
                                               [](NSToolbarItem& i, const KVValue& x) { i.setLabel(x.stringValue()); })},
          {"paletteLabel", KVReadWrite<NSToolbarItem>(KVKind::String, [](const NSToolbarItem& i) { return i.paletteLabel(); },
                                                      [](NSToolbarItem& i, const KVValue& x) { i.setPaletteLabel(x.stringValue()); })},
          {"toolTip", KVReadWrite<NSToolbarItem>(KVKind::String, [](const NSToolbarItem& i) { return i.toolTip(); },
                                                 [](NSToolbarItem& i, const KVValue& x) { i.setToolTip(x.stringValue()); })},
          {"image", KVReadWrite<NSToolbarItem>(KVKind::Image, [](const NSToolbarItem& i) { return i.image(); },
                                               [](NSToolbarItem& i, const KVValue& x) {
                                                 auto p = x.get<NSImageRef>();
                                                 i.setImage(p ? *p : nullptr);
                                               })},
          {"tag", KVReadWrite<NSToolbarItem>(KVKind::Integer, [](const NSToolbarItem& i) { return i.tag(); },
                                             [](NSToolbarItem& i, const KVValue& x) { i.setTag(x.integerValue()); })},
          {"enabled", KVReadWrite<NSToolbarItem>(KVKind::Bool, [](const NSToolbarItem& i) { return i.isEnabled(); },
                                                 [](NSToolbarItem& i, const KVValue& x) { i.setEnabled(x.boolValue()); })},
      });
  return table;
}

void NSToolbarItem::setLabel(std::string label) { setAndAnnounce("label", label_, std::move(label)); }
void NSToolbarItem::setPaletteLabel(std::string label) { setAndAnnounce("paletteLabel", paletteLabel_, std::move(label)); }
void NSToolbarItem::setToolTip(std::string toolTip) { setAndAnnounce("toolTip", toolTip_, std::move(toolTip)); }
void NSToolbarItem::setImage(NSImageRef image) { setAndAnnounce("image", image_, std::move(image)); }
void NSToolbarItem::setEnabled(bool enabled) { setAndAnnounce("enabled", enabled_, enabled); }

NSToolbar::NSToolbar() { isa = runtimeClass(); }

NSToolbar::NSToolbar(std::string identifier) : NSToolbar() { identifier_ = std::move(identifier); }

const KVPropertyTable& NSToolbar::keyValueProperties() const {
  static const KVPropertyTable table(
      &NSObject::keyValueProperties(),
      {
          {"identifier", KVReadWrite<NSToolbar>(KVKind::String, [](const NSToolbar& t) { return t.identifier(); },
                                                [](NSToolbar& t, const KVValue& x) { t.setIdentifier(x.stringValue()); })},
          {"selectedItemIdentifier", KVReadWrite<NSToolbar>(KVKind::String, [](const NSToolbar& t) { return t.selectedItemIdentifier(); },
                                                            [](NSToolbar& t, const KVValue& x) { t.setSelectedItemIdentifier(x.stringValue()); })},
          {"visible", KVReadWrite<NSToolbar>(KVKind::Bool, [](const NSToolbar& t) { return t.isVisible(); },
                                             [](NSToolbar& t, const KVValue& x) { t.setVisible(x.boolValue()); })},
          {"items", KVReadOnly<NSToolbar>(KVKind::Any, [](const NSToolbar& t) { return KVObjectList(t.items()); })},
      });
  return table;
}

// The delegate may return null for an identifier it does not know; in that case a plain item
// labelled with the identifier itself is made.
void NSToolbar::insertItemWithItemIdentifier(const std::string& identifier, std::int64_t index) {
  NSToolbarItemRef item = itemForIdentifier ? itemForIdentifier(*this, identifier) : nullptr;
  if (!item) {
    item = std::make_shared<NSToolbarItem>(identifier);
    item->setLabel(identifier);
  }
  insertItem(std::move(item), index);
}

// A null item is ignored. The index is clamped to [0, count], so with two items 7 appends at 2 and
// −3 inserts at 0; observers get the clamped index.
void NSToolbar::insertItem(NSToolbarItemRef item, std::int64_t index) {
  if (!item) return;
  index = std::clamp<std::int64_t>(index, 0, static_cast<std::int64_t>(items_.size()));
  willChange(NSKeyValueChange::Insertion, {static_cast<std::size_t>(index)}, "items");
  items_.insert(items_.begin() + index, std::move(item));
  didChange(NSKeyValueChange::Insertion, {static_cast<std::size_t>(index)}, "items");
}

void NSToolbar::removeItemAtIndex(std::int64_t index) {
  // Out-of-range indexes, negative ones included, are ignored without any announcement.
  if (index < 0 || index >= static_cast<std::int64_t>(items_.size())) return;
  willChange(NSKeyValueChange::Removal, {static_cast<std::size_t>(index)}, "items");
  items_.erase(items_.begin() + index);
  didChange(NSKeyValueChange::Removal, {static_cast<std::size_t>(index)}, "items");
}

void NSToolbar::setSelectedItemIdentifier(std::string identifier) {
  setAndAnnounce("selectedItemIdentifier", selected_, std::move(identifier));
}

void NSToolbar::setVisible(bool visible) { setAndAnnounce("visible", visible_, visible); }
