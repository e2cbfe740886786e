#pragma once
// Windows and toolbars.
//
// A window has a title, a frame on a screen (lower-left origin, a 1440 × 900 stand-in screen
// unless the realiser says otherwise), a content view it owns, a level, visible/key state,
// a toolbar, a field editor, and sheets (a window shown attached to it until ended).
//
// Realising: a process may install one NSWindowRealizer (GTK does). The realiser is told when
// a window is ordered front, ordered out, closed, and when a sheet begins or ends; the window
// itself announces "title", "frame", "level", "visible", "key", "toolbar" and "contentView"
// through key-value observing and its peer (NSWindowPeer). A user close comes back through
// `performClose`, a sheet's end through `endSheet`. Without a realiser windows are model only.
//
// Threads: main thread only.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "appkit/NSMenu.h"
#include "appkit/NSView.h"
#include "foundation/RunLoop.h"

class NSToolbar;
class NSToolbarItem;
class NSWindow;
using NSWindowRef = std::shared_ptr<NSWindow>;
using NSToolbarRef = std::shared_ptr<NSToolbar>;
using NSToolbarItemRef = std::shared_ptr<NSToolbarItem>;

// Window levels (the values the platform's window level keys give).
enum NSWindowLevel : std::int64_t {
  NSNormalWindowLevel = 0, NSFloatingWindowLevel = 3, NSModalPanelWindowLevel = 8,
  NSPopUpMenuWindowLevel = 101,
};
// The level of a window level key (kCGModalPanelWindowLevelKey 10, kCGPopUpMenuWindowLevelKey 11, ...).
std::int64_t CGWindowLevelForKey(std::int32_t key);

enum NSModalResponse : std::int64_t { NSModalResponseCancel = 0, NSModalResponseOK = 1 };

class NSWindowPeer {
 public:
  virtual ~NSWindowPeer() = default;
  virtual void windowDidChange(NSWindow& window, const std::string& key) = 0;
};

class NSWindowRealizer {
 public:
  virtual ~NSWindowRealizer() = default;
  virtual void windowWillOrderFront(NSWindow& window) = 0;
  virtual void windowDidOrderOut(NSWindow& window) = 0;
  virtual void windowWillClose(NSWindow& window) = 0;
  virtual void sheetDidBegin(NSWindow& parent, NSWindow& sheet) = 0;
  virtual void sheetDidEnd(NSWindow& parent, NSWindow& sheet) = 0;
  // The model's window is going away (closed or not): nothing on the screen may keep it.
  virtual void windowWillBeDestroyed(NSWindow& window) = 0;
};
void setWindowRealizer(std::shared_ptr<NSWindowRealizer> realizer);  // nullptr: none
NSWindowRealizer* windowRealizer();

class NSWindow : public NSResponder {
 public:
  NSWindow();
  ~NSWindow() override;
  static RTClass* runtimeClass();
  const KVPropertyTable& keyValueProperties() const override;
  std::vector<std::string> exposedBindings() const override;

  // Every window not yet closed, in the order made (tests find dialogs by title here).
  static std::vector<NSWindow*> windows();
  static NSRect screenFrame();
  static void setScreenFrame(NSRect frame);

  const std::string& title() const { return title_; }
  void setTitle(std::string title);
  NSRect frame() const { return frame_; }
  void setFrame(NSRect frame);
  const NSViewRef& contentView() const { return contentView_; }
  void setContentView(NSViewRef view);
  std::int64_t level() const { return level_; }
  void setLevel(std::int64_t level);
  const std::string& identifier() const { return identifier_; }
  void setIdentifier(std::string identifier) { identifier_ = std::move(identifier); }

  // Puts the window in the middle of the screen, a little above centre, as the platform does.
  void center();
  bool isVisible() const { return visible_; }
  bool isKeyWindow() const { return key_; }
  void makeKeyAndOrderFront(RTObject* sender);
  void orderFront(RTObject* sender);
  void orderOut(RTObject* sender);
  // Hides the window for good: observers and the realiser are told; it leaves `windows()`.
  void close();
  bool isClosed() const { return closed_; }
  // The user asked to close (title bar button): closes unless `shouldClose` says no.
  void performClose(RTObject* sender);
  std::function<bool(NSWindow&)> shouldClose;

  // ---- Sheets ----
  void beginSheet(NSWindowRef sheet, std::function<void(std::int64_t returnCode)> completion);
  void endSheet(NSWindow* sheet, std::int64_t returnCode = NSModalResponseOK);
  NSWindow* attachedSheet() const { return sheet_.get(); }
  NSWindow* sheetParent() const { return sheetParent_; }

  // ---- Toolbar ----
  const NSToolbarRef& toolbar() const { return toolbar_; }
  void setToolbar(NSToolbarRef toolbar);

  // ---- Responders and the field editor ----
  NSResponder* firstResponder() const { return firstResponder_; }
  bool makeFirstResponder(NSResponder* responder);
  // The window's field editor; made on the first request when `create` is true.
  NSText* fieldEditor(bool create, NSObject* forObject);

  NSWindowPeer* peer() const { return peer_.get(); }
  void setPeer(std::shared_ptr<NSWindowPeer> peer) { peer_ = std::move(peer); }

 protected:
  void keyValueDidChange(const std::string& key) override;

 private:
  std::string title_, identifier_;
  NSRect frame_ = NSMakeRect(0, 0, 480, 360);
  NSViewRef contentView_;
  std::int64_t level_ = NSNormalWindowLevel;
  bool visible_ = false, key_ = false, closed_ = false;
  NSWindowRef sheet_;
  std::function<void(std::int64_t)> sheetCompletion_;
  std::unique_ptr<NSModalSession> sheetSession_;  // while a sheet is on the screen
  NSWindow* sheetParent_ = nullptr;  // not owned
  NSToolbarRef toolbar_;
  NSResponder* firstResponder_ = nullptr;  // not owned
  std::shared_ptr<NSText> fieldEditor_;
  std::shared_ptr<NSWindowPeer> peer_;
};

class NSToolbarItem : public NSObject {
 public:
  NSToolbarItem();
  explicit NSToolbarItem(std::string itemIdentifier);
  static RTClass* runtimeClass();
  const KVPropertyTable& keyValueProperties() const override;

  const std::string& itemIdentifier() const { return identifier_; }
  void setItemIdentifier(std::string identifier) { identifier_ = std::move(identifier); }
  const std::string& label() const { return label_; }
  void setLabel(std::string label);
  const std::string& paletteLabel() const { return paletteLabel_; }
  void setPaletteLabel(std::string label);
  const std::string& toolTip() const { return toolTip_; }
  void setToolTip(std::string toolTip);
  const NSImageRef& image() const { return image_; }
  void setImage(NSImageRef image);
  std::int64_t tag() const { return tag_; }
  void setTag(std::int64_t tag) { tag_ = tag; }
  bool isEnabled() const { return enabled_; }
  void setEnabled(bool enabled);
  SEL action() const { return action_; }
  void setAction(SEL action) { action_ = action; }
  RTObject* target() const { return target_; }
  void setTarget(RTObject* target) { target_ = target; }
  // A click on the item.
  bool performAction() { return NSSendAction(action_, target_, this); }

 private:
  std::string identifier_, label_, paletteLabel_, toolTip_;
  NSImageRef image_;
  std::int64_t tag_ = 0;
  bool enabled_ = true;
  SEL action_ = nullptr;
  RTObject* target_ = nullptr;  // not owned
};

class NSToolbar : public NSObject {
 public:
  NSToolbar();
  explicit NSToolbar(std::string identifier);
  static RTClass* runtimeClass();
  const KVPropertyTable& keyValueProperties() const override;

  const std::string& identifier() const { return identifier_; }
  void setIdentifier(std::string identifier) { identifier_ = std::move(identifier); }
  const std::vector<NSToolbarItemRef>& items() const { return items_; }
  // Makes the item through `itemForIdentifier` (the platform's toolbar delegate; without one,
  // a plain item with that identifier and label) and inserts it at `index` (clamped).
  void insertItemWithItemIdentifier(const std::string& identifier, std::int64_t index);
  void insertItem(NSToolbarItemRef item, std::int64_t index);
  void removeItemAtIndex(std::int64_t index);
  const std::string& selectedItemIdentifier() const { return selected_; }
  void setSelectedItemIdentifier(std::string identifier);
  bool isVisible() const { return visible_; }
  void setVisible(bool visible);

  std::function<NSToolbarItemRef(NSToolbar&, const std::string& identifier)> itemForIdentifier;

 private:
  std::string identifier_, selected_;
  std::vector<NSToolbarItemRef> items_;
  bool visible_ = true;
};
