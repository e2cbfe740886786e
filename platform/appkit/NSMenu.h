#pragma once
// Menus and their items, with submenus to any depth. An item sends its action to its target
// (through the runtime, signature void(RTObject* sender)) when performed.
//
// Ownership: a menu owns its items, an item owns its submenu; the supermenu, the menu of an
// item and the target are not owned.
//
// Threads: main thread only.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/NSObject.h"

class NSMenu;
class NSMenuItem;
using NSMenuRef = std::shared_ptr<NSMenu>;
using NSMenuItemRef = std::shared_ptr<NSMenuItem>;

// The signature of every action message: void(RTObject* sender).
using NSActionSignature = void(RTObject* sender);
// Sends `action` to `target` with `sender`; false (and a log line) when the target does not
// answer it. A missing target or action sends nothing and answers false.
bool NSSendAction(SEL action, RTObject* target, RTObject* sender);

class NSMenuItem : public NSObject {
 public:
  NSMenuItem();
  static RTClass* runtimeClass();
  static NSMenuItemRef separatorItem();
  const KVPropertyTable& keyValueProperties() const override;
  std::vector<std::string> exposedBindings() const override;

  const std::string& title() const { return title_; }
  void setTitle(std::string title);
  const std::string& toolTip() const { return toolTip_; }
  void setToolTip(std::string toolTip);
  const std::string& keyEquivalent() const { return keyEquivalent_; }
  void setKeyEquivalent(std::string key) { keyEquivalent_ = std::move(key); }
  std::int64_t tag() const { return tag_; }
  void setTag(std::int64_t tag) { tag_ = tag; }
  std::int64_t state() const { return state_; }
  void setState(std::int64_t state);
  bool isEnabled() const { return enabled_; }
  void setEnabled(bool enabled);
  bool isHidden() const { return hidden_; }
  void setHidden(bool hidden);
  bool isSeparatorItem() const { return separator_; }
  const KVValue& representedObject() const { return represented_; }
  void setRepresentedObject(KVValue value) { represented_ = std::move(value); }

  const NSMenuRef& submenu() const { return submenu_; }
  void setSubmenu(NSMenuRef submenu);
  bool hasSubmenu() const { return submenu_ != nullptr; }
  NSMenu* menu() const { return menu_; }
  void setMenu(NSMenu* menu) { menu_ = menu; }

  SEL action() const { return action_; }
  void setAction(SEL action) { action_ = action; }
  RTObject* target() const { return target_; }
  void setTarget(RTObject* target) { target_ = target; }
  // What a click does: tell the menu (a pop-up button selects the item), then send the action.
  void performAction();

 private:
  std::string title_, toolTip_, keyEquivalent_;
  std::int64_t tag_ = 0, state_ = 0;
  bool enabled_ = true, hidden_ = false, separator_ = false;
  KVValue represented_;
  NSMenuRef submenu_;
  NSMenu* menu_ = nullptr;    // not owned
  SEL action_ = nullptr;
  RTObject* target_ = nullptr;  // not owned
};

class NSMenu : public NSObject {
 public:
  NSMenu();
  explicit NSMenu(std::string title);
  static RTClass* runtimeClass();
  const KVPropertyTable& keyValueProperties() const override;

  const std::string& title() const { return title_; }
  void setTitle(std::string title);
  const std::vector<NSMenuItemRef>& itemArray() const { return items_; }
  std::int64_t numberOfItems() const { return static_cast<std::int64_t>(items_.size()); }
  NSMenuItem* itemAtIndex(std::int64_t index) const;
  NSMenuItem* itemWithTitle(const std::string& title) const;
  std::int64_t indexOfItem(const NSMenuItem* item) const;  // -1 when absent
  void addItem(NSMenuItemRef item);
  void insertItem(NSMenuItemRef item, std::int64_t index);
  NSMenuItem* addItemWithTitle(std::string title, SEL action, std::string keyEquivalent);
  void removeItemAtIndex(std::int64_t index);
  void removeAllItems();
  NSMenuItem* supermenuItem() const { return supermenuItem_; }
  void setSupermenuItem(NSMenuItem* item) { supermenuItem_ = item; }

  // Told when one of the menu's items is performed (the pop-up button that owns the menu).
  std::function<void(NSMenuItem&)> onItemPerformed;

 private:
  std::string title_;
  std::vector<NSMenuItemRef> items_;
  NSMenuItem* supermenuItem_ = nullptr;  // not owned
};
