/*
 * Implements the view model's runtime classes: each constructor sets isa to its own class, each
 * key-value table is built once and chained to its parent class's table, and setters with a key go
 * through setAndAnnounce, so observers and, through keyValueDidChange, the view's peer learn of
 * the change. The view tree keeps owning shared_ptrs downward and plain back pointers upward, and
 * addSubview and removeFromSuperview keep both directions and the responder chain in step,
 * announcing "subviews" on the parent around each change.
 */
#include "appkit/NSView.h"

#include <algorithm>

#include "appkit/NSWindow.h"

NS_DEFINE_RUNTIME_CLASS(NSResponder, NSObject)
NS_DEFINE_RUNTIME_CLASS(NSView, NSResponder)
NS_DEFINE_RUNTIME_CLASS(NSBox, NSView)
NS_DEFINE_RUNTIME_CLASS(NSTabViewItem, NSObject)
NS_DEFINE_RUNTIME_CLASS(NSTabView, NSView)
NS_DEFINE_RUNTIME_CLASS(NSText, NSView)

NSResponder::NSResponder() { isa = runtimeClass(); }

// ---- NSView ---------------------------------------------------------------------------------

NSView::NSView() { isa = runtimeClass(); }

NSView::NSView(NSRect frame) : NSView() { frame_ = frame; }

NSView::~NSView() {
  // Subviews can outlive this view through other references, so their back pointers are cleared
  // rather than left dangling.
  for (auto& v : subviews_) v->superview_ = nullptr;
}

const KVPropertyTable& NSView::keyValueProperties() const {
  static const KVPropertyTable table(
      &NSObject::keyValueProperties(),
      {
          {"frame", KVReadWrite<NSView>(KVKind::Rect, [](const NSView& v) { return v.frame(); },
                                        [](NSView& v, const KVValue& x) {
                                          // A value that holds no NSRect is ignored and the frame
                                          // stays as it was.
                                          if (auto r = x.get<NSRect>()) v.setFrame(*r);
                                        })},
          {"toolTip", KVReadWrite<NSView>(KVKind::String, [](const NSView& v) { return v.toolTip(); },
                                          [](NSView& v, const KVValue& x) { v.setToolTip(x.stringValue()); })},
          {"hidden", KVReadWrite<NSView>(KVKind::Bool, [](const NSView& v) { return v.isHidden(); },
                                         [](NSView& v, const KVValue& x) { v.setHidden(x.boolValue()); })},
          {"identifier", KVReadWrite<NSView>(KVKind::String, [](const NSView& v) { return v.identifier(); },
                                             [](NSView& v, const KVValue& x) { v.setIdentifier(x.stringValue()); })},
          {"tag", KVReadWrite<NSView>(KVKind::Integer, [](const NSView& v) { return v.tag(); },
                                      [](NSView& v, const KVValue& x) { v.setTag(x.integerValue()); })},
          {"subviews", KVReadOnly<NSView>(KVKind::Any, [](const NSView& v) { return KVObjectList(v.subviews()); })},
      });
  return table;
}

// Only hidden and toolTip are offered for binding by a plain view.
std::vector<std::string> NSView::exposedBindings() const { return {NSHiddenBinding, NSToolTipBinding}; }

void NSView::setFrame(NSRect frame) { setAndAnnounce("frame", frame_, frame); }

void NSView::setToolTip(std::string toolTip) { setAndAnnounce("toolTip", toolTip_, std::move(toolTip)); }

void NSView::setHidden(bool hidden) { setAndAnnounce("hidden", hidden_, hidden); }

void NSView::addSubview(NSViewRef view) {
  if (!view || view.get() == this) return;
  // Detaching first keeps a view in one subviews list at a time; moving a view from parent A to
  // parent B announces "subviews" on A, then on B.
  view->removeFromSuperview();
  willChangeValueForKey("subviews");
  view->superview_ = this;
  // The superview becomes the next responder, so the responder chain follows the view tree.
  view->setNextResponder(this);
  subviews_.push_back(std::move(view));
  didChangeValueForKey("subviews");
}

void NSView::removeFromSuperview() {
  NSView* parent = superview_;
  if (parent == nullptr) return;
  auto self = std::find_if(parent->subviews_.begin(), parent->subviews_.end(),
                           [this](const NSViewRef& v) { return v.get() == this; });
  if (self == parent->subviews_.end()) return;
  // Without this copy the erase could destroy the view while this method is still using it.
  NSViewRef keep = *self;  // this view may be owned only by its superview
  parent->willChangeValueForKey("subviews");
  parent->subviews_.erase(self);
  superview_ = nullptr;
  setNextResponder(nullptr);
  parent->didChangeValueForKey("subviews");
}

// Walks up the superviews and returns the first window found on the way, normally the one the
// window set on its content view.
NSWindow* NSView::window() const {
  for (const NSView* v = this; v != nullptr; v = v->superview_) {
    if (v->window_ != nullptr) return v->window_;
  }
  return nullptr;
}

// Depth-first, each parent before its children and children in subview order.
NSView* NSView::viewWithIdentifier(const std::string& identifier) {
  if (identifier_ == identifier) return this;
  for (const auto& s : subviews_) {
    if (NSView* found = s->viewWithIdentifier(identifier)) return found;
  }
  return nullptr;
}

// Forwards each announced key to the peer when one is set.
void NSView::keyValueDidChange(const std::string& key) {
  if (peer_) peer_->viewDidChange(*this, key);
}

// ---- NSBox ----------------------------------------------------------------------------------

NSBox::NSBox() { isa = runtimeClass(); }

const KVPropertyTable& NSBox::keyValueProperties() const {
  static const KVPropertyTable table(
      &NSView::keyValueProperties(),
      {{"title", KVReadWrite<NSBox>(KVKind::String, [](const NSBox& b) { return b.title(); },
                                    [](NSBox& b, const KVValue& x) { b.setTitle(x.stringValue()); })}});
  return table;
}

void NSBox::setTitle(std::string title) { setAndAnnounce("title", title_, std::move(title)); }

NSView* NSBox::contentView() const { return subviews().empty() ? nullptr : subviews().front().get(); }

// ---- Tab views ------------------------------------------------------------------------------

NSTabViewItem::NSTabViewItem() { isa = runtimeClass(); }

// Chains to NSObject's table, not a view's, since a tab item is not a view; "view" is read-only
// here and is set with setView.
const KVPropertyTable& NSTabViewItem::keyValueProperties() const {
  static const KVPropertyTable table(
      &NSObject::keyValueProperties(),
      {
          {"label", KVReadWrite<NSTabViewItem>(KVKind::String, [](const NSTabViewItem& i) { return i.label(); },
                                               [](NSTabViewItem& i, const KVValue& x) { i.setLabel(x.stringValue()); })},
          {"toolTip", KVReadWrite<NSTabViewItem>(KVKind::String, [](const NSTabViewItem& i) { return i.toolTip(); },
                                                 [](NSTabViewItem& i, const KVValue& x) { i.setToolTip(x.stringValue()); })},
          {"identifier", KVReadWrite<NSTabViewItem>(KVKind::String, [](const NSTabViewItem& i) { return i.identifier(); },
                                                    [](NSTabViewItem& i, const KVValue& x) { i.setIdentifier(x.stringValue()); })},
          {"view", KVReadOnly<NSTabViewItem>(KVKind::Object, [](const NSTabViewItem& i) { return i.view(); })},
      });
  return table;
}

void NSTabViewItem::setLabel(std::string label) { setAndAnnounce("label", label_, std::move(label)); }

void NSTabViewItem::setToolTip(std::string toolTip) { setAndAnnounce("toolTip", toolTip_, std::move(toolTip)); }

// Announced as "view" so observers of that read-only key see the new view.
void NSTabViewItem::setView(NSViewRef view) { setAndAnnounce("view", view_, std::move(view)); }

NSTabView::NSTabView() { isa = runtimeClass(); }

// Key-value writes of indexOfSelectedItem go through selectTabViewItemAtIndex, so an out-of-range
// value such as 5 with three items is ignored.
const KVPropertyTable& NSTabView::keyValueProperties() const {
  static const KVPropertyTable table(
      &NSView::keyValueProperties(),
      {{"indexOfSelectedItem",
        KVReadWrite<NSTabView>(KVKind::Integer, [](const NSTabView& t) { return t.indexOfSelectedItem(); },
                               [](NSTabView& t, const KVValue& x) { t.selectTabViewItemAtIndex(x.integerValue()); })}});
  return table;
}

// Null items are ignored; the item gets this tab view as its back pointer before it is stored.
void NSTabView::addTabViewItem(std::shared_ptr<NSTabViewItem> item) {
  if (!item) return;
  willChangeValueForKey("tabViewItems");
  item->setTabView(this);
  items_.push_back(std::move(item));
  didChangeValueForKey("tabViewItems");
  // The first item added selects itself: with selected_ at -1, adding item 0 selects index 0,
  // while later additions leave the selection alone.
  if (selected_ < 0) selectTabViewItemAtIndex(0);
}

void NSTabView::selectTabViewItemAtIndex(std::int64_t index) {
  // Valid indices run from 0 to count-1; anything else, -1 included, leaves the current selection
  // unchanged.
  if (index < 0 || index >= static_cast<std::int64_t>(items_.size())) return;
  setAndAnnounce("indexOfSelectedItem", selected_, index);
}

// selected_ is either -1 or an index accepted by selectTabViewItemAtIndex, so the lookup is not
// bounds-checked.
NSTabViewItem* NSTabView::selectedTabViewItem() const {
  return selected_ < 0 ? nullptr : items_[static_cast<std::size_t>(selected_)].get();
}

// ---- NSText ---------------------------------------------------------------------------------

NSText::NSText() { isa = runtimeClass(); }

const KVPropertyTable& NSText::keyValueProperties() const {
  static const KVPropertyTable table(
      &NSView::keyValueProperties(),
      {{"string", KVReadWrite<NSText>(KVKind::String, [](const NSText& t) { return t.string(); },
                                      [](NSText& t, const KVValue& x) { t.setString(x.stringValue()); })}});
  return table;
}

void NSText::setString(std::string text) { setAndAnnounce("string", string_, std::move(text)); }

// The range is stored as given; it is not checked against the length of the string.
void NSText::setSelectedRange(Range range) { setAndAnnounce("selectedRange", selection_, range); }
