/*
 * Implements the controls, which keep their value in a cell and forward key-value access to it.
 * Model changes arrive through `bindingValueDidChange` and are applied without reporting back.
 * User actions (`takeValueFromUser`, `performClick`, menu picks, `choose…`, `clickRow`) first
 * change the value or selection, then push it to the bound model with `pushBindingValue`, then
 * `sendAction`. Pop-up buttons, matrices and segmented controls keep a selected index where -1
 * means none. A table view takes its rows from its content binding, else from a column's value
 * binding, else from its data source.
 */
#include "appkit/NSControl.h"

#include <algorithm>
#include <cmath>

#include "appkit/NSImage.h"

// Each line pairs a class with its parent class; every constructor below then sets `isa` from
// `runtimeClass()` so the object reports its most derived class.
NS_DEFINE_RUNTIME_CLASS(NSControl, NSView)
NS_DEFINE_RUNTIME_CLASS(NSButton, NSControl)
NS_DEFINE_RUNTIME_CLASS(NSTextField, NSControl)
NS_DEFINE_RUNTIME_CLASS(NSTokenField, NSTextField)
NS_DEFINE_RUNTIME_CLASS(NSSecureTextField, NSTextField)
NS_DEFINE_RUNTIME_CLASS(NSPathControl, NSControl)
NS_DEFINE_RUNTIME_CLASS(NSImageView, NSControl)
NS_DEFINE_RUNTIME_CLASS(NSPopUpButton, NSButton)
NS_DEFINE_RUNTIME_CLASS(NSMatrix, NSControl)
NS_DEFINE_RUNTIME_CLASS(NSSegmentedControl, NSControl)
NS_DEFINE_RUNTIME_CLASS(NSTableColumn, NSObject)
NS_DEFINE_RUNTIME_CLASS(NSTableView, NSControl)

namespace {

// The bindings "displayPatternValue1" through "displayPatternValue6" are both exposed and
// substituted; tokens numbered above 6 stay in the text as written.
constexpr int kDisplayPatternBindings = 6;

bool isDisplayPatternBinding(const std::string& binding) {
  // `rfind(prefix, 0) == 0` is a prefix test, so every numbered pattern binding matches without
  // listing the names.
  return binding.rfind("displayPatternValue", 0) == 0;
}

std::vector<std::string> withDisplayPatterns(std::vector<std::string> bindings) {
  // Appends the numbered names after the inherited bindings, 1 first.
  for (int i = 1; i <= kDisplayPatternBindings; ++i) bindings.push_back("displayPatternValue" + std::to_string(i));
  return bindings;
}

// The pattern of "displayPatternValue1" filled with the values of the pattern bindings:
// "%{value1}@" takes displayPatternValue1's value, and so on. Without a pattern, the first value.
std::string displayPatternText(const NSObject& control) {
  // Only binding 1's options are read for the pattern; options given on the other numbered
  // bindings are ignored.
  auto first = control.infoForBinding(NSDisplayPatternValue1Binding);
  // Default pattern: with no pattern option, the result is just value 1 as text.
  std::string pattern = "%{value1}@";
  if (first) {
    auto p = first->options.find(NSDisplayPatternBindingOption);
    // A nil option keeps the default rather than producing an empty pattern.
    if (p != first->options.end() && !p->second.isNil()) pattern = p->second.stringValue();
  }
  for (int i = 1; i <= kDisplayPatternBindings; ++i) {
    const std::string token = "%{value" + std::to_string(i) + "}@";
    auto value = control.boundValue("displayPatternValue" + std::to_string(i));
    // An unbound or empty slot substitutes an empty string, so its token disappears from the text.
    const std::string text = value ? value->stringValue() : "";
    // The search resumes after the inserted text, so a value that itself contains the token is not
    // expanded again. Example: pattern "%{value1}@ of %{value2}@" with values 3 and 10 gives "3 of
    // 10".
    for (std::size_t at = pattern.find(token); at != std::string::npos; at = pattern.find(token, at + text.size())) {
      pattern.replace(at, token.size(), text);
    }
  }
  return pattern;
}

}  // namespace

// ---- NSControl ------------------------------------------------------------------------------

NSControl::NSControl() {
  // The base control starts with a plain action cell; subclasses replace it through `setCell`.
  isa = runtimeClass();
  // `cell_` is still null here, so `setCell` has no old value or enabled flag to copy.
  setCell(std::make_shared<NSActionCell>());
}

RTClass* NSControl::cellClass() const { return NSActionCell::runtimeClass(); }

const KVPropertyTable& NSControl::keyValueProperties() const {
  // Built once and chained to the view's table. The "integerValue" setter converts the incoming
  // value to an integer before storing it in the cell, so "12" written here is stored as the
  // number 12.
  static const KVPropertyTable table(
      &NSView::keyValueProperties(),
      {{"integerValue", KVReadWrite<NSControl>(KVKind::Integer, [](const NSControl& c) { return c.integerValue(); },
                                               [](NSControl& c, const KVValue& x) { c.setObjectValue(KVValue(x.integerValue())); })},
       {"cell", KVReadOnly<NSControl>(KVKind::Object, [](const NSControl& c) { return c.cell(); })}});
  return table;
}

// A control answers for its own keys and for every key its cell has.
bool NSControl::hasKey(const std::string& key) const { return NSView::hasKey(key) || cell_->hasKey(key); }

KVValue NSControl::valueForKey(const std::string& key) const {
  // View keys win: a key is forwarded to the cell only when the view does not know it.
  if (!NSView::hasKey(key) && cell_->hasKey(key)) return cell_->valueForKey(key);
  return NSView::valueForKey(key);
}

bool NSControl::setValueForKey(const KVValue& value, const std::string& key) {
  // Writes follow the same precedence as reads, and the result is whatever the cell's own setter
  // reports.
  if (!NSView::hasKey(key) && cell_->hasKey(key)) return cell_->setValueForKey(value, key);
  return NSView::setValueForKey(value, key);
}

std::optional<KVKind> NSControl::writableKeyKind(const std::string& key) const {
  // Any key the view lacks is asked of the cell, so the cell decides whether such a key is
  // writable.
  if (!NSView::hasKey(key)) return cell_->writableKeyKind(key);
  return NSView::writableKeyKind(key);
}

std::vector<std::string> NSControl::exposedBindings() const {
  auto b = NSView::exposedBindings();
  // Every control offers enabled and value bindings on top of the view's.
  b.insert(b.end(), {NSEnabledBinding, NSValueBinding});
  return b;
}

void NSControl::setCell(NSCellRef cell) {
  // A null cell is ignored and the current cell stays in place.
  if (!cell) return;
  if (cell_) {
    // The new cell takes over what the interface file or the code set on the old one.
    cell->setObjectValue(cell_->objectValue());
    // Only the value and the enabled flag carry over; state, font, bezel and similar settings
    // start from the new cell's defaults.
    cell->setEnabled(cell_->isEnabled());
    // The old cell is detached so its later changes no longer announce on this control.
    cell_->setControlView(nullptr);
  }
  // The "cell" announcement brackets the swap, so observers see the old cell before and the new
  // one after.
  willChangeValueForKey("cell");
  cell_ = std::move(cell);
  // The new cell learns its control view only after it is stored, inside the announcement.
  cell_->setControlView(this);
  didChangeValueForKey("cell");
}

// The control keeps no copy of the value; the cell holds it.
void NSControl::setObjectValue(const KVValue& value) { cell_->setObjectValue(value); }

// Order matters: the value is stored first, so the model receives the new value and the action
// target reads it too.
void NSControl::takeValueFromUser(KVValue value) {
  setObjectValue(value);
  pushBindingValue(NSValueBinding, valueForValueBinding());
  sendAction();
}

// Model-driven changes only update the control; they do not push the value back or send the
// action, which avoids a feedback loop.
void NSControl::bindingValueDidChange(const std::string& binding, const KVValue& value) {
  if (binding == NSValueBinding) {
    setObjectValue(value);
  } else if (binding == NSEnabledBinding) {
    setEnabled(value.boolValue());
  } else {
    NSView::bindingValueDidChange(binding, value);
  }
}

// ---- NSButton -------------------------------------------------------------------------------

NSButton::NSButton() {
  isa = runtimeClass();
  // Replaces the action cell from the base constructor; value and enabled flag move to the button
  // cell.
  setCell(std::make_shared<NSButtonCell>());
}

RTClass* NSButton::cellClass() const { return NSButtonCell::runtimeClass(); }

// Null when a cell of another class was installed; the accessors below then return defaults or do
// nothing.
NSButtonCell* NSButton::buttonCell() const { return dynamic_cast<NSButtonCell*>(cell().get()); }

// Buttons add no keys; they share the control's table.
const KVPropertyTable& NSButton::keyValueProperties() const { return NSControl::keyValueProperties(); }

std::vector<std::string> NSButton::exposedBindings() const {
  auto b = NSControl::exposedBindings();
  // The image binding is named by a plain string, not a binding constant.
  b.insert(b.end(), {NSTitleBinding, "image"});
  return b;
}

std::string NSButton::alternateTitle() const { return buttonCell() ? buttonCell()->alternateTitle() : ""; }

void NSButton::setAlternateTitle(std::string title) {
  if (auto c = buttonCell()) c->setAlternateTitle(std::move(title));
}

void NSButton::setButtonType(NSButtonType type) {
  if (auto c = buttonCell()) c->setButtonType(type);
}

NSCellImagePosition NSButton::imagePosition() const { return buttonCell() ? buttonCell()->imagePosition() : NSNoImage; }

void NSButton::setImagePosition(NSCellImagePosition position) {
  if (auto c = buttonCell()) c->setImagePosition(position);
}

void NSButton::performClick() {
  // A disabled button ignores the click entirely, and no action is sent.
  if (!isEnabled()) return;
  auto c = buttonCell();
  // A switch toggles: on goes to off, and off or mixed goes to on.
  if (c && c->buttonType() == NSSwitchButton) {
    setState(state() == NSOnState ? NSOffState : NSOnState);
    pushBindingValue(NSValueBinding, valueForValueBinding());
  } else if (c && c->buttonType() == NSRadioButton) {
    // A radio button only ever turns itself on; clicking an on radio button leaves it on but still
    // pushes and sends.
    setState(NSOnState);
    pushBindingValue(NSValueBinding, valueForValueBinding());
  }
  // Push buttons skip the binding push and only send the action.
  sendAction();
}

void NSButton::bindingValueDidChange(const std::string& binding, const KVValue& value) {
  if (binding == NSValueBinding) {
    // The model value is read as true or false, so a binding can only set on or off, never mixed.
    setState(value.boolValue() ? NSOnState : NSOffState);
  } else if (binding == NSTitleBinding) {
    setTitle(value.stringValue());
  } else if (binding == "image") {
    // A value that is not a picture clears the image instead of leaving the old one.
    auto p = value.get<NSImageRef>();
    setImage(p ? *p : nullptr);
  } else {
    NSControl::bindingValueDidChange(binding, value);
  }
}

// ---- Text fields ----------------------------------------------------------------------------

NSTextField::NSTextField() {
  isa = runtimeClass();
  setCell(std::make_shared<NSTextFieldCell>());
  // Set after `setCell`, because the cell swap carries over only the value and enabled flag.
  cell()->setEditable(true);
  cell()->setBezeled(true);
}

RTClass* NSTextField::cellClass() const { return NSTextFieldCell::runtimeClass(); }

const KVPropertyTable& NSTextField::keyValueProperties() const { return NSControl::keyValueProperties(); }

// Text fields also accept the six display pattern bindings.
std::vector<std::string> NSTextField::exposedBindings() const { return withDisplayPatterns(NSControl::exposedBindings()); }

std::string NSTextField::placeholderString() const {
  auto c = dynamic_cast<NSTextFieldCell*>(cell().get());
  // Empty when the cell is not a text field cell.
  return c ? c->placeholderString() : "";
}

void NSTextField::setPlaceholderString(std::string placeholder) {
  if (auto c = dynamic_cast<NSTextFieldCell*>(cell().get())) c->setPlaceholderString(std::move(placeholder));
}

void NSTextField::bindingValueDidChange(const std::string& binding, const KVValue& value) {
  if (isDisplayPatternBinding(binding)) {
    // Any pattern binding change rebuilds the whole text from all bound values; the `value`
    // argument itself is not used.
    setStringValue(displayPatternText(*this));
  } else {
    NSControl::bindingValueDidChange(binding, value);
  }
}

// Keeps the editable, bezeled text field cell made by the text field constructor.
NSSecureTextField::NSSecureTextField() { isa = runtimeClass(); }

NSTokenField::NSTokenField() {
  isa = runtimeClass();
  // The base text field's bezel does not carry over to the token cell, so a token field starts
  // unbezeled; editability is set again below for the same reason.
  setCell(std::make_shared<NSTokenFieldCell>());
  cell()->setEditable(true);
}

RTClass* NSTokenField::cellClass() const { return NSTokenFieldCell::runtimeClass(); }

// Keeps the plain action cell from the base control.
NSPathControl::NSPathControl() { isa = runtimeClass(); }

std::vector<std::string> NSPathControl::exposedBindings() const { return withDisplayPatterns(NSControl::exposedBindings()); }

void NSPathControl::bindingValueDidChange(const std::string& binding, const KVValue& value) {
  if (isDisplayPatternBinding(binding)) {
    setStringValue(displayPatternText(*this));
  } else {
    NSControl::bindingValueDidChange(binding, value);
  }
}

// ---- NSImageView ----------------------------------------------------------------------------

NSImageView::NSImageView() {
  isa = runtimeClass();
  // Reuses the base control's action cell, switched to picture content.
  cell()->setType(NSImageCellType);
}

const KVPropertyTable& NSImageView::keyValueProperties() const { return NSControl::keyValueProperties(); }

NSImageRef NSImageView::image() const { return cell()->image(); }

void NSImageView::setImage(NSImageRef image) {
  // The picture is stored both as the cell's image and as its value, so `objectValue` and key
  // reads through the cell return it.
  cell()->setImage(image);
  cell()->setObjectValue(KVValue(std::move(image)));
}

// ---- NSPopUpButton --------------------------------------------------------------------------

NSPopUpButton::NSPopUpButton() {
  isa = runtimeClass();
  // Starts with an empty menu; `setMenu` then leaves the selection at -1.
  setMenu(std::make_shared<NSMenu>());
}

NSPopUpButton::~NSPopUpButton() {
  // The menu is shared and may outlive the button, so its callback, which captures `this`, is
  // cleared.
  if (menu_) menu_->onItemPerformed = nullptr;
}

const KVPropertyTable& NSPopUpButton::keyValueProperties() const {
  static const KVPropertyTable table(
      &NSControl::keyValueProperties(),
      {
          {"indexOfSelectedItem", KVReadWrite<NSPopUpButton>(KVKind::Integer, [](const NSPopUpButton& p) { return p.indexOfSelectedItem(); },
                                                             [](NSPopUpButton& p, const KVValue& x) { p.selectItemAtIndex(x.integerValue()); })},
          {"titleOfSelectedItem", KVReadOnly<NSPopUpButton>(KVKind::String, [](const NSPopUpButton& p) { return p.titleOfSelectedItem(); })},
          {"menu", KVReadOnly<NSPopUpButton>(KVKind::Object, [](const NSPopUpButton& p) { return p.menu(); })},
      });
  return table;
}

std::vector<std::string> NSPopUpButton::exposedBindings() const {
  auto b = NSControl::exposedBindings();
  b.insert(b.end(), {"selectedIndex", "selectedTag", "selectedValue"});
  return b;
}

void NSPopUpButton::setMenu(NSMenuRef menu) {
  if (!menu) return;
  // The previous menu's items stop driving this button.
  if (menu_) menu_->onItemPerformed = nullptr;
  // A performed item becomes the selection first, so the pushed index matches; then index, tag and
  // title go to their bindings and the action is sent.
  menu->onItemPerformed = [this](NSMenuItem& item) {
    selectItemAtIndex(menu_->indexOfItem(&item));
    pushBindingValue("selectedIndex", KVValue(indexOfSelectedItem()));
    pushBindingValue("selectedTag", KVValue(item.tag()));
    pushBindingValue("selectedValue", KVValue(item.title()));
    sendAction();
  };
  willChangeValueForKey("menu");
  menu_ = std::move(menu);
  didChangeValueForKey("menu");
  // Replacing the menu discards the old selection: the first item of a non-empty menu, else -1.
  selectItemAtIndex(menu_->numberOfItems() > 0 ? 0 : -1);
}

void NSPopUpButton::addItemWithTitle(std::string title) {
  menu_->addItemWithTitle(std::move(title), nullptr, "");
  // Only an empty selection moves to the new first item; an existing selection stays.
  if (selected_ < 0) selectItemAtIndex(0);
}

void NSPopUpButton::removeAllItems() {
  menu_->removeAllItems();
  // Emptying the menu also clears the selection.
  selectItemAtIndex(-1);
}

std::string NSPopUpButton::titleOfSelectedItem() const {
  NSMenuItem* item = selectedItem();
  return item ? item->title() : "";
}

void NSPopUpButton::selectItemAtIndex(std::int64_t index) {
  // -1 means no selection; any other index outside the items is ignored. With 3 items, 3 is
  // ignored and 2 is selected.
  if (index < -1 || index >= numberOfItems()) return;
  // Stored under the same key name the key table exposes, so observers of "indexOfSelectedItem"
  // see the change.
  setAndAnnounce("indexOfSelectedItem", selected_, index);
}

void NSPopUpButton::chooseItemAtIndex(std::int64_t index) {
  // When `itemAtIndex` gives no item, nothing happens.
  if (NSMenuItem* item = menu_->itemAtIndex(index)) item->performAction();
}

void NSPopUpButton::bindingValueDidChange(const std::string& binding, const KVValue& value) {
  if (binding == "selectedIndex") {
    selectItemAtIndex(value.integerValue());
  } else if (binding == "selectedTag") {
    // The first item with a matching tag is selected; with no match the selection is left as it
    // was.
    for (std::int64_t i = 0; i < numberOfItems(); ++i) {
      if (menu_->itemAtIndex(i)->tag() == value.integerValue()) return selectItemAtIndex(i);
    }
  } else if (binding == "selectedValue") {
    // When no item has that title, the selection is left as it was.
    if (NSMenuItem* item = menu_->itemWithTitle(value.stringValue())) selectItemAtIndex(menu_->indexOfItem(item));
  } else {
    // Falls through to the button's handling, so value, title and image bindings still work.
    NSButton::bindingValueDidChange(binding, value);
  }
}

// ---- NSMatrix -------------------------------------------------------------------------------

NSMatrix::NSMatrix() { isa = runtimeClass(); }

const KVPropertyTable& NSMatrix::keyValueProperties() const {
  static const KVPropertyTable table(
      &NSControl::keyValueProperties(),
      {{"selectedIndex", KVReadWrite<NSMatrix>(KVKind::Integer, [](const NSMatrix& m) { return m.selectedIndex(); },
                                               [](NSMatrix& m, const KVValue& x) { m.selectCellAtIndex(x.integerValue()); })}});
  return table;
}

void NSMatrix::addCell(NSCellRef cell, std::int64_t columns) {
  if (!cell) return;
  // The "cells" announcement brackets both the append and the new grid size.
  willChangeValueForKey("cells");
  cell->setControlView(this);
  cells_.push_back(std::move(cell));
  // The column count never shrinks and is at least 1, so a count of 0 or less is safe; existing
  // cells reflow into the wider grid.
  columns_ = std::max<std::int64_t>({columns_, columns, 1});
  // Ceiling division: 5 cells in 2 columns gives (5 + 1) / 2 = 3 rows.
  rows_ = (static_cast<std::int64_t>(cells_.size()) + columns_ - 1) / columns_;
  didChangeValueForKey("cells");
}

NSCell* NSMatrix::cellAtRow(std::int64_t row, std::int64_t column) const {
  // Rows are not checked against the row count; the index check below covers that. With 2 columns
  // and 5 cells, row 2 column 1 gives index 5 and so null.
  if (row < 0 || column < 0 || column >= columns_) return nullptr;
  std::int64_t index = row * columns_ + column;
  return index < static_cast<std::int64_t>(cells_.size()) ? cells_[static_cast<std::size_t>(index)].get() : nullptr;
}

std::string NSMatrix::toolTipForCell(const NSCell* cell) const {
  // Tool tips are keyed by cell address; a cell without one gets an empty string.
  auto it = toolTips_.find(cell);
  return it == toolTips_.end() ? "" : it->second;
}

void NSMatrix::setToolTip(std::string toolTip, const NSCell* cell) {
  willChangeValueForKey("cellToolTips");
  toolTips_[cell] = std::move(toolTip);
  didChangeValueForKey("cellToolTips");
}

NSCell* NSMatrix::selectedCell() const {
  // `selectCellAtIndex` keeps `selected_` between -1 and the last cell index.
  return selected_ < 0 ? nullptr : cells_[static_cast<std::size_t>(selected_)].get();
}

void NSMatrix::selectCellAtIndex(std::int64_t index) {
  if (index < -1 || index >= static_cast<std::int64_t>(cells_.size())) return;
  for (std::size_t i = 0; i < cells_.size(); ++i) {
    // Every cell's state is rewritten, so at most one cell is on, like a radio group; -1 turns
    // them all off.
    cells_[i]->setState(static_cast<std::int64_t>(i) == index ? NSOnState : NSOffState);
  }
  setAndAnnounce("selectedIndex", selected_, index);
}

void NSMatrix::chooseCellAtIndex(std::int64_t index) {
  // Unlike `selectCellAtIndex`, a user choice cannot clear the selection and is ignored while the
  // matrix is disabled.
  if (index < 0 || index >= static_cast<std::int64_t>(cells_.size()) || !isEnabled()) return;
  selectCellAtIndex(index);
  sendAction();
}

// ---- NSSegmentedControl ---------------------------------------------------------------------

NSSegmentedControl::NSSegmentedControl() {
  isa = runtimeClass();
  // The segmented cell replaces the action cell.
  setCell(std::make_shared<NSSegmentedCell>());
}

RTClass* NSSegmentedControl::cellClass() const { return NSSegmentedCell::runtimeClass(); }

// Relies on the cell installed in the constructor being an NSSegmentedCell.
NSSegmentedCell* NSSegmentedControl::segmentedCell() const { return static_cast<NSSegmentedCell*>(cell().get()); }

const KVPropertyTable& NSSegmentedControl::keyValueProperties() const {
  static const KVPropertyTable table(
      &NSControl::keyValueProperties(),
      {
          {"segmentCount", KVReadWrite<NSSegmentedControl>(KVKind::Integer, [](const NSSegmentedControl& s) { return s.segmentCount(); },
                                                           [](NSSegmentedControl& s, const KVValue& x) { s.setSegmentCount(x.integerValue()); })},
          {"selectedSegment", KVReadWrite<NSSegmentedControl>(KVKind::Integer, [](const NSSegmentedControl& s) { return s.selectedSegment(); },
                                                              [](NSSegmentedControl& s, const KVValue& x) { s.setSelectedSegment(x.integerValue()); })},
      });
  return table;
}

std::vector<std::string> NSSegmentedControl::exposedBindings() const {
  auto b = NSControl::exposedBindings();
  // The selection is bindable as "selectedIndex", while the key is "selectedSegment".
  b.push_back("selectedIndex");
  return b;
}

void NSSegmentedControl::setSegmentCount(std::int64_t count) { segmentedCell()->setSegmentCount(count); }

std::string NSSegmentedControl::labelForSegment(std::int64_t segment) const {
  auto s = segmentedCell()->segment(segment);
  return s ? s->label : "";
}

void NSSegmentedControl::setLabel(std::string label, std::int64_t segment) {
  auto s = segmentedCell()->segment(segment);
  // An invalid index or an unchanged label makes no announcement.
  if (s == nullptr || s->label == label) return;
  willChangeValueForKey("segments");
  s->label = std::move(label);
  didChangeValueForKey("segments");
}

NSImageRef NSSegmentedControl::imageForSegment(std::int64_t segment) const {
  auto s = segmentedCell()->segment(segment);
  return s ? s->image : nullptr;
}

void NSSegmentedControl::setImage(NSImageRef image, std::int64_t segment) {
  auto s = segmentedCell()->segment(segment);
  if (s == nullptr) return;
  // An image change is announced even when the same image is set again.
  willChangeValueForKey("segments");
  s->image = std::move(image);
  didChangeValueForKey("segments");
}

NSMenuRef NSSegmentedControl::menuForSegment(std::int64_t segment) const {
  auto s = segmentedCell()->segment(segment);
  return s ? s->menu : nullptr;
}

void NSSegmentedControl::setMenu(NSMenuRef menu, std::int64_t segment) {
  // Menu and width changes are not announced under "segments".
  if (auto s = segmentedCell()->segment(segment)) s->menu = std::move(menu);
}

double NSSegmentedControl::widthForSegment(std::int64_t segment) const {
  auto s = segmentedCell()->segment(segment);
  return s ? s->width : 0;
}

void NSSegmentedControl::setWidth(double width, std::int64_t segment) {
  if (auto s = segmentedCell()->segment(segment)) s->width = width;
}

void NSSegmentedControl::setSelectedSegment(std::int64_t segment) { segmentedCell()->setSelectedSegment(segment); }

void NSSegmentedControl::chooseSegment(std::int64_t segment) {
  // Out-of-range segments and a disabled control are ignored; otherwise the selection is set,
  // pushed to the binding and the action sent.
  if (segment < 0 || segment >= segmentCount() || !isEnabled()) return;
  setSelectedSegment(segment);
  pushBindingValue("selectedIndex", KVValue(segment));
  sendAction();
}

void NSSegmentedControl::bindingValueDidChange(const std::string& binding, const KVValue& value) {
  if (binding == "selectedIndex") {
    // The model's index is applied without pushing back or sending the action.
    setSelectedSegment(value.integerValue());
  } else {
    NSControl::bindingValueDidChange(binding, value);
  }
}

// ---- Tables ---------------------------------------------------------------------------------

NSTableColumn::NSTableColumn()
    : headerCell_(std::make_shared<NSTableHeaderCell>()), dataCell_(std::make_shared<NSTextFieldCell>()) {
  // Each column starts with its own header and data cells, created in the initializer list.
  isa = runtimeClass();
}

const KVPropertyTable& NSTableColumn::keyValueProperties() const {
  static const KVPropertyTable table(
      &NSObject::keyValueProperties(),
      {
          {"identifier", KVReadWrite<NSTableColumn>(KVKind::String, [](const NSTableColumn& c) { return c.identifier(); },
                                                    [](NSTableColumn& c, const KVValue& x) { c.setIdentifier(x.stringValue()); })},
          {"title", KVReadWrite<NSTableColumn>(KVKind::String, [](const NSTableColumn& c) { return c.title(); },
                                               [](NSTableColumn& c, const KVValue& x) { c.setTitle(x.stringValue()); })},
          {"headerToolTip", KVReadWrite<NSTableColumn>(KVKind::String, [](const NSTableColumn& c) { return c.headerToolTip(); },
                                                       [](NSTableColumn& c, const KVValue& x) { c.setHeaderToolTip(x.stringValue()); })},
          {"width", KVReadWrite<NSTableColumn>(KVKind::Double, [](const NSTableColumn& c) { return c.width(); },
                                               [](NSTableColumn& c, const KVValue& x) { c.setWidth(x.doubleValue()); })},
          {"editable", KVReadWrite<NSTableColumn>(KVKind::Bool, [](const NSTableColumn& c) { return c.isEditable(); },
                                                  [](NSTableColumn& c, const KVValue& x) { c.setEditable(x.boolValue()); })},
          {"headerCell", KVReadOnly<NSTableColumn>(KVKind::Object, [](const NSTableColumn& c) { return c.headerCell(); })},
          {"dataCell", KVReadOnly<NSTableColumn>(KVKind::Object, [](const NSTableColumn& c) { return c.dataCell(); })},
      });
  return table;
}

// Columns list these bindings by themselves, without inheriting any.
std::vector<std::string> NSTableColumn::exposedBindings() const { return {NSValueBinding, NSEnabledBinding, NSHiddenBinding}; }

void NSTableColumn::setHeaderToolTip(std::string toolTip) { setAndAnnounce("headerToolTip", headerToolTip_, std::move(toolTip)); }

void NSTableColumn::setWidth(double width) { setAndAnnounce("width", width_, width); }

void NSTableColumn::bindingValueDidChange(const std::string& binding, const KVValue& value) {
  // Only the value binding is handled here; others go to the base object.
  if (binding != NSValueBinding) return NSObject::bindingValueDidChange(binding, value);
  const KVArray* list = value.get<KVArray>();
  // A value that is not an array empties the column, and the owning table reloads so its row count
  // follows.
  boundValues_ = list ? *list : KVArray{};
  if (tableView_ != nullptr) tableView_->reloadData();
}

NSTableView::NSTableView() { isa = runtimeClass(); }

const KVPropertyTable& NSTableView::keyValueProperties() const {
  static const KVPropertyTable table(
      &NSControl::keyValueProperties(),
      {
          {"rowHeight", KVReadWrite<NSTableView>(KVKind::Double, [](const NSTableView& t) { return t.rowHeight(); },
                                                 [](NSTableView& t, const KVValue& x) { t.setRowHeight(x.doubleValue()); })},
          {"selectedRow", KVReadWrite<NSTableView>(KVKind::Integer, [](const NSTableView& t) { return t.selectedRow(); },
                                                   [](NSTableView& t, const KVValue& x) { t.selectRow(x.integerValue()); })},
          {"numberOfRows", KVReadOnly<NSTableView>(KVKind::Integer, [](const NSTableView& t) { return t.numberOfRows(); })},
          {"tableColumns", KVReadOnly<NSTableView>(KVKind::Any, [](const NSTableView& t) { return KVObjectList(t.tableColumns()); })},
      });
  return table;
}

std::vector<std::string> NSTableView::exposedBindings() const {
  auto b = NSControl::exposedBindings();
  b.push_back(NSContentBinding);
  return b;
}

void NSTableView::addTableColumn(NSTableColumnRef column) {
  if (!column) return;
  // The back pointer lets the column's value binding reload this table.
  column->setTableView(this);
  willChangeValueForKey("tableColumns");
  columns_.push_back(std::move(column));
  didChangeValueForKey("tableColumns");
}

NSTableColumn* NSTableView::tableColumnWithIdentifier(const std::string& identifier) const {
  for (const auto& c : columns_) {
    // The first column with that identifier wins.
    if (c->identifier() == identifier) return c.get();
  }
  return nullptr;
}

void NSTableView::setDataSource(DataSource source) {
  dataSource_ = std::move(source);
  reloadData();
}

std::int64_t NSTableView::numberOfRows() const {
  // Row source precedence: the table's content binding, then the first column with a bound value,
  // then the data source, else 0.
  if (infoForBinding(NSContentBinding)) return static_cast<std::int64_t>(content_.size());
  for (const auto& c : columns_) {
    if (c->infoForBinding(NSValueBinding)) return static_cast<std::int64_t>(c->boundValues().size());
  }
  return dataSource_.numberOfRows ? dataSource_.numberOfRows() : 0;
}

KVValue NSTableView::objectValueFor(std::int64_t column, std::int64_t row) const {
  // Out-of-range cells give an empty value.
  if (column < 0 || column >= numberOfColumns() || row < 0 || row >= numberOfRows()) return KVValue();
  NSTableColumn& c = *columns_[static_cast<std::size_t>(column)];
  const auto r = static_cast<std::size_t>(row);
  // A column's own binding beats the table content; rows past that column's list give an empty
  // value when the count came from another source.
  if (c.infoForBinding(NSValueBinding)) return r < c.boundValues().size() ? c.boundValues()[r] : KVValue();
  if (infoForBinding(NSContentBinding)) {
    const KVValue& element = content_[r];
    auto object = element.object<NSObject>();
    // With identifier "name", an element object that has a "name" key shows that value; otherwise
    // the whole element is shown.
    if (object && !c.identifier().empty() && object->hasKey(c.identifier())) return object->valueForKey(c.identifier());
    return element;
  }
  // The data source is asked last and gets the column object with the row.
  return dataSource_.objectValue ? dataSource_.objectValue(c, row) : KVValue();
}

NSCell* NSTableView::preparedCellAtColumn(std::int64_t column, std::int64_t row) {
  if (column < 0 || column >= numberOfColumns()) return nullptr;
  // One data cell serves every row of the column, so each call overwrites its value; the returned
  // cell is valid only until the next call for that column.
  NSCell* cell = columns_[static_cast<std::size_t>(column)]->dataCell().get();
  cell->setObjectValue(objectValueFor(column, row));
  return cell;
}

void NSTableView::reloadData() {
  willChangeValueForKey("rows");
  ++reloadCount_;
  // A selection past the new last row is cleared inside the "rows" announcement; "selectedRow"
  // itself is not announced here.
  if (selectedRow_ >= numberOfRows()) selectedRow_ = -1;
  didChangeValueForKey("rows");
}

void NSTableView::selectRow(std::int64_t row) {
  // -1 clears the selection; rows outside the table are ignored.
  if (row < -1 || row >= numberOfRows()) return;
  setAndAnnounce("selectedRow", selectedRow_, row);
}

void NSTableView::clickRow(std::int64_t row, std::int64_t column) {
  // The clicked row and column are readable only while the action runs and are reset to -1
  // afterwards; the action is sent even when the row was rejected.
  clickedRow_ = row;
  clickedColumn_ = column;
  selectRow(row);
  sendAction();
  clickedRow_ = -1;
  clickedColumn_ = -1;
}

void NSTableView::setRowHeight(double height) { setAndAnnounce("rowHeight", rowHeight_, height); }

void NSTableView::bindingValueDidChange(const std::string& binding, const KVValue& value) {
  if (binding != NSContentBinding) return NSControl::bindingValueDidChange(binding, value);
  const KVArray* list = value.get<KVArray>();
  // A value that is not an array empties the content, and the reload updates the row count and the
  // selection.
  content_ = list ? *list : KVArray{};
  reloadData();
}
