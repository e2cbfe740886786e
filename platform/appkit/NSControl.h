#pragma once
// Controls: views that show a value through a cell and send an action to a target.
//
// A control's value, title, state, enabled state and text keys are its cell's; changes made on
// either are announced on both. A user change arrives from the realiser (or a test) through
// `takeValueFromUser` / `performClick`: it sets the value, writes it back through the "value"
// binding, and sends the action, as a click or an edit does.
//
// Bindings exposed: every view "hidden", "toolTip"; every control "enabled", "value"; a text
// field or path control also "displayPatternValue1"...; a button "title"; a pop-up button
// "selectedIndex", "selectedTag", "selectedValue"; a segmented control "selectedIndex"; an
// image view "value" (its picture); a table view "content" (its rows), its columns "value".
// A display pattern ("NSDisplayPattern" option, e.g. "%{value1}@ (%{value2}@)") is filled with
// the current values of the pattern bindings.
//
// Threads: main thread only.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "appkit/NSCell.h"
#include "appkit/NSMenu.h"
#include "appkit/NSView.h"

class NSControl : public NSView {
 public:
  NSControl();
  static RTClass* runtimeClass();
  const KVPropertyTable& keyValueProperties() const override;
  std::vector<std::string> exposedBindings() const override;
  // Keys the control does not hold itself are its cell's ("title", "state", "placeholderString"...).
  bool hasKey(const std::string& key) const override;
  KVValue valueForKey(const std::string& key) const override;
  bool setValueForKey(const KVValue& value, const std::string& key) override;
  std::optional<KVKind> writableKeyKind(const std::string& key) const override;

  const NSCellRef& cell() const { return cell_; }
  // Replaces the cell (an interface file may name a subclass); the cell takes the control as
  // its control view.
  void setCell(NSCellRef cell);
  // The runtime class of the cell a new control of this kind makes.
  virtual RTClass* cellClass() const;

  const KVValue& objectValue() const { return cell_->objectValue(); }
  void setObjectValue(const KVValue& value);
  std::string stringValue() const { return cell_->stringValue(); }
  void setStringValue(std::string text) { cell_->setStringValue(std::move(text)); }
  std::int64_t integerValue() const { return objectValue().integerValue(); }
  bool isEnabled() const { return cell_->isEnabled(); }
  void setEnabled(bool enabled) { cell_->setEnabled(enabled); }
  NSTextAlignment alignment() const { return cell_->alignment(); }
  void setAlignment(NSTextAlignment alignment) { cell_->setAlignment(alignment); }
  const NSFont& font() const { return cell_->font(); }
  void setFont(NSFont font) { cell_->setFont(std::move(font)); }

  SEL action() const { return action_; }
  void setAction(SEL action) { action_ = action; }
  RTObject* target() const { return target_; }
  void setTarget(RTObject* target) { target_ = target; }
  // Sends the action to the target with this control as sender.
  bool sendAction() { return NSSendAction(action_, target_, this); }

  // The user changed the value (typed, clicked, chose): set it, write it back through the
  // "value" binding, send the action.
  virtual void takeValueFromUser(KVValue value);

 protected:
  void bindingValueDidChange(const std::string& binding, const KVValue& value) override;
  // What a user change writes back through the "value" binding.
  virtual KVValue valueForValueBinding() const { return objectValue(); }

 private:
  NSCellRef cell_;
  SEL action_ = nullptr;
  RTObject* target_ = nullptr;  // not owned
};
using NSControlRef = std::shared_ptr<NSControl>;

class NSButton : public NSControl {
 public:
  NSButton();
  static RTClass* runtimeClass();
  RTClass* cellClass() const override;
  const KVPropertyTable& keyValueProperties() const override;
  std::vector<std::string> exposedBindings() const override;
  NSButtonCell* buttonCell() const;

  std::string title() const { return cell()->title(); }
  void setTitle(std::string title) { cell()->setTitle(std::move(title)); }
  std::string alternateTitle() const;
  void setAlternateTitle(std::string title);
  std::int64_t state() const { return cell()->state(); }
  void setState(std::int64_t state) { cell()->setState(state); }
  void setButtonType(NSButtonType type);
  NSCellImagePosition imagePosition() const;
  void setImagePosition(NSCellImagePosition position);
  const NSImageRef& image() const { return cell()->image(); }
  void setImage(NSImageRef image) { cell()->setImage(std::move(image)); }

  // A click: a check box toggles its state (written back through "value"); then the action.
  void performClick();

 protected:
  void bindingValueDidChange(const std::string& binding, const KVValue& value) override;
  KVValue valueForValueBinding() const override { return KVValue(state() == NSOnState); }
};

class NSTextField : public NSControl {
 public:
  NSTextField();
  static RTClass* runtimeClass();
  RTClass* cellClass() const override;
  const KVPropertyTable& keyValueProperties() const override;
  std::vector<std::string> exposedBindings() const override;
  std::string placeholderString() const;
  void setPlaceholderString(std::string placeholder);
  bool isEditable() const { return cell()->isEditable(); }
  void setEditable(bool editable) { cell()->setEditable(editable); }

 protected:
  void bindingValueDidChange(const std::string& binding, const KVValue& value) override;
};

// A text field whose text is shown as dots (passwords).
class NSSecureTextField : public NSTextField {
 public:
  NSSecureTextField();
  static RTClass* runtimeClass();
};

class NSTokenField : public NSTextField {
 public:
  NSTokenField();
  static RTClass* runtimeClass();
  RTClass* cellClass() const override;
};

// Shows a file path; bindings as a text field.
class NSPathControl : public NSControl {
 public:
  NSPathControl();
  static RTClass* runtimeClass();
  std::vector<std::string> exposedBindings() const override;

 protected:
  void bindingValueDidChange(const std::string& binding, const KVValue& value) override;
};

class NSImageView : public NSControl {
 public:
  NSImageView();
  static RTClass* runtimeClass();
  const KVPropertyTable& keyValueProperties() const override;
  NSImageRef image() const;
  void setImage(NSImageRef image);
  bool isEditable() const { return cell()->isEditable(); }
  void setEditable(bool editable) { cell()->setEditable(editable); }
};

class NSPopUpButton : public NSButton {
 public:
  NSPopUpButton();
  ~NSPopUpButton() override;
  static RTClass* runtimeClass();
  const KVPropertyTable& keyValueProperties() const override;
  std::vector<std::string> exposedBindings() const override;

  const NSMenuRef& menu() const { return menu_; }
  void setMenu(NSMenuRef menu);
  const std::vector<NSMenuItemRef>& itemArray() const { return menu_->itemArray(); }
  std::int64_t numberOfItems() const { return menu_->numberOfItems(); }
  void addItemWithTitle(std::string title);
  void removeAllItems();
  std::int64_t indexOfSelectedItem() const { return selected_; }
  NSMenuItem* selectedItem() const { return menu_->itemAtIndex(selected_); }
  std::string titleOfSelectedItem() const;
  void selectItemAtIndex(std::int64_t index);
  // The user chose an item: select it, write back "selectedIndex"/"selectedTag"/"selectedValue",
  // send the item's action and the button's.
  void chooseItemAtIndex(std::int64_t index);

 protected:
  void bindingValueDidChange(const std::string& binding, const KVValue& value) override;

 private:
  NSMenuRef menu_;
  std::int64_t selected_ = -1;
};

// A grid of cells (radio groups), each with an optional tool tip.
class NSMatrix : public NSControl {
 public:
  NSMatrix();
  static RTClass* runtimeClass();
  const KVPropertyTable& keyValueProperties() const override;
  const std::vector<NSCellRef>& cells() const { return cells_; }
  std::int64_t numberOfRows() const { return rows_; }
  std::int64_t numberOfColumns() const { return columns_; }
  // Appends a cell; the grid grows by rows of `columns` (at least 1).
  void addCell(NSCellRef cell, std::int64_t columns = 1);
  NSCell* cellAtRow(std::int64_t row, std::int64_t column) const;
  std::string toolTipForCell(const NSCell* cell) const;
  void setToolTip(std::string toolTip, const NSCell* cell);
  std::int64_t selectedIndex() const { return selected_; }
  NSCell* selectedCell() const;
  void selectCellAtIndex(std::int64_t index);  // radio: the chosen cell on, the others off
  // The user chose a cell: select it, then send the action.
  void chooseCellAtIndex(std::int64_t index);

 private:
  std::vector<NSCellRef> cells_;
  std::map<const NSCell*, std::string> toolTips_;
  std::int64_t rows_ = 0, columns_ = 0, selected_ = -1;
};

class NSSegmentedControl : public NSControl {
 public:
  NSSegmentedControl();
  static RTClass* runtimeClass();
  RTClass* cellClass() const override;
  const KVPropertyTable& keyValueProperties() const override;
  std::vector<std::string> exposedBindings() const override;
  NSSegmentedCell* segmentedCell() const;

  std::int64_t segmentCount() const { return segmentedCell()->segmentCount(); }
  void setSegmentCount(std::int64_t count);
  std::string labelForSegment(std::int64_t segment) const;
  void setLabel(std::string label, std::int64_t segment);
  NSImageRef imageForSegment(std::int64_t segment) const;
  void setImage(NSImageRef image, std::int64_t segment);
  NSMenuRef menuForSegment(std::int64_t segment) const;
  void setMenu(NSMenuRef menu, std::int64_t segment);
  double widthForSegment(std::int64_t segment) const;
  void setWidth(double width, std::int64_t segment);
  std::int64_t selectedSegment() const { return segmentedCell()->selectedSegment(); }
  void setSelectedSegment(std::int64_t segment);
  // The user chose a segment: select it, write back "selectedIndex", send the action.
  void chooseSegment(std::int64_t segment);

 protected:
  void bindingValueDidChange(const std::string& binding, const KVValue& value) override;
};

class NSTableView;

class NSTableColumn : public NSObject {
 public:
  NSTableColumn();
  static RTClass* runtimeClass();
  const KVPropertyTable& keyValueProperties() const override;
  std::vector<std::string> exposedBindings() const override;

  const std::string& identifier() const { return identifier_; }
  void setIdentifier(std::string identifier) { identifier_ = std::move(identifier); }
  const NSCellRef& headerCell() const { return headerCell_; }
  void setHeaderCell(NSCellRef cell) { headerCell_ = std::move(cell); }
  const NSCellRef& dataCell() const { return dataCell_; }
  void setDataCell(NSCellRef cell) { dataCell_ = std::move(cell); }
  std::string title() const { return headerCell_->stringValue(); }
  void setTitle(std::string title) { headerCell_->setStringValue(std::move(title)); }
  const std::string& headerToolTip() const { return headerToolTip_; }
  void setHeaderToolTip(std::string toolTip);
  double width() const { return width_; }
  void setWidth(double width);
  // The list the "value" binding gave (row r shows element r); empty when unbound.
  const KVArray& boundValues() const { return boundValues_; }
  bool isEditable() const { return editable_; }
  void setEditable(bool editable) { editable_ = editable; }
  NSTableView* tableView() const { return tableView_; }
  void setTableView(NSTableView* tableView) { tableView_ = tableView; }

 protected:
  void bindingValueDidChange(const std::string& binding, const KVValue& value) override;

 private:
  std::string identifier_, headerToolTip_;
  NSCellRef headerCell_, dataCell_;
  KVArray boundValues_;
  double width_ = 100;
  bool editable_ = false;
  NSTableView* tableView_ = nullptr;  // not owned
};
using NSTableColumnRef = std::shared_ptr<NSTableColumn>;

// A table: columns, and rows from a data source, a "content" binding or the columns' "value"
// bindings (each bound to a list; row r shows element r).
class NSTableView : public NSControl {
 public:
  NSTableView();
  static RTClass* runtimeClass();
  const KVPropertyTable& keyValueProperties() const override;
  std::vector<std::string> exposedBindings() const override;

  const std::vector<NSTableColumnRef>& tableColumns() const { return columns_; }
  void addTableColumn(NSTableColumnRef column);
  NSTableColumn* tableColumnWithIdentifier(const std::string& identifier) const;
  std::int64_t numberOfColumns() const { return static_cast<std::int64_t>(columns_.size()); }

  // Rows when nothing is bound: functions the owner supplies (the platform's data source).
  struct DataSource {
    std::function<std::int64_t()> numberOfRows;
    std::function<KVValue(NSTableColumn& column, std::int64_t row)> objectValue;
  };
  void setDataSource(DataSource source);

  std::int64_t numberOfRows() const;
  // The value shown in a column's row: its bound list's element, or the data source's answer.
  KVValue objectValueFor(std::int64_t column, std::int64_t row) const;
  // The column's data cell holding the value of that row (shared per column, as the platform's).
  NSCell* preparedCellAtColumn(std::int64_t column, std::int64_t row);
  // Reads the rows again and tells observers and the peer ("rows").
  void reloadData();
  std::uint64_t reloadCount() const { return reloadCount_; }

  std::int64_t selectedRow() const { return selectedRow_; }
  void selectRow(std::int64_t row);
  std::int64_t clickedRow() const { return clickedRow_; }
  std::int64_t clickedColumn() const { return clickedColumn_; }
  // A click on a row (from the realiser): clicked row and column, selection, the action.
  void clickRow(std::int64_t row, std::int64_t column = 0);
  double rowHeight() const { return rowHeight_; }
  void setRowHeight(double height);

 protected:
  void bindingValueDidChange(const std::string& binding, const KVValue& value) override;

 private:
  std::vector<NSTableColumnRef> columns_;
  DataSource dataSource_;
  KVArray content_;
  std::int64_t selectedRow_ = -1, clickedRow_ = -1, clickedColumn_ = -1;
  double rowHeight_ = 17;
  std::uint64_t reloadCount_ = 0;
};
