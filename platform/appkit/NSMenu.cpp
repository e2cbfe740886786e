/*
 * Menus and menu items as key-value coded runtime objects, with setters that go through
 * setAndAnnounce under their property keys. A menu owns its items through shared pointers and
 * gives each one a back link to itself; inserting and removing items report indexed changes of
 * "itemArray", while clearing reports one whole-key change. Performing an item first calls its
 * menu's onItemPerformed hook, then sends the item's action to its target through NSSendAction,
 * which logs and answers false when the target lacks the selector.
 */
#include "appkit/NSMenu.h"

#include <algorithm>

#include "foundation/NSLog.h"

NS_DEFINE_RUNTIME_CLASS(NSMenuItem, NSObject)
NS_DEFINE_RUNTIME_CLASS(NSMenu, NSObject)

bool NSSendAction(SEL action, RTObject* target, RTObject* sender) {
  // With no action or no target there is nothing to send, and false tells the caller the action
  // went nowhere.
  if (action == nullptr || target == nullptr) return false;
  // This check comes before msgSend so a selector the target's class does not answer is never
  // dispatched; the log names both the class and the selector.
  if (!RTRespondsToSelector(target, action)) {
    NSLog("%s does not answer the action %s", class_getName(object_getClass(target)), sel_getName(action));
    return false;
  }
  msgSend<NSActionSignature>(target, action, sender);
  return true;
}

// ---- NSMenuItem -----------------------------------------------------------------------------

NSMenuItem::NSMenuItem() { isa = runtimeClass(); }

// A separator is also disabled, so isEnabled and the "enabled" key report it as not choosable;
// performAction returns early on either flag.
NSMenuItemRef NSMenuItem::separatorItem() {
  auto item = std::make_shared<NSMenuItem>();
  item->separator_ = true;
  item->enabled_ = false;
  return item;
}

// The table is built once and chained to NSObject's, so inherited keys still resolve. "submenu" is
// read-only here; a submenu is set only through setSubmenu, which also links it back to this item.
const KVPropertyTable& NSMenuItem::keyValueProperties() const {
  static const KVPropertyTable table(
      &NSObject::keyValueProperties(),
      {
          {"title", KVReadWrite<NSMenuItem>(KVKind::String, [](const NSMenuItem& i) { return i.title(); },
                                            [](NSMenuItem& i, const KVValue& x) { i.setTitle(x.stringValue()); })},
          {"toolTip", KVReadWrite<NSMenuItem>(KVKind::String, [](const NSMenuItem& i) { return i.toolTip(); },
                                              [](NSMenuItem& i, const KVValue& x) { i.setToolTip(x.stringValue()); })},
          {"keyEquivalent", KVReadWrite<NSMenuItem>(KVKind::String, [](const NSMenuItem& i) { return i.keyEquivalent(); },
                                                    [](NSMenuItem& i, const KVValue& x) { i.setKeyEquivalent(x.stringValue()); })},
          {"tag", KVReadWrite<NSMenuItem>(KVKind::Integer, [](const NSMenuItem& i) { return i.tag(); },
                                          [](NSMenuItem& i, const KVValue& x) { i.setTag(x.integerValue()); })},
          {"state", KVReadWrite<NSMenuItem>(KVKind::Integer, [](const NSMenuItem& i) { return i.state(); },
                                            [](NSMenuItem& i, const KVValue& x) { i.setState(x.integerValue()); })},
          {"enabled", KVReadWrite<NSMenuItem>(KVKind::Bool, [](const NSMenuItem& i) { return i.isEnabled(); },
                                              [](NSMenuItem& i, const KVValue& x) { i.setEnabled(x.boolValue()); })},
          {"hidden", KVReadWrite<NSMenuItem>(KVKind::Bool, [](const NSMenuItem& i) { return i.isHidden(); },
                                             [](NSMenuItem& i, const KVValue& x) { i.setHidden(x.boolValue()); })},
          {"representedObject", KVReadWrite<NSMenuItem>(KVKind::Any, [](const NSMenuItem& i) { return i.representedObject(); },
                                                        [](NSMenuItem& i, const KVValue& x) { i.setRepresentedObject(x); })},
          {"submenu", KVReadOnly<NSMenuItem>(KVKind::Object, [](const NSMenuItem& i) { return i.submenu(); })},
      });
  return table;
}

std::vector<std::string> NSMenuItem::exposedBindings() const {
  return {NSTitleBinding, NSEnabledBinding, NSHiddenBinding, "state"};
}

void NSMenuItem::setTitle(std::string title) { setAndAnnounce("title", title_, std::move(title)); }
void NSMenuItem::setToolTip(std::string toolTip) { setAndAnnounce("toolTip", toolTip_, std::move(toolTip)); }
void NSMenuItem::setState(std::int64_t state) { setAndAnnounce("state", state_, state); }
void NSMenuItem::setEnabled(bool enabled) { setAndAnnounce("enabled", enabled_, enabled); }
void NSMenuItem::setHidden(bool hidden) { setAndAnnounce("hidden", hidden_, hidden); }

// The old submenu is detached before the new one is attached. Setting the same submenu again first
// clears its link, then sets it back to this item, so it ends up attached.
void NSMenuItem::setSubmenu(NSMenuRef submenu) {
  if (submenu_) submenu_->setSupermenuItem(nullptr);
  if (submenu) submenu->setSupermenuItem(this);
  setAndAnnounce("submenu", submenu_, std::move(submenu));
}

// The menu's hook runs before the action is sent, so it sees the item even when the target does
// not answer the action.
void NSMenuItem::performAction() {
  if (!enabled_ || separator_) return;
  if (menu_ != nullptr && menu_->onItemPerformed) menu_->onItemPerformed(*this);
  NSSendAction(action_, target_, this);
}

// ---- NSMenu ---------------------------------------------------------------------------------

NSMenu::NSMenu() { isa = runtimeClass(); }

NSMenu::NSMenu(std::string title) : NSMenu() { title_ = std::move(title); }

const KVPropertyTable& NSMenu::keyValueProperties() const {
  static const KVPropertyTable table(
      &NSObject::keyValueProperties(),
      {
          {"title", KVReadWrite<NSMenu>(KVKind::String, [](const NSMenu& m) { return m.title(); },
                                        [](NSMenu& m, const KVValue& x) { m.setTitle(x.stringValue()); })},
          {"itemArray", KVReadOnly<NSMenu>(KVKind::Any, [](const NSMenu& m) { return KVObjectList(m.itemArray()); })},
      });
  return table;
}

void NSMenu::setTitle(std::string title) { setAndAnnounce("title", title_, std::move(title)); }

// Any out-of-range index, negative ones included, gives nullptr.
NSMenuItem* NSMenu::itemAtIndex(std::int64_t index) const {
  if (index < 0 || index >= numberOfItems()) return nullptr;
  return items_[static_cast<std::size_t>(index)].get();
}

// The first item whose title matches exactly wins; later items with the same title are never found
// here.
NSMenuItem* NSMenu::itemWithTitle(const std::string& title) const {
  for (const auto& i : items_) {
    if (i->title() == title) return i.get();
  }
  return nullptr;
}

std::int64_t NSMenu::indexOfItem(const NSMenuItem* item) const {
  for (std::size_t i = 0; i < items_.size(); ++i) {
    if (items_[i].get() == item) return static_cast<std::int64_t>(i);
  }
  return -1;
}

void NSMenu::addItem(NSMenuItemRef item) { insertItem(std::move(item), numberOfItems()); }

// A null item is ignored. The index is clamped: with 3 items, index 7 appends at 3 and index -2
// inserts at 0.
void NSMenu::insertItem(NSMenuItemRef item, std::int64_t index) {
  if (!item) return;
  index = std::clamp<std::int64_t>(index, 0, numberOfItems());
  item->setMenu(this);
  // The same index is passed to willChange and didChange, so the change is reported as an
  // insertion at that position.
  willChange(NSKeyValueChange::Insertion, {static_cast<std::size_t>(index)}, "itemArray");
  items_.insert(items_.begin() + index, std::move(item));
  didChange(NSKeyValueChange::Insertion, {static_cast<std::size_t>(index)}, "itemArray");
}

// The returned pointer is not an owner; it stays valid only while the menu, or someone else, still
// holds the item.
NSMenuItem* NSMenu::addItemWithTitle(std::string title, SEL action, std::string keyEquivalent) {
  auto item = std::make_shared<NSMenuItem>();
  item->setTitle(std::move(title));
  item->setAction(action);
  item->setKeyEquivalent(std::move(keyEquivalent));
  NSMenuItem* raw = item.get();
  addItem(std::move(item));
  return raw;
}

void NSMenu::removeItemAtIndex(std::int64_t index) {
  if (index < 0 || index >= numberOfItems()) return;
  willChange(NSKeyValueChange::Removal, {static_cast<std::size_t>(index)}, "itemArray");
  // The back link is cleared before the erase, because erasing may drop the item's last owner and
  // destroy it.
  items_[static_cast<std::size_t>(index)]->setMenu(nullptr);
  items_.erase(items_.begin() + index);
  didChange(NSKeyValueChange::Removal, {static_cast<std::size_t>(index)}, "itemArray");
}

// An empty menu returns early, so no change is reported for it. Otherwise the whole array is
// reported once as a plain value change rather than as one removal per item.
void NSMenu::removeAllItems() {
  if (items_.empty()) return;
  willChangeValueForKey("itemArray");
  for (auto& i : items_) i->setMenu(nullptr);
  items_.clear();
  didChangeValueForKey("itemArray");
}
