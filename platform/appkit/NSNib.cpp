/*
 * Turns an XML interface description into live AppKit objects. NSNibLoadData parses the text with
 * libxml2 and rejects document type declarations. Checker then walks the whole tree and stops at
 * the first problem: the root, the version, exactly one <objects>, which elements may nest where,
 * unique ids, the attributes each connector needs, and stray text. Only after that does Builder
 * make the objects depth-first, recording each id and queuing every outlet, action and binding.
 * Once every object exists it connects outlets, then actions, then bindings, and sends
 * awakeFromNib. The same element table drives checking, building and class registration.
 */
#include "appkit/NSNib.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>

#include <cctype>
#include <cstdarg>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>

#include "appkit/NSController.h"
#include "appkit/NSControl.h"
#include "appkit/NSImage.h"
#include "appkit/NSWindow.h"
#include "foundation/NSLog.h"

namespace {

// Deeper nesting than any real interface needs; libxml2 stops far deeper files first.
constexpr int kMaxDepth = 200;

// The role of an element decides which children Checker allows and how Builder treats it; View and
// Control both count as views (see isView), but only a Control may hold a cell.
enum class Kind { Window, View, Control, Cell, Menu, MenuItem, TabViewItem, TableColumn, Toolbar, ToolbarItem,
                  Object, DefaultsController };

// cls is a function rather than a class pointer, so a runtimeClass function runs only when it is
// called; registerAppKitClasses calls each one once.
struct ElementKind {
  Kind kind;
  RTClass* (*cls)();
};

// Element names that may stand for objects. Any other name is rejected by Checker wherever an
// object is expected. Several names share a class: "view" and "customView" both make an NSView.
// The table is built on the first call and never changes afterwards.
const std::map<std::string, ElementKind>& objectElements() {
  static const std::map<std::string, ElementKind> table{
      {"window", {Kind::Window, &NSWindow::runtimeClass}},
      {"view", {Kind::View, &NSView::runtimeClass}},
      {"customView", {Kind::View, &NSView::runtimeClass}},
      {"box", {Kind::View, &NSBox::runtimeClass}},
      {"tabView", {Kind::View, &NSTabView::runtimeClass}},
      {"control", {Kind::Control, &NSControl::runtimeClass}},
      {"button", {Kind::Control, &NSButton::runtimeClass}},
      {"textField", {Kind::Control, &NSTextField::runtimeClass}},
      {"tokenField", {Kind::Control, &NSTokenField::runtimeClass}},
      {"secureTextField", {Kind::Control, &NSSecureTextField::runtimeClass}},
      {"pathControl", {Kind::Control, &NSPathControl::runtimeClass}},
      {"imageView", {Kind::Control, &NSImageView::runtimeClass}},
      {"popUpButton", {Kind::Control, &NSPopUpButton::runtimeClass}},
      {"matrix", {Kind::Control, &NSMatrix::runtimeClass}},
      {"segmentedControl", {Kind::Control, &NSSegmentedControl::runtimeClass}},
      {"tableView", {Kind::Control, &NSTableView::runtimeClass}},
      {"cell", {Kind::Cell, &NSCell::runtimeClass}},
      {"actionCell", {Kind::Cell, &NSActionCell::runtimeClass}},
      {"buttonCell", {Kind::Cell, &NSButtonCell::runtimeClass}},
      {"textFieldCell", {Kind::Cell, &NSTextFieldCell::runtimeClass}},
      {"tokenFieldCell", {Kind::Cell, &NSTokenFieldCell::runtimeClass}},
      {"menu", {Kind::Menu, &NSMenu::runtimeClass}},
      {"menuItem", {Kind::MenuItem, &NSMenuItem::runtimeClass}},
      {"tabViewItem", {Kind::TabViewItem, &NSTabViewItem::runtimeClass}},
      {"tableColumn", {Kind::TableColumn, &NSTableColumn::runtimeClass}},
      {"toolbar", {Kind::Toolbar, &NSToolbar::runtimeClass}},
      {"toolbarItem", {Kind::ToolbarItem, &NSToolbarItem::runtimeClass}},
      {"customObject", {Kind::Object, &NSObject::runtimeClass}},
      {"arrayController", {Kind::Object, &NSArrayController::runtimeClass}},
      {"userDefaultsController", {Kind::DefaultsController, &NSUserDefaultsController::runtimeClass}},
  };
  return table;
}

// Returns null for names not in the table. The pointer refers into the static map, which never
// changes, so it stays valid for the rest of the program.
const ElementKind* objectKind(const std::string& element) {
  auto it = objectElements().find(element);
  return it == objectElements().end() ? nullptr : &it->second;
}

bool isView(Kind k) { return k == Kind::View || k == Kind::Control; }

std::string name(const xmlNode* n) { return reinterpret_cast<const char*>(n->name); }

// xmlGetProp hands back a copy that the caller must free, so it is copied into a std::string and
// freed. nullopt means the attribute is absent, which callers keep apart from an empty value.
std::optional<std::string> attr(const xmlNode* n, const char* key) {
  xmlChar* v = xmlGetProp(n, reinterpret_cast<const xmlChar*>(key));
  if (v == nullptr) return std::nullopt;
  std::string out = reinterpret_cast<const char*>(v);
  xmlFree(v);
  return out;
}

// Text, comment and other non-element nodes are skipped, so whitespace between elements never
// changes the positions callers see.
std::vector<const xmlNode*> elementChildren(const xmlNode* n) {
  std::vector<const xmlNode*> out;
  for (const xmlNode* c = n->children; c != nullptr; c = c->next) {
    if (c->type == XML_ELEMENT_NODE) out.push_back(c);
  }
  return out;
}

// xmlNodeGetContent joins the text of all descendants; a null result becomes the empty string.
std::string textOf(const xmlNode* n) {
  xmlChar* t = xmlNodeGetContent(n);
  std::string out = t ? reinterpret_cast<const char*>(t) : "";
  xmlFree(t);
  return out;
}

// Attributes that shape the file rather than set a property.
bool isStructuralAttribute(const std::string& element, const std::string& a, bool inMatrix) {
  // Attributes that return true here are consumed by make, prepareControl or attach, and
  // applyAttributes skips them. cellClass is structural only on control elements, and toolTip only
  // on cells inside a matrix, where attach sets it per cell.
  if (a == "id" || a == "class") return true;
  if (a == "cellClass") return objectKind(element) && objectKind(element)->kind == Kind::Control;
  if (a == "dataCellClass") return element == "tableColumn";
  if (element == "button" && a == "type") return true;
  if (element == "menuItem" && a == "separator") return true;
  if (element == "matrix" && a == "columns") return true;
  if (inMatrix && a == "toolTip") return true;
  return false;
}

// ---- The format check -----------------------------------------------------------------------

struct Problem {
  // Filled from xmlGetLineNo of the offending node.
  long line = 0;
  std::string reason;
};

// Checks the whole tree before Builder runs. Builder relies on that: it dereferences required
// attributes and objectKind results without testing them. ids_ spans the whole file, including
// cells and segments.
class Checker {
 public:
  // Structure comes first and the text pass last, so a structural error is reported before any
  // stray text. A second <objects> is checked in full before the count rejects it.
  std::optional<Problem> check(const xmlNode* root) {
    if (name(root) != "interface") return fail(root, "the root element must be <interface>");
    // A missing version fails just like any value other than "1".
    if (attr(root, "version") != std::optional<std::string>("1")) return fail(root, "only <interface version=\"1\"> is known");
    int objects = 0;
    for (const xmlNode* c : elementChildren(root)) {
      if (name(c) == "objects") {
        ++objects;
        for (const xmlNode* o : elementChildren(c)) {
          if (!objectKind(name(o))) return fail(o, "<" + name(o) + "> cannot stand in <objects>");
          if (auto p = object(o, 1)) return p;
        }
      } else if (name(c) == "connections") {
        for (const xmlNode* o : elementChildren(c)) {
          if (auto p = connector(o, true)) return p;
        }
      } else {
        return fail(c, "unknown element <" + name(c) + "> in <interface>");
      }
    }
    if (objects != 1) return fail(root, "<interface> needs exactly one <objects>");
    // Whitespace-only text is allowed anywhere; other text only inside <option>, whose content
    // Builder reads as the option value.
    if (auto p = text(root)) return p;
    return std::nullopt;
  }

 private:
  static std::optional<Problem> fail(const xmlNode* n, std::string reason) {
    return Problem{xmlGetLineNo(n), std::move(reason)};
  }

  std::optional<Problem> text(const xmlNode* n) {
    for (const xmlNode* c = n->children; c != nullptr; c = c->next) {
      if (c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) {
        // A text node without content is treated as empty, which counts as blank.
        std::string t = reinterpret_cast<const char*>(c->content ? c->content : reinterpret_cast<const xmlChar*>(""));
        bool blank = true;
        for (unsigned char ch : t) blank = blank && std::isspace(ch);
        if (!blank && name(n) != "option") return fail(n, "text is not allowed in <" + name(n) + ">");
      } else if (c->type == XML_ELEMENT_NODE) {
        if (auto p = text(c)) return p;
      } else if (c->type == XML_ENTITY_REF_NODE) {
        // Any entity reference node that is left in the tree fails the whole file.
        return fail(n, "entity references are not allowed");
      }
    }
    return std::nullopt;
  }

  // An element without an id passes. "owner" and "application" are refused because resolve maps
  // those names to the owner and to NSApp, so an object with such an id could never be reached.
  std::optional<Problem> id(const xmlNode* n) {
    auto v = attr(n, "id");
    if (!v) return std::nullopt;
    if (v->empty() || *v == "owner" || *v == "application") return fail(n, "the id \"" + *v + "\" is reserved or empty");
    if (!ids_.insert(*v).second) return fail(n, "the id \"" + *v + "\" is used twice");
    return std::nullopt;
  }

  // needsSource is true only under the top-level <connections>, where no enclosing object can act
  // as source. A nested connector uses its enclosing object. Only a binding may have children, and
  // each must be an <option> with a key.
  std::optional<Problem> connector(const xmlNode* n, bool needsSource) {
    const std::string e = name(n);
    std::vector<const char*> required;
    if (e == "outlet") required = {"property", "destination"};
    else if (e == "action") required = {"selector", "target"};
    else if (e == "binding") required = {"name", "to", "keyPath"};
    else return fail(n, "unknown element <" + e + ">");
    if (needsSource) required.push_back("source");
    for (const char* a : required) {
      if (!attr(n, a)) return fail(n, "<" + e + "> needs the attribute " + a);
    }
    for (const xmlNode* c : elementChildren(n)) {
      if (e != "binding" || name(c) != "option") return fail(c, "<" + name(c) + "> cannot stand in <" + e + ">");
      if (!attr(c, "key")) return fail(c, "<option> needs the attribute key");
    }
    return std::nullopt;
  }

  // depth counts nesting from 1 for a child of <objects>, so a window's content view is at depth
  // 2. A segment's menu gets depth + 2 to count the <segment> level between them.
  std::optional<Problem> object(const xmlNode* n, int depth) {
    if (depth > kMaxDepth) return fail(n, "the interface is nested too deeply");
    const std::string e = name(n);
    const ElementKind* k = objectKind(e);
    // The id is checked before the children, so a duplicate is reported at the second occurrence
    // in document order.
    if (auto p = id(n)) return p;
    if (e == "customObject" && !attr(n, "class")) return fail(n, "<customObject> needs the attribute class");
    // These counters enforce "only one" children: the pre-increment runs only when the kind
    // already matched. Under a window, a first view gives views == 1 and passes; a second makes it
    // 2 and fails.
    int views = 0, cells = 0, menus = 0, toolbars = 0;
    for (const xmlNode* c : elementChildren(n)) {
      const std::string ce = name(c);
      if (ce == "outlet" || ce == "action" || ce == "binding") {
        if (auto p = connector(c, false)) return p;
        continue;
      }
      // Segments are only checked here; Builder::segments builds them after the control's other
      // children.
      if (ce == "segment") {
        if (e != "segmentedControl") return fail(c, "<segment> stands only in <segmentedControl>");
        if (auto p = id(c)) return p;
        for (const xmlNode* m : elementChildren(c)) {
          if (name(m) != "menu") return fail(m, "<" + name(m) + "> cannot stand in <segment>");
          if (auto p = object(m, depth + 2)) return p;
        }
        continue;
      }
      const ElementKind* ck = objectKind(ce);
      if (!ck) return fail(c, "unknown element <" + ce + ">");
      bool allowed = false;
      // k is never null: every element that reaches object() was found in the table first, either
      // in check, in the child test above, or as a segment's <menu>.
      switch (k->kind) {
        case Kind::Window:
          allowed = (isView(ck->kind) && ++views == 1) || (ck->kind == Kind::Toolbar && ++toolbars == 1);
          break;
        case Kind::View:
        case Kind::Control:
          // Views and controls accept any view. Only a control accepts a cell, at most one, except
          // a matrix, which takes any number. A pop-up button also accepts items and one menu, a
          // tab view its tab items, and a table view its columns.
          allowed = isView(ck->kind) ||
                    (ck->kind == Kind::Cell && k->kind == Kind::Control && (e == "matrix" || ++cells == 1)) ||
                    (e == "popUpButton" && (ck->kind == Kind::MenuItem || (ck->kind == Kind::Menu && ++menus == 1))) ||
                    (e == "tabView" && ck->kind == Kind::TabViewItem) ||
                    (e == "tableView" && ck->kind == Kind::TableColumn);
          break;
        case Kind::Menu: allowed = ck->kind == Kind::MenuItem; break;
        case Kind::MenuItem: allowed = ck->kind == Kind::Menu && ++menus == 1; break;
        case Kind::TabViewItem: allowed = isView(ck->kind) && ++views == 1; break;
        case Kind::Toolbar: allowed = ck->kind == Kind::ToolbarItem; break;
        // Cells, table columns, toolbar items and plain objects accept no object children; their
        // connectors were already handled above.
        default: allowed = false;
      }
      if (!allowed) return fail(c, "<" + ce + "> cannot stand in <" + e + "> here");
      if (auto p = object(c, depth + 1)) return p;
    }
    return std::nullopt;
  }

  std::set<std::string> ids_;
};

// ---- Building -------------------------------------------------------------------------------

struct PendingConnector {
  const xmlNode* node;
  // When this is null, sourceOf resolves the node's own source attribute, which yields the owner
  // only for "owner". node points into the xmlDoc, which NSNibLoadData frees only after build
  // returns.
  NSObjectRef source;  // null: the owner
};

// One Builder per load. ids_ maps ids to shared objects, created_ records every object made (for
// awakeFromNib), and connectors_ queues connectors until every object exists, so a connector may
// name an object that appears later in the file.
class Builder {
 public:
  // bundle and owner may both be null: loadImage then finds no images, and "owner" resolves to
  // null.
  Builder(std::string file, const NSBundle* bundle, RTObject* owner)
      : file_(std::move(file)), bundle_(bundle), owner_(owner) {}

  // A top-level element whose object cannot be made is dropped from the result. Top-level
  // connections are queued in document order, after or before nested ones depending on where
  // <connections> stands.
  std::vector<NSObjectRef> build(const xmlNode* root) {
    std::vector<NSObjectRef> top;
    for (const xmlNode* c : elementChildren(root)) {
      if (name(c) == "objects") {
        for (const xmlNode* o : elementChildren(c)) {
          if (auto object = make(o, nullptr)) top.push_back(std::move(object));
        }
      } else if (name(c) == "connections") {
        for (const xmlNode* o : elementChildren(c)) connectors_.push_back({o, nullptr});
      }
    }
    // Outlets and actions first, so bindings to outlets' objects find them connected.
    for (const auto& p : connectors_) {
      if (name(p.node) == "outlet") outlet(p);
    }
    for (const auto& p : connectors_) {
      if (name(p.node) == "action") action(p);
    }
    for (const auto& p : connectors_) {
      if (name(p.node) == "binding") binding(p);
    }
    // awakeFromNib goes to created objects in creation order, parents before children and each
    // control before its cells, and to the owner last. The shared defaults controller is never in
    // created_, so it is not sent the message.
    static const SEL awake = sel_registerName("awakeFromNib");
    for (const auto& o : created_) {
      if (RTRespondsToSelector(o.get(), awake)) msgSend<void()>(o.get(), awake);
    }
    if (owner_ != nullptr && RTRespondsToSelector(owner_, awake)) msgSend<void()>(owner_, awake);
    return top;
  }

 private:
  // The format attribute counts the implicit this as argument 1. vsnprintf truncates a message
  // longer than 511 characters.
  void log(const xmlNode* n, const char* format, ...) __attribute__((format(printf, 3, 4))) {
    char buf[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buf, sizeof buf, format, args);
    va_end(args);
    NSLog("Interface file %s: line %ld: %s", file_.c_str(), static_cast<long>(xmlGetLineNo(n)), buf);
  }

  // The class attribute may name a subclass of base. For example, class="MyButton" on a <button>
  // makes a MyButton if that is a kind of NSButton. An unknown or unrelated class logs and falls
  // back to base. A null result is logged and returned.
  NSObjectRef instantiate(const xmlNode* n, RTClass* base, const char* classAttribute) {
    RTClass* cls = base;
    if (auto custom = attr(n, classAttribute)) {
      RTClass* named = NSClassFromString(*custom);
      if (named == nullptr) {
        log(n, "unknown class %s, using %s instead", custom->c_str(), class_getName(base));
      } else if (!class_isSubclassOf(named, base)) {
        log(n, "class %s is not a kind of %s, using %s instead", custom->c_str(), class_getName(base), class_getName(base));
      } else {
        cls = named;
      }
    }
    NSObjectRef object = createInstance(cls);
    if (!object) log(n, "class %s cannot be made", class_getName(cls));
    return object;
  }

  // Builds one element and its subtree: the object itself, its control cell, button type,
  // attributes and identifier, then its children and connectors, then its segments.
  NSObjectRef make(const xmlNode* n, NSObject* parent) {
    const std::string e = name(n);
    // Checker has already confirmed every element reaching this point is in the table.
    const ElementKind& k = *objectKind(e);
    NSObjectRef object;
    // The shared controller is registered under its id but is not put in created_.
    if (k.kind == Kind::DefaultsController) {
      object = NSUserDefaultsController::sharedUserDefaultsController();
    } else if (e == "menuItem" && attr(n, "separator") == std::optional<std::string>("yes")) {
      object = NSMenuItem::separatorItem();
    } else {
      object = instantiate(n, k.cls(), "class");
    }
    if (!object) return nullptr;
    if (k.kind != Kind::DefaultsController) created_.push_back(object);
    if (auto id = attr(n, "id")) ids_[*id] = object;

    if (auto* control = dynamic_cast<NSControl*>(object.get())) prepareControl(n, *control);
    // A column's rows may be drawn by a text cell of the file's choosing.
    if (auto* column = dynamic_cast<NSTableColumn*>(object.get()); column && attr(n, "dataCellClass")) {
      if (auto cell = std::dynamic_pointer_cast<NSCell>(instantiate(n, NSTextFieldCell::runtimeClass(), "dataCellClass"))) {
        created_.push_back(cell);
        column->setDataCell(std::move(cell));
      }
    }
    if (e == "button") {
      if (auto type = attr(n, "type")) {
        // static_cast holds because instantiate only yields NSButton or one of its subclasses for
        // a "button" element. "push" needs no call, so the constructor's type stays.
        auto* button = static_cast<NSButton*>(object.get());
        if (*type == "check") button->setButtonType(NSSwitchButton);
        else if (*type == "radio") button->setButtonType(NSRadioButton);
        else if (*type != "push") log(n, "unknown button type %s", type->c_str());
      }
    }
    // inMatrix makes toolTip structural on a matrix's cells, so attach can set it per cell with
    // matrix->setToolTip.
    applyAttributes(n, *object, dynamic_cast<NSMatrix*>(parent) != nullptr);
    // A view without an identifier of its own is found by its id (tests, realisers).
    if (auto* view = dynamic_cast<NSView*>(object.get()); view && view->identifier().empty()) {
      if (auto id = attr(n, "id")) view->setIdentifier(*id);
    }
    for (const xmlNode* c : elementChildren(n)) {
      const std::string ce = name(c);
      if (ce == "outlet" || ce == "action" || ce == "binding") {
        connectors_.push_back({c, object});
      } else if (ce == "segment") {
        // Segments are read in one pass below.
      } else if (!(dynamic_cast<NSControl*>(object.get()) && objectKind(ce)->kind == Kind::Cell &&
                   e != "matrix")) {  // a control's own cell was made in prepareControl
        // Every other object child is built recursively and attached. Cells of a non-matrix
        // control are skipped because prepareControl already made them. A child that cannot be
        // made is dropped together with its whole subtree.
        NSObjectRef child = make(c, object.get());
        if (child) attach(c, *object, child);
      }
    }
    // Segments come after the other children, and their menus are built with the control as
    // parent.
    if (auto* segmented = dynamic_cast<NSSegmentedControl*>(object.get())) segments(n, *segmented);
    return object;
  }

  // The control's cell comes first, so the control's attributes land on the final cell.
  void prepareControl(const xmlNode* n, NSControl& control) {
    // A matrix's cells are ordinary children, made by make and added by attach.
    if (dynamic_cast<NSMatrix*>(&control)) return;
    // A cell element is accepted when its class and the control's cellClass are related either
    // way. If the element's class is the more general one, the control's own cell class is used
    // instead. When several cells are given, the last one wins.
    RTClass* base = control.cellClass();
    NSCellRef cell;
    for (const xmlNode* c : elementChildren(n)) {
      const ElementKind* ck = objectKind(name(c));
      if (ck && ck->kind == Kind::Cell) {
        RTClass* elementBase = ck->cls();
        if (!class_isSubclassOf(elementBase, base) && !class_isSubclassOf(base, elementBase)) {
          log(c, "a <%s> cannot be the cell of a <%s>", name(c).c_str(), name(n).c_str());
          continue;
        }
        cell = std::dynamic_pointer_cast<NSCell>(instantiate(c, class_isSubclassOf(elementBase, base) ? elementBase : base, "class"));
        if (cell) {
          created_.push_back(cell);
          if (auto id = attr(c, "id")) ids_[*id] = cell;
          applyAttributes(c, *cell, false);
          // Checker allows only connectors under a cell, so every child queued here uses the cell
          // as its source.
          for (const xmlNode* cc : elementChildren(c)) connectors_.push_back({cc, cell});
        }
      }
    }
    // cellClass is used only when no cell element produced a cell.
    if (!cell && attr(n, "cellClass")) cell = std::dynamic_pointer_cast<NSCell>(instantiate(n, base, "cellClass"));
    if (cell) {
      // Cells made from an element were already recorded; only one made from cellClass still needs
      // adding.
      if (std::find(created_.begin(), created_.end(), cell) == created_.end()) created_.push_back(cell);
      // Defaults the control's own constructor gave its cell.
      cell->setEditable(control.cell()->isEditable());
      cell->setBezeled(control.cell()->isBezeled());
      cell->setType(control.cell()->type());
      control.setCell(cell);
    }
  }

  // The order of the casts matters. Pop-up buttons, matrices, tab views and table views are views,
  // so they are tested before the generic NSView branch. The tab and table branches fire only for
  // their own item types; any other child falls through to addSubview.
  void attach(const xmlNode* c, NSObject& parent, const NSObjectRef& child) {
    if (auto* window = dynamic_cast<NSWindow*>(&parent)) {
      if (auto view = std::dynamic_pointer_cast<NSView>(child)) {
        // The window's attributes were applied before its children were made, so the content view
        // takes the frame set in the file.
        view->setFrame(NSMakeRect(0, 0, window->frame().size.width, window->frame().size.height));
        window->setContentView(view);
      } else if (auto toolbar = std::dynamic_pointer_cast<NSToolbar>(child)) {
        window->setToolbar(toolbar);
      }
    } else if (auto* popUp = dynamic_cast<NSPopUpButton*>(&parent)) {
      if (auto item = std::dynamic_pointer_cast<NSMenuItem>(child)) {
        popUp->menu()->addItem(item);
        // The first item added to a pop-up that has nothing selected becomes the selection.
        if (popUp->indexOfSelectedItem() < 0) popUp->selectItemAtIndex(0);
      } else if (auto menu = std::dynamic_pointer_cast<NSMenu>(child)) {
        // Items attached before a <menu> child were added to the menu that this replaces.
        popUp->setMenu(menu);
      } else if (auto view = std::dynamic_pointer_cast<NSView>(child)) {
        popUp->addSubview(view);
      }
    } else if (auto* matrix = dynamic_cast<NSMatrix*>(&parent)) {
      if (auto cell = std::dynamic_pointer_cast<NSCell>(child)) {
        // columns is read from the matrix element for each cell; a value that atoll cannot read
        // gives 0, which is raised to 1.
        auto columns = attr(c->parent, "columns");
        matrix->addCell(cell, columns ? std::max<std::int64_t>(1, std::atoll(columns->c_str())) : 1);
        if (auto tip = attr(c, "toolTip")) matrix->setToolTip(*tip, cell.get());
      } else if (auto view = std::dynamic_pointer_cast<NSView>(child)) {
        matrix->addSubview(view);
      }
    } else if (auto* tabs = dynamic_cast<NSTabView*>(&parent); tabs && std::dynamic_pointer_cast<NSTabViewItem>(child)) {
      tabs->addTabViewItem(std::static_pointer_cast<NSTabViewItem>(child));
    } else if (auto* table = dynamic_cast<NSTableView*>(&parent); table && std::dynamic_pointer_cast<NSTableColumn>(child)) {
      table->addTableColumn(std::static_pointer_cast<NSTableColumn>(child));
    } else if (auto* view = dynamic_cast<NSView*>(&parent)) {
      if (auto sub = std::dynamic_pointer_cast<NSView>(child)) view->addSubview(sub);
    } else if (auto* menu = dynamic_cast<NSMenu*>(&parent)) {
      if (auto item = std::dynamic_pointer_cast<NSMenuItem>(child)) menu->addItem(item);
    } else if (auto* item = dynamic_cast<NSMenuItem*>(&parent)) {
      // Checker allows only a <menu> under a <menuItem>, so the cast is not null for children that
      // were made.
      item->setSubmenu(std::dynamic_pointer_cast<NSMenu>(child));
    } else if (auto* tabItem = dynamic_cast<NSTabViewItem*>(&parent)) {
      tabItem->setView(std::dynamic_pointer_cast<NSView>(child));
    } else if (auto* toolbar = dynamic_cast<NSToolbar*>(&parent)) {
      // Toolbar items are inserted at the end, keeping their order in the file.
      if (auto item = std::dynamic_pointer_cast<NSToolbarItem>(child)) toolbar->insertItem(item, static_cast<std::int64_t>(toolbar->items().size()));
    }
  }

  // The segment count equals the number of <segment> elements; each one's attributes are applied
  // by index. When several segments say selected="yes", the last one applied stays selected.
  void segments(const xmlNode* n, NSSegmentedControl& control) {
    std::vector<const xmlNode*> list;
    for (const xmlNode* c : elementChildren(n)) {
      if (name(c) == "segment") list.push_back(c);
    }
    if (list.empty()) return;
    control.setSegmentCount(static_cast<std::int64_t>(list.size()));
    for (std::size_t i = 0; i < list.size(); ++i) {
      const auto index = static_cast<std::int64_t>(i);
      const xmlNode* s = list[i];
      if (auto v = attr(s, "label")) control.setLabel(*v, index);
      if (auto v = attr(s, "toolTip")) control.segmentedCell()->setToolTip(*v, index);
      // atof gives 0 for text it cannot read.
      if (auto v = attr(s, "width")) control.setWidth(std::atof(v->c_str()), index);
      if (auto v = attr(s, "image")) {
        if (auto image = loadImage(s, *v)) control.setImage(image, index);
      }
      if (attr(s, "selected") == std::optional<std::string>("yes")) control.setSelectedSegment(index);
      for (const xmlNode* m : elementChildren(s)) {
        if (auto menu = std::dynamic_pointer_cast<NSMenu>(make(m, &control))) control.setMenu(menu, index);
      }
    }
  }

  // Without a bundle, or when the resource or file is missing, the result is null and a line is
  // logged here.
  NSImageRef loadImage(const xmlNode* n, const std::string& resource) {
    std::optional<std::string> path = bundle_ ? bundle_->pathForImageResource(resource) : std::nullopt;
    NSImageRef image = path ? NSImage::imageWithContentsOfFile(*path) : nullptr;
    if (!image) log(n, "no picture named %s", resource.c_str());
    return image;
  }

  // Named constants for integer properties, looked up per key. For example, alignment="center"
  // gives NSCenterTextAlignment. Keys and names not listed fall through to a decimal parse.
  static std::optional<std::int64_t> enumValue(const std::string& key, const std::string& text) {
    static const std::map<std::string, std::map<std::string, std::int64_t>> names{
        {"alignment", {{"left", NSLeftTextAlignment}, {"right", NSRightTextAlignment}, {"center", NSCenterTextAlignment}}},
        {"imagePosition", {{"noImage", NSNoImage}, {"imageOnly", NSImageOnly}, {"left", NSImageLeft},
                           {"right", NSImageRight}, {"below", NSImageBelow}, {"above", NSImageAbove},
                           {"overlaps", NSImageOverlaps}}},
        {"type", {{"null", NSNullCellType}, {"text", NSTextCellType}, {"image", NSImageCellType}}},
        {"state", {{"on", NSOnState}, {"off", NSOffState}, {"mixed", NSMixedState}}},
    };
    auto k = names.find(key);
    if (k == names.end()) return std::nullopt;
    auto v = k->second.find(text);
    if (v == k->second.end()) return std::nullopt;
    return v->second;
  }

  // Returns nullopt for text the kind cannot take. Bool accepts only the listed spellings. Integer
  // and Double must consume the whole text, so "12px" fails. Rect needs four numbers separated by
  // spaces or commas, so "0, 0, 200 100" gives NSMakeRect(0, 0, 200, 100).
  std::optional<KVValue> parseValue(const xmlNode* n, const std::string& key, KVKind kind, const std::string& text) {
    char* end = nullptr;
    switch (kind) {
      case KVKind::Bool:
        if (text == "YES" || text == "yes" || text == "true" || text == "1") return KVValue(true);
        if (text == "NO" || text == "no" || text == "false" || text == "0") return KVValue(false);
        return std::nullopt;
      case KVKind::Integer: {
        if (auto e = enumValue(key, text)) return KVValue(*e);
        long long v = std::strtoll(text.c_str(), &end, 10);
        // The empty check matters because strtoll on "" leaves end at the terminator, which would
        // otherwise pass.
        if (text.empty() || *end != '\0') return std::nullopt;
        return KVValue(v);
      }
      case KVKind::Double: {
        double v = std::strtod(text.c_str(), &end);
        if (text.empty() || *end != '\0') return std::nullopt;
        return KVValue(v);
      }
      case KVKind::Rect: {
        double v[4];
        const char* p = text.c_str();
        for (double& x : v) {
          while (*p == ' ' || *p == ',') ++p;
          x = std::strtod(p, &end);
          // A missing number stops the rect; "0 0 200" fails on the fourth value.
          if (end == p) return std::nullopt;
          p = end;
        }
        while (*p == ' ') ++p;
        if (*p != '\0') return std::nullopt;
        return KVValue(NSMakeRect(v[0], v[1], v[2], v[3]));
      }
      case KVKind::Image:
        if (auto image = loadImage(n, text)) return KVValue(image);
        return std::nullopt;
      case KVKind::String:
        return KVValue(text);
      default:
        return std::nullopt;
    }
  }

  // Each non-structural attribute is matched to a writable key of the object and set in document
  // order. An unknown key or an unreadable value is logged and skipped without stopping the load.
  // Images are not logged again because loadImage already did so.
  void applyAttributes(const xmlNode* n, NSObject& object, bool inMatrix) {
    const std::string e = name(n);
    for (const xmlAttr* a = n->properties; a != nullptr; a = a->next) {
      const std::string key = reinterpret_cast<const char*>(a->name);
      if (isStructuralAttribute(e, key, inMatrix)) continue;
      const std::string text = attr(n, key.c_str()).value_or("");
      auto kind = object.writableKeyKind(key);
      if (!kind) {
        log(n, "%s has no settable property %s", object.className().c_str(), key.c_str());
        continue;
      }
      auto value = parseValue(n, key, *kind, text);
      if (!value) {
        if (*kind != KVKind::Image) log(n, "\"%s\" is not a value for %s", text.c_str(), key.c_str());
        continue;
      }
      object.setValueForKey(*value, key);
    }
  }

  // Unknown ids give null, which callers report as an unknown source, target or destination.
  RTObject* resolve(const std::string& id) {
    if (id == "owner") return owner_;
    if (id == "application") return NSApp();
    auto it = ids_.find(id);
    return it == ids_.end() ? nullptr : it->second.get();
  }

  // Outlets hold shared references. The owner and the application are shared through
  // weak_from_this; when an object is not owned by a shared_ptr, lock gives null and the outlet is
  // logged as having an unknown destination.
  NSObjectRef resolveShared(const std::string& id) {
    auto it = ids_.find(id);
    if (it != ids_.end()) return it->second;
    RTObject* o = resolve(id);
    auto* object = dynamic_cast<NSObject*>(o);
    return object ? object->weak_from_this().lock() : nullptr;
  }

  RTObject* sourceOf(const PendingConnector& p) {
    if (p.source) return p.source.get();
    return resolve(attr(p.node, "source").value_or(""));
  }

  // A writable property on the source is tried first. Otherwise a setter is used, formed as "set"
  // plus the capitalised property plus ":", so "delegate" becomes "setDelegate:". It must be
  // registered with the outlet-setter signature, or the outlet is logged and skipped.
  void outlet(const PendingConnector& p) {
    // The dereferences are sound because Checker required these attributes.
    const std::string property = *attr(p.node, "property");
    const std::string destinationId = *attr(p.node, "destination");
    RTObject* source = sourceOf(p);
    NSObjectRef destination = resolveShared(destinationId);
    if (source == nullptr || !destination) {
      log(p.node, "outlet %s: unknown %s", property.c_str(), source == nullptr ? "source" : "destination");
      return;
    }
    if (auto* object = dynamic_cast<NSObject*>(source); object && object->writableKeyKind(property)) {
      object->setValueForKey(KVValue(destination), property);
      return;
    }
    std::string setter = "set" + property + ":";
    setter[3] = static_cast<char>(std::toupper(static_cast<unsigned char>(setter[3])));
    SEL sel = sel_registerName(setter.c_str());
    IMP imp = RTLookupImp(source, sel);
    if (imp == nullptr || *imp->type != typeid(void (*)(RTObject*, SEL, NSObjectRef))) {
      log(p.node, "%s has no outlet %s", class_getName(object_getClass(source)), property.c_str());
      return;
    }
    msgSend<NSOutletSetter>(source, sel, destination);
  }

  // The target must implement the selector with the action signature void(RTObject* sender). Only
  // controls, menu items and toolbar items can be sources; any other source logs and is left
  // unconnected.
  void action(const PendingConnector& p) {
    const std::string selector = *attr(p.node, "selector");
    RTObject* source = sourceOf(p);
    RTObject* target = resolve(*attr(p.node, "target"));
    SEL sel = sel_registerName(selector.c_str());
    if (source == nullptr || target == nullptr) {
      log(p.node, "action %s: unknown %s", selector.c_str(), source == nullptr ? "source" : "target");
      return;
    }
    IMP imp = RTLookupImp(target, sel);
    if (imp == nullptr || *imp->type != typeid(void (*)(RTObject*, SEL, RTObject*))) {
      log(p.node, "%s has no action %s", class_getName(object_getClass(target)), selector.c_str());
      return;
    }
    if (auto* control = dynamic_cast<NSControl*>(source)) {
      control->setTarget(target);
      control->setAction(sel);
    } else if (auto* item = dynamic_cast<NSMenuItem*>(source)) {
      item->setTarget(target);
      item->setAction(sel);
    } else if (auto* toolbarItem = dynamic_cast<NSToolbarItem*>(source)) {
      toolbarItem->setTarget(target);
      toolbarItem->setAction(sel);
    } else {
      log(p.node, "%s sends no actions", class_getName(object_getClass(source)));
    }
  }

  // The binding name must be one the source exposes. Only the first key-path component is checked
  // against the observed object: "selection.name" checks the key "selection". Each option with
  // null="yes" is an empty value; otherwise its value is the element's text.
  void binding(const PendingConnector& p) {
    const std::string bindingName = *attr(p.node, "name");
    const std::string keyPath = *attr(p.node, "keyPath");
    auto* source = dynamic_cast<NSObject*>(sourceOf(p));
    auto* observed = dynamic_cast<NSObject*>(resolve(*attr(p.node, "to")));
    if (source == nullptr || observed == nullptr) {
      log(p.node, "binding %s: the %s cannot be bound", bindingName.c_str(), source == nullptr ? "source" : "observed object");
      return;
    }
    auto exposed = source->exposedBindings();
    if (std::find(exposed.begin(), exposed.end(), bindingName) == exposed.end()) {
      log(p.node, "%s has no binding %s", source->className().c_str(), bindingName.c_str());
      return;
    }
    const std::string first = keyPath.substr(0, keyPath.find('.'));
    if (!observed->hasKey(first)) {
      log(p.node, "binding %s: %s has no key %s", bindingName.c_str(), observed->className().c_str(), first.c_str());
      return;
    }
    KVDict options;
    for (const xmlNode* o : elementChildren(p.node)) {
      options[*attr(o, "key")] = attr(o, "null") == std::optional<std::string>("yes") ? KVValue() : KVValue(textOf(o));
    }
    source->bind(bindingName, observed, keyPath, options);
  }

  std::string file_;
  const NSBundle* bundle_;
  RTObject* owner_;
  // Holds every id from the file except segment ids; Checker guarantees each id appears once.
  std::map<std::string, NSObjectRef> ids_;
  std::vector<NSObjectRef> created_;
  std::vector<PendingConnector> connectors_;
};

// libxml2 reports errors through a per-thread handler; the first one is kept for the log.
struct ErrorCapture {
  // Installs a handler that keeps only the first libxml2 error, with trailing newlines stripped.
  // The destructor restores the previous handler and context. Copying is deleted because the
  // handler holds this.
  ErrorCapture() : previous(xmlStructuredError), previousContext(xmlStructuredErrorContext) {
    xmlSetStructuredErrorFunc(this, [](void* self, xmlErrorPtr error) {
      auto* capture = static_cast<ErrorCapture*>(self);
      if (capture->message.empty() && error != nullptr && error->message != nullptr) {
        capture->message = error->message;
        while (!capture->message.empty() && capture->message.back() == '\n') capture->message.pop_back();
        capture->line = error->line;
      }
    });
  }
  ~ErrorCapture() { xmlSetStructuredErrorFunc(previousContext, previous); }
  ErrorCapture(const ErrorCapture&) = delete;
  ErrorCapture& operator=(const ErrorCapture&) = delete;
  xmlStructuredErrorFunc previous;
  void* previousContext;
  std::string message;
  int line = 0;
};

std::vector<NSObjectRef>& processLifetimeObjects() {
  // Allocated and never deleted, so objects kept here are not destroyed during static destruction
  // at exit.
  static auto* kept = new std::vector<NSObjectRef>;
  return *kept;
}

}  // namespace

// Calls runtimeClass for every class in the element table and a few others. The static initializer
// makes this happen once per process, before any checking or building.
void registerAppKitClasses() {
  static const bool done = [] {
    for (const auto& [element, kind] : objectElements()) kind.cls();
    NSResponder::runtimeClass();
    NSTableHeaderCell::runtimeClass();
    NSSegmentedCell::runtimeClass();
    NSText::runtimeClass();
    return true;
  }();
  (void)done;
}

// Returns false with one log line when the text fails parsing or checking; nothing is built in
// that case. Once checking passes, the result is true even if single objects or connections
// failed, since those only log.
bool NSNibLoadData(std::string_view xml, const std::string& name, const NSBundle* bundle, RTObject* owner,
                   std::vector<NSObjectRef>* topLevelObjects) {
  registerAppKitClasses();
  // The size limit exists because xmlReadMemory takes the length as an int.
  if (xml.size() > static_cast<std::size_t>(INT32_MAX)) {
    NSLog("Interface file %s: too large", name.c_str());
    return false;
  }
  // doc lives until the function returns, after build, so the node pointers queued in Builder stay
  // valid while connectors are applied.
  std::unique_ptr<xmlDoc, decltype(&xmlFreeDoc)> doc(nullptr, &xmlFreeDoc);
  ErrorCapture errors;
  {
    // XML_PARSE_NONET stops libxml2 from fetching anything over the network; XML_PARSE_NOCDATA
    // merges CDATA sections into text nodes.
    doc.reset(xmlReadMemory(xml.data(), static_cast<int>(xml.size()), name.c_str(), nullptr,
                            XML_PARSE_NONET | XML_PARSE_NOCDATA));
  }
  if (!doc) {
    NSLog("Interface file %s: line %d: not well-formed XML: %s", name.c_str(), errors.line,
          errors.message.empty() ? "unreadable" : errors.message.c_str());
    return false;
  }
  if (doc->intSubset != nullptr || doc->extSubset != nullptr) {
    NSLog("Interface file %s: document type declarations are not allowed", name.c_str());
    return false;
  }
  const xmlNode* root = xmlDocGetRootElement(doc.get());
  if (root == nullptr) {
    NSLog("Interface file %s: empty document", name.c_str());
    return false;
  }
  if (auto problem = Checker().check(root)) {
    NSLog("Interface file %s: line %ld: %s", name.c_str(), problem->line, problem->reason.c_str());
    return false;
  }
  Builder builder(name, bundle, owner);
  std::vector<NSObjectRef> top = builder.build(root);
  // With a vector, the caller owns the top-level objects. Without one, they are added to the
  // process-wide list so they stay alive; objects nested inside are owned by their parents.
  if (topLevelObjects != nullptr) {
    *topLevelObjects = std::move(top);
  } else {
    auto& kept = processLifetimeObjects();
    kept.insert(kept.end(), top.begin(), top.end());
  }
  return true;
}

// Looks up the resource with the "nib" extension. The full path becomes the file name in log
// lines, and the bundle is used to find images.
bool NSNibLoadFromBundle(const NSBundle& bundle, const std::string& name, RTObject* owner,
                         std::vector<NSObjectRef>* topLevelObjects) {
  auto path = bundle.pathForResource(name, "nib");
  if (!path) {
    NSLog("Interface file %s not found in %s", name.c_str(), bundle.bundlePath().c_str());
    return false;
  }
  std::ifstream in(*path, std::ios::binary);
  std::string xml((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Reading to the end sets eof, which counts as success. A file that failed to open sets failbit
  // without eof, so it is reported here.
  if (!in.good() && !in.eof()) {
    NSLog("Interface file %s could not be read", path->c_str());
    return false;
  }
  return NSNibLoadData(xml, *path, &bundle, owner, topLevelObjects);
}
