#pragma once
// Responders and views: the display-free model of what a window shows. A view has a frame in
// its superview's (flipped: y grows downward) coordinates, ordered subviews it owns, a tool
// tip, hidden and window state. Boxes, tab views and the field editor are views too.
//
// Realising: a view may carry a peer (NSViewPeer), the object that shows it somewhere (GTK).
// The peer is told after every announced change of one of the view's keys ("frame",
// "hidden", "toolTip", "subviews", "title", "state", "objectValue", "enabled", ...), and it
// changes the model back through the ordinary setters or the user-action calls of the
// controls (NSControl::takeValueFromUser, NSButton::performClick), so bindings and actions run
// as they do for the user. A peer is also an ordinary key-value observer if it prefers.
//
// Ownership: a view owns its subviews (shared_ptr); the superview, the window and the next
// responder are weak links.
//
// Threads: main thread only.
#include <memory>
#include <string>
#include <vector>

#include "appkit/NSGeometry.h"
#include "foundation/NSObject.h"

class NSView;
class NSWindow;
using NSViewRef = std::shared_ptr<NSView>;

class NSResponder : public NSObject {
 public:
  NSResponder();
  static RTClass* runtimeClass();
  NSResponder* nextResponder() const { return nextResponder_; }
  void setNextResponder(NSResponder* responder) { nextResponder_ = responder; }
  virtual bool acceptsFirstResponder() const { return false; }

 private:
  NSResponder* nextResponder_ = nullptr;  // not owned
};

// Told about changes of a realised view; see the header comment.
class NSViewPeer {
 public:
  virtual ~NSViewPeer() = default;
  virtual void viewDidChange(NSView& view, const std::string& key) = 0;
};

class NSView : public NSResponder {
 public:
  NSView();
  explicit NSView(NSRect frame);
  ~NSView() override;
  static RTClass* runtimeClass();
  const KVPropertyTable& keyValueProperties() const override;
  std::vector<std::string> exposedBindings() const override;

  NSRect frame() const { return frame_; }
  void setFrame(NSRect frame);
  NSRect bounds() const { return {{0, 0}, frame_.size}; }
  bool isFlipped() const { return true; }

  const std::vector<NSViewRef>& subviews() const { return subviews_; }
  void addSubview(NSViewRef view);
  void removeFromSuperview();
  NSView* superview() const { return superview_; }
  NSWindow* window() const;
  // Set by the window on its content view; subviews find it through their superviews.
  void setWindow(NSWindow* window) { window_ = window; }

  const std::string& toolTip() const { return toolTip_; }
  void setToolTip(std::string toolTip);
  bool isHidden() const { return hidden_; }
  void setHidden(bool hidden);
  const std::string& identifier() const { return identifier_; }
  void setIdentifier(std::string identifier) { identifier_ = std::move(identifier); }
  std::int64_t tag() const { return tag_; }
  void setTag(std::int64_t tag) { tag_ = tag; }

  // The first view of the tree (this one included) with that identifier, or nullptr.
  NSView* viewWithIdentifier(const std::string& identifier);

  NSViewPeer* peer() const { return peer_.get(); }
  void setPeer(std::shared_ptr<NSViewPeer> peer) { peer_ = std::move(peer); }

 protected:
  void keyValueDidChange(const std::string& key) override;

 private:
  NSRect frame_{};
  std::vector<NSViewRef> subviews_;
  NSView* superview_ = nullptr;
  NSWindow* window_ = nullptr;
  std::string toolTip_;
  std::string identifier_;
  std::int64_t tag_ = 0;
  bool hidden_ = false;
  std::shared_ptr<NSViewPeer> peer_;
};

// A titled box around a content view.
class NSBox : public NSView {
 public:
  NSBox();
  static RTClass* runtimeClass();
  const KVPropertyTable& keyValueProperties() const override;
  const std::string& title() const { return title_; }
  void setTitle(std::string title);
  NSView* contentView() const;  // its first subview
 private:
  std::string title_;
};

class NSTabView;

class NSTabViewItem : public NSObject {
 public:
  NSTabViewItem();
  static RTClass* runtimeClass();
  const KVPropertyTable& keyValueProperties() const override;
  const std::string& identifier() const { return identifier_; }
  void setIdentifier(std::string identifier) { identifier_ = std::move(identifier); }
  const std::string& label() const { return label_; }
  void setLabel(std::string label);
  const std::string& toolTip() const { return toolTip_; }
  void setToolTip(std::string toolTip);
  const NSViewRef& view() const { return view_; }
  void setView(NSViewRef view);
  NSTabView* tabView() const { return tabView_; }
  void setTabView(NSTabView* tabView) { tabView_ = tabView; }

 private:
  std::string identifier_, label_, toolTip_;
  NSViewRef view_;
  NSTabView* tabView_ = nullptr;
};

class NSTabView : public NSView {
 public:
  NSTabView();
  static RTClass* runtimeClass();
  const KVPropertyTable& keyValueProperties() const override;
  const std::vector<std::shared_ptr<NSTabViewItem>>& tabViewItems() const { return items_; }
  void addTabViewItem(std::shared_ptr<NSTabViewItem> item);
  std::int64_t indexOfSelectedItem() const { return selected_; }
  void selectTabViewItemAtIndex(std::int64_t index);
  NSTabViewItem* selectedTabViewItem() const;

 private:
  std::vector<std::shared_ptr<NSTabViewItem>> items_;
  std::int64_t selected_ = -1;
};

// The field editor stand-in: one text object per window that a cell hands its text to while
// the user edits or selects it. It takes the frame, text and selection the cell gives it.
class NSText : public NSView {
 public:
  NSText();
  static RTClass* runtimeClass();
  const KVPropertyTable& keyValueProperties() const override;
  const std::string& string() const { return string_; }
  void setString(std::string text);
  struct Range {
    std::int64_t location = 0, length = 0;
    bool operator==(const Range&) const = default;
  };
  Range selectedRange() const { return selection_; }
  void setSelectedRange(Range range);
  bool isFieldEditor() const { return fieldEditor_; }
  void setFieldEditor(bool fieldEditor) { fieldEditor_ = fieldEditor; }
  NSObject* delegate() const { return delegate_; }
  void setDelegate(NSObject* delegate) { delegate_ = delegate; }
  // The view the editor is working in while editing, or nullptr.
  NSView* editedView() const { return editedView_; }
  void setEditedView(NSView* view) { editedView_ = view; }
  bool acceptsFirstResponder() const override { return true; }

 private:
  std::string string_;
  Range selection_;
  bool fieldEditor_ = true;
  NSObject* delegate_ = nullptr;  // not owned
  NSView* editedView_ = nullptr;  // not owned
};
