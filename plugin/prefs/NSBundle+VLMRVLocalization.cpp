/*
 * Translates the user-visible texts of the plug-in's interface files right after they load.
 * miroviaLoadNibNamed decides whether a file is the plug-in's and not in English, loads it through
 * platformLoad, and then hands the top-level objects to _mrvlocalizeStringsInObject. platformLoad
 * finds whichever implementation still holds the platform's loading. The walk dispatches on the
 * kind of each object and recurses into menus, submenus, windows, tab items and, through
 * localizeView and localizeControl, every subview. Each single text ends in
 * _mrvlocalizedStringForString, which asks the plug-in bundle with a sentinel default, so a
 * missing entry leaves the text as it was.
 */
#include "prefs/NSBundle+VLMRVLocalization.h"

#include <algorithm>

#include "appkit/NSControl.h"
#include "appkit/NSWindow.h"
#include "util/MRVPluginBundle.h"

namespace VLMRVLocalization {

namespace {

// Objects that lack the property are passed over, so any translator may be called on any object.
// An empty text yields nothing and is not written; a text without an entry is written back
// unchanged.
void translateProperty(NSObject* object, const char* key, const std::string& table) {
  if (object == nullptr || !object->hasKey(key)) return;
  if (auto translated = _mrvlocalizedStringForString(object->valueForKey(key).stringValue(), table)) {
    object->setValueForKey(KVValue(*translated), key);
  }
}

// The same rule for a text that is not a property of its own (a segment's label, the tool tip a
// matrix keeps for a cell): read, translate, set back whatever came back.
template <class Get, class Set>
void translateText(Get get, Set set, const std::string& table) {
  // Unlike translateProperty there is no key check: the caller picks a getter and setter that
  // exist for this object. An empty text leaves the setter uncalled.
  if (auto translated = _mrvlocalizedStringForString(get(), table)) set(*translated);
}

// Translates the pattern option of the first display-pattern binding of a text field or path
// control, such as "%{value1}@ files". The copied options, with only the pattern replaced, are
// bound again to the same observed object and key path. Nothing changes when the control does not
// expose that binding, is not bound, no plug-in bundle is found, or the option is absent or nil.
void localizeDisplayPattern(NSControl& control, const std::string& table) {
  auto exposed = control.exposedBindings();
  if (std::find(exposed.begin(), exposed.end(), NSDisplayPatternValue1Binding) == exposed.end()) return;
  auto info = control.infoForBinding(NSDisplayPatternValue1Binding);
  auto bundle = MRVPluginBundle();
  if (!info || !bundle) return;
  auto pattern = info->options.find(NSDisplayPatternBindingOption);
  if (pattern == info->options.end() || pattern->second.isNil()) return;
  // No sentinel here: the pattern is its own default value.
  const std::string text = pattern->second.stringValue();
  KVDict options = info->options;
  options[NSDisplayPatternBindingOption] = KVValue(bundle->localizedStringForKey(text, text, table));
  control.bind(NSDisplayPatternValue1Binding, info->observedObject, info->observedKeyPath, options);
}

// Text fields and path controls get their display pattern first; then each control takes exactly
// one branch by kind. NSPopUpButton is tested before NSButton, its AppKit superclass, so pop-ups
// reach their items rather than only their cell.
void localizeControl(NSControl& control, const std::string& table) {
  if (dynamic_cast<NSTextField*>(&control) || dynamic_cast<NSPathControl*>(&control)) {
    localizeDisplayPattern(control, table);
  }
  if (auto* popUp = dynamic_cast<NSPopUpButton*>(&control)) {
    // Each item is a menu item, so its title, tool tip and submenu are translated.
    _mrvlocalizeStringsInObject(std::vector<NSObjectRef>(popUp->itemArray().begin(), popUp->itemArray().end()), table);
  } else if (dynamic_cast<NSButton*>(&control)) {
    _mrvlocalizeStringsInObject(control.cell().get(), table);
  } else if (auto* matrix = dynamic_cast<NSMatrix*>(&control)) {
    // A matrix keeps the tool tips of its cells itself, so they are read and set through the
    // matrix, one cell at a time.
    _mrvlocalizeStringsInObject(std::vector<NSObjectRef>(matrix->cells().begin(), matrix->cells().end()), table);
    for (const auto& cell : matrix->cells()) {
      translateText([&] { return matrix->toolTipForCell(cell.get()); },
                    [&](const std::string& t) { matrix->setToolTip(t, cell.get()); }, table);
    }
  } else if (auto* segmented = dynamic_cast<NSSegmentedControl*>(&control)) {
    // For each segment: its label, the tool tip held by the segmented cell, and its menu; a null
    // menu is ignored by the walk.
    for (std::int64_t i = 0; i < segmented->segmentCount(); ++i) {
      translateText([&] { return segmented->labelForSegment(i); },
                    [&](const std::string& t) { segmented->setLabel(t, i); }, table);
      NSSegmentedCell* cell = segmented->segmentedCell();
      translateText([&] { return cell->toolTipForSegment(i); }, [&](const std::string& t) { cell->setToolTip(t, i); },
                    table);
      _mrvlocalizeStringsInObject(segmented->menuForSegment(i).get(), table);
    }
  } else if (auto* tableView = dynamic_cast<NSTableView*>(&control)) {
    for (const auto& column : tableView->tableColumns()) {
      _mrvlocalizeStringValueOfObject(column->headerCell().get(), table);
      translateText([&] { return column->headerToolTip(); },
                    [&](const std::string& t) { column->setHeaderToolTip(t); }, table);
    }
    // Every prepared cell is visited, columns times rows: 3 columns and 200 rows make 600 walks.
    for (std::int64_t c = 0; c < tableView->numberOfColumns(); ++c) {
      for (std::int64_t r = 0; r < tableView->numberOfRows(); ++r) {
        _mrvlocalizeStringsInObject(tableView->preparedCellAtColumn(c, r), table);
      }
    }
  } else {
    _mrvlocalizeStringsInObject(control.cell().get(), table);
  }
}

// Every view gets its tool tip translated, then the texts of its kind: an NSBox its title, a
// control through localizeControl, a tab view its items (each item's label and view). The subviews
// follow, so the whole tree below the view is reached depth first.
void localizeView(NSView& view, const std::string& table) {
  _mrvlocalizeToolTipOfObject(&view, table);
  if (dynamic_cast<NSBox*>(&view)) {
    _mrvlocalizeTitleOfObject(&view, table);
  } else if (auto* control = dynamic_cast<NSControl*>(&view)) {
    localizeControl(*control, table);
  } else if (auto* tabs = dynamic_cast<NSTabView*>(&view)) {
    _mrvlocalizeStringsInObject(std::vector<NSObjectRef>(tabs->tabViewItems().begin(), tabs->tabViewItems().end()), table);
  }
  // A copy: translating never changes the tree, but a walk must not depend on that.
  std::vector<NSObjectRef> subviews(view.subviews().begin(), view.subviews().end());
  _mrvlocalizeStringsInObject(subviews, table);
}

}  // namespace

// Example: "Cancel" looked up in table "Prefs" returns the entry when one exists; without one the
// lookup answers the sentinel, and "Cancel" itself is returned. A text equal to the sentinel
// therefore also comes back unchanged. Without a plug-in bundle nothing is looked up and the text
// is returned.
std::optional<std::string> _mrvlocalizedStringForString(const std::string& text, const std::string& table) {
  if (text.empty()) return std::nullopt;
  auto bundle = MRVPluginBundle();
  if (!bundle) return text;
  std::string answer = bundle->localizedStringForKey(text, kMRVLocalizationSentinel, table);
  if (answer == kMRVLocalizationSentinel) return text;
  return answer;
}

void _mrvlocalizeTitleOfObject(NSObject* object, const std::string& table) { translateProperty(object, "title", table); }
void _mrvlocalizeAlternateTitleOfObject(NSObject* object, const std::string& table) {
  translateProperty(object, "alternateTitle", table);
}
void _mrvlocalizeStringValueOfObject(NSObject* object, const std::string& table) {
  translateProperty(object, "stringValue", table);
}
void _mrvlocalizePlaceholderStringOfObject(NSObject* object, const std::string& table) {
  translateProperty(object, "placeholderString", table);
}
void _mrvlocalizeToolTipOfObject(NSObject* object, const std::string& table) { translateProperty(object, "toolTip", table); }
void _mrvlocalizeLabelOfObject(NSObject* object, const std::string& table) { translateProperty(object, "label", table); }

// Null elements are skipped by the pointer overload.
void _mrvlocalizeStringsInObject(const std::vector<NSObjectRef>& objects, const std::string& table) {
  for (const auto& o : objects) _mrvlocalizeStringsInObject(o.get(), table);
}

// Cells are tested first, and among them only action cells get translated. Order matters where one
// kind derives from another: NSTokenFieldCell, an NSTextFieldCell in AppKit, is tested first so
// only its placeholder is translated, not its string value. Any object of a kind not listed is
// left alone.
void _mrvlocalizeStringsInObject(NSObject* object, const std::string& table) {
  if (object == nullptr) return;
  if (auto* cell = dynamic_cast<NSCell*>(object)) {
    if (!dynamic_cast<NSActionCell*>(cell)) return;
    if (auto* button = dynamic_cast<NSButtonCell*>(cell)) {
      // An image-only button shows no text, so none of its titles is touched.
      if (button->imagePosition() == NSImageOnly) return;
      _mrvlocalizeTitleOfObject(cell, table);
      _mrvlocalizeStringValueOfObject(cell, table);
      _mrvlocalizeAlternateTitleOfObject(cell, table);
    } else if (dynamic_cast<NSTokenFieldCell*>(cell)) {
      _mrvlocalizePlaceholderStringOfObject(cell, table);
    } else if (dynamic_cast<NSTextFieldCell*>(cell)) {
      _mrvlocalizeStringValueOfObject(cell, table);
      _mrvlocalizePlaceholderStringOfObject(cell, table);
    } else if (cell->type() == NSTextCellType) {
      _mrvlocalizeTitleOfObject(cell, table);
      _mrvlocalizeStringValueOfObject(cell, table);
    }
  } else if (auto* menu = dynamic_cast<NSMenu*>(object)) {
    _mrvlocalizeTitleOfObject(menu, table);
    _mrvlocalizeStringsInObject(std::vector<NSObjectRef>(menu->itemArray().begin(), menu->itemArray().end()), table);
  } else if (auto* item = dynamic_cast<NSMenuItem*>(object)) {
    _mrvlocalizeTitleOfObject(item, table);
    _mrvlocalizeToolTipOfObject(item, table);
    _mrvlocalizeStringsInObject(item->submenu().get(), table);
  } else if (auto* view = dynamic_cast<NSView*>(object)) {
    localizeView(*view, table);
  } else if (auto* window = dynamic_cast<NSWindow*>(object)) {
    _mrvlocalizeTitleOfObject(window, table);
    _mrvlocalizeStringsInObject(window->contentView().get(), table);
  } else if (auto* tabItem = dynamic_cast<NSTabViewItem*>(object)) {
    _mrvlocalizeLabelOfObject(tabItem, table);
    _mrvlocalizeStringsInObject(tabItem->view().get(), table);
  } else if (auto* column = dynamic_cast<NSTableColumn*>(object)) {
    // A column met directly gets only its header title; table views reached through
    // localizeControl also get header tool tips.
    _mrvlocalizeTitleOfObject(column->headerCell().get(), table);
  }
}

}  // namespace VLMRVLocalization

namespace {

// Declared ahead so platformLoad can recognise this function's implementation and never call it.
bool miroviaLoadNibNamed(RTObject* self, SEL, const std::string& name, RTObject* owner,
                         std::vector<NSObjectRef>* topLevelObjects);

// The platform's own loading: after the exchange it answers to the plug-in's selector. Before
// it (the method only added) the platform's selector still has it.
bool platformLoad(RTObject* bundle, const std::string& name, RTObject* owner, std::vector<NSObjectRef>* top) {
  using Fn = bool (*)(RTObject*, SEL, const std::string&, RTObject*, std::vector<NSObjectRef>*);
  // The plug-in selector is tried first; if it is missing or still resolves to
  // miroviaLoadNibNamed, the platform selector is tried. When both resolve to miroviaLoadNibNamed
  // the result is false instead of a call that would come back here without end.
  SEL sel = MRVSelMiroviaLoadNibNamed();
  IMP imp = RTLookupImp(bundle, sel);
  if (imp == nullptr || reinterpret_cast<Fn>(imp->fn) == &miroviaLoadNibNamed) {
    sel = NSBundle::selLoadNibNamed();
    imp = RTLookupImp(bundle, sel);
  }
  if (imp == nullptr || reinterpret_cast<Fn>(imp->fn) == &miroviaLoadNibNamed) return false;
  return msgSend<NSLoadNibSignature>(bundle, sel, name, owner, top);
}

// The name of the folder holding the last path element: "/r/fr.lproj/Prefs.strings" gives
// "fr.lproj", "x/y" gives "x", and a path with no slash or only a leading one gives "".
std::string folderName(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return "";
  std::size_t before = path.rfind('/', slash - 1);
  return path.substr(before == std::string::npos ? 0 : before + 1, slash - (before == std::string::npos ? 0 : before + 1));
}

// The last path element without its final extension: "/r/Prefs.nib" gives "Prefs"; a name without
// a dot stays whole.
std::string stem(const std::string& path) {
  std::size_t slash = path.rfind('/');
  std::string file = path.substr(slash == std::string::npos ? 0 : slash + 1);
  return file.substr(0, file.rfind('.'));
}

// Loads as the platform would, on the receiving bundle, when there is no plug-in bundle, the
// plug-in has no nib of this name, the caller gave no vector for top-level objects (nothing to
// walk), or there is no strings table named after the nib. Otherwise a plug-in file is loaded
// through the plug-in's bundle, whichever bundle received the call.
bool miroviaLoadNibNamed(RTObject* self, SEL, const std::string& name, RTObject* owner,
                         std::vector<NSObjectRef>* topLevelObjects) {
  auto plugin = MRVPluginBundle();
  std::optional<std::string> nib = plugin ? plugin->pathForResource(name, "nib") : std::nullopt;
  if (topLevelObjects == nullptr || !nib) return platformLoad(self, name, owner, topLevelObjects);
  const std::string table = stem(*nib);
  std::optional<std::string> strings = plugin->pathForResource(table, "strings");
  // The strings path is the one the bundle resolves for the user's language; when it lies in
  // en.lproj the file is already in its own language and loads untranslated.
  if (!strings || folderName(*strings) == "en.lproj") return platformLoad(self, name, owner, topLevelObjects);
  // The objects have received awakeFromNib by now, before any translation.
  bool loaded = platformLoad(plugin.get(), name, owner, topLevelObjects);
  VLMRVLocalization::_mrvlocalizeStringsInObject(*topLevelObjects, table);
  return loaded;
}

}  // namespace

SEL MRVSelMiroviaLoadNibNamed() {
  // Registered once, on first use; a function-local static is initialised only once, even with
  // concurrent callers.
  static const SEL sel = sel_registerName("miroviaLoadNibNamed:owner:topLevelObjects:");
  return sel;
}

void MRVInstallNibLocalization() {
  class_addMethod(NSBundle::runtimeClass(), MRVSelMiroviaLoadNibNamed(), &miroviaLoadNibNamed);
}
