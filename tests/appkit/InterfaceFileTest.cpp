// Interface files: the objects, outlets, actions, bindings, custom classes and awake messages
// they make, loading through a bundle, and damaged files that fail or skip their piece with a
// log line instead of crashing.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "TestEnvironment.h"
#include "appkit/NSController.h"
#include "appkit/NSControl.h"
#include "appkit/NSNib.h"
#include "appkit/NSWindow.h"
#include "foundation/NSBundle.h"
#include "foundation/NSUserDefaults.h"

namespace fs = std::filesystem;

namespace {

// An owner that is an NSObject: outlets through key-value coding, an action, a bound property.
class PaneOwner : public NSObject {
 public:
  // Registers the runtime class "TestPaneOwner" once, on the first call, as a subclass of
  // NSObject's class. It adds two methods the loader sends by selector. The clearCache: action
  // records its sender. awakeFromNib notes whether the window outlet was already connected when it
  // ran.
  static RTClass* runtimeClass() {
    static RTClass* const cls = [] {
      RTClass* c = NSRegisterObjectClass<PaneOwner>("TestPaneOwner", NSObject::runtimeClass());
      class_addMethod(c, sel_registerName("clearCache:"), +[](RTObject* self, SEL, RTObject* sender) {
        static_cast<PaneOwner*>(self)->clicks.push_back(sender);
      });
      class_addMethod(c, sel_registerName("awakeFromNib"), +[](RTObject* self, SEL) {
        auto* owner = static_cast<PaneOwner*>(self);
        owner->awokeWithWindow = owner->window != nullptr;
      });
      return c;
    }();
    return cls;
  }
  // Setting isa makes messages sent to this object find the methods of the class registered above.
  PaneOwner() { isa = runtimeClass(); }
  // "window" is the outlet the file connects, and its setter keeps the value as an NSWindow.
  // "pluginVersion" is a fixed string that the display-pattern binding reads.
  const KVPropertyTable& keyValueProperties() const override {
    static const KVPropertyTable table(
        &NSObject::keyValueProperties(),
        {{"window", KVReadWrite<PaneOwner>(KVKind::Object, [](const PaneOwner& o) { return o.window; },
                                           [](PaneOwner& o, const KVValue& v) { o.window = v.object<NSWindow>(); })},
         {"pluginVersion", KVReadOnly<PaneOwner>(KVKind::String, [](const PaneOwner&) { return std::string("2.1 (312)"); })}});
    return table;
  }
  std::shared_ptr<NSWindow> window;
  // Senders of clearCache:, one entry per action call, in order.
  std::vector<RTObject*> clicks;
  bool awokeWithWindow = false;
};

// The top-level objects are the direct children of objects: the controller and the window, in that
// order. ids name objects for bindings and outlets, and "owner" names the object passed to the
// loader as owner.
const char* kGoodFile = R"(<?xml version="1.0" encoding="UTF-8"?>
<interface version="1">
  <objects>
    <userDefaultsController id="defaults"/>
    <window id="win" title="Mirovia" frame="0 0 400 300" level="8">
      <view frame="0 0 400 300">
        <button id="badge" type="check" title="Show badges" frame="10 10 200 18" toolTip="tip">
          <binding name="value" to="defaults" keyPath="values.MRVShowBadge"/>
        </button>
        <button id="clear" title="Clear" frame="10 40 100 28">
          <action selector="clearCache:" target="owner"/>
        </button>
        <textField id="version" cellClass="TestRuntimeOnlyCell" editable="NO" frame="10 80 200 27">
          <binding name="displayPatternValue1" to="owner" keyPath="pluginVersion">
            <option key="NSDisplayPattern">Version %{value1}@</option>
          </binding>
        </textField>
        <popUpButton id="choice" frame="10 120 200 26">
          <menuItem title="One" tag="1"/>
          <menuItem title="Two" tag="2"><menu title="More"><menuItem title="Deep"/></menu></menuItem>
        </popUpButton>
        <tableView id="table" frame="10 160 300 100">
          <tableColumn identifier="email" title="Address" headerToolTip="The address"/>
        </tableView>
      </view>
    </window>
  </objects>
  <connections>
    <outlet source="owner" property="window" destination="win"/>
  </connections>
</interface>)";

// Creates, on the first call only, the runtime subclass of the text field cell that the file names
// in cellClass; it has to exist before loading for that name to resolve.
RTClass* runtimeOnlyCellClass() {
  static RTClass* const cls = objc_createClass(NSTextFieldCell::runtimeClass(), "TestRuntimeOnlyCell");
  return cls;
}

// Searches below root by identifier and returns null both when nothing matches and when the match
// is not a T.
template <class T>
T* find(NSView* root, const std::string& identifier) {
  return dynamic_cast<T*>(root->viewWithIdentifier(identifier));
}

// One load exercises every kind of connection; the checks afterwards go through the owner's window
// outlet to reach each control.
TEST(InterfaceFile, MakesObjectsAndConnectsOutletsActionsBindingsAndCustomClasses) {
  ScopedTempHome home;
  runtimeOnlyCellClass();
  auto& defaults = NSUserDefaults::standardUserDefaults();
  // Set before loading, so the bound check box starts on, which shows the binding read the setting
  // during the load.
  defaults.setBool(true, "MRVShowBadge");
  auto owner = std::make_shared<PaneOwner>();
  std::vector<NSObjectRef> top;
  ASSERT_TRUE(NSNibLoadData(kGoodFile, "Good", nullptr, owner.get(), &top));
  ASSERT_EQ(top.size(), 2u);  // the controller and the window
  ASSERT_TRUE(owner->window);
  // The outlet holds the same window object that the load returned as its second top-level object.
  EXPECT_EQ(owner->window, top[1]);
  EXPECT_TRUE(owner->awokeWithWindow);  // awakeFromNib came after the outlets
  EXPECT_EQ(owner->window->title(), "Mirovia");
  EXPECT_EQ(owner->window->level(), 8);

  NSView* content = owner->window->contentView().get();
  auto* badge = find<NSButton>(content, "badge");
  ASSERT_NE(badge, nullptr);
  EXPECT_EQ(badge->state(), NSOnState);
  EXPECT_EQ(badge->toolTip(), "tip");
  // The click turns the box off, and the binding writes that back to the setting.
  badge->performClick();
  EXPECT_FALSE(defaults.boolForKey("MRVShowBadge"));

  auto* clear = find<NSButton>(content, "clear");
  // The action's target "owner" makes the click send clearCache: to the owner, with the button as
  // sender.
  clear->performClick();
  ASSERT_EQ(owner->clicks.size(), 1u);
  EXPECT_EQ(owner->clicks[0], clear);

  auto* version = find<NSTextField>(content, "version");
  // The cell is an instance of the runtime-only class while still acting as the text field cell it
  // derives from.
  EXPECT_EQ(version->cell()->className(), "TestRuntimeOnlyCell");
  EXPECT_FALSE(version->isEditable());
  EXPECT_EQ(version->stringValue(), "Version 2.1 (312)");

  auto* choice = find<NSPopUpButton>(content, "choice");
  ASSERT_EQ(choice->numberOfItems(), 2);
  // The nested menu element became the submenu of the second item.
  EXPECT_EQ(choice->menu()->itemAtIndex(1)->submenu()->itemAtIndex(0)->title(), "Deep");

  auto* table = find<NSTableView>(content, "table");
  ASSERT_EQ(table->numberOfColumns(), 1);
  EXPECT_EQ(table->tableColumns()[0]->title(), "Address");
  EXPECT_EQ(table->tableColumns()[0]->headerToolTip(), "The address");
}

// A bundle looks for interface files in its Contents/Resources folder under the given name with
// ".nib" appended. A name with no such file fails and logs one line.
TEST(InterfaceFile, LoadsThroughTheBundleFromItsResources) {
  ScopedTempHome home;
  fs::path bundle = fs::path(home.path()) / "Test.bundle";
  fs::create_directories(bundle / "Contents/Resources");
  // The temporary ofstream flushes and closes at the end of this statement, before the bundle
  // reads the file.
  std::ofstream(bundle / "Contents/Resources/Pane.nib") << kGoodFile;
  auto b = NSBundle::bundleWithPath(bundle.string());
  auto owner = std::make_shared<PaneOwner>();
  std::vector<NSObjectRef> top;
  EXPECT_TRUE(b->loadNibNamed("Pane", owner.get(), &top));
  EXPECT_EQ(top.size(), 2u);
  LogCapture log;
  EXPECT_FALSE(b->loadNibNamed("Missing", owner.get(), &top));
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_NE(log.lines()[0].find("Interface file Missing not found"), std::string::npos);
}

// Builds a document with depth empty views nested one inside another, for the nesting limits.
std::string nested(int depth) {
  std::string s = R"(<interface version="1"><objects>)";
  for (int i = 0; i < depth; ++i) s += "<view>";
  for (int i = 0; i < depth; ++i) s += "</view>";
  return s + "</objects></interface>";
}

// Files the format check refuses as a whole: nothing is made, one clear line is logged.
TEST(InterfaceFile, DamagedFilesFailWithOneLogLine) {
  struct Case {
    const char* what;
    std::string xml;
    const char* logged;
  };
  // Each case gives its problem, the text, and a piece the single log line must contain. The
  // 10,000-deep case only asks for "line", meaning the log line points at a place in the file. The
  // 220 case shows the format's own limit lies below 220 levels.
  const std::vector<Case> cases = {
      {"not well-formed", "<interface version=\"1\"><objects><view></objects>", "not well-formed XML"},
      {"empty", "", "not well-formed XML"},
      {"wrong root", "<nib/>", "the root element must be <interface>"},
      {"unknown version", "<interface version=\"7\"><objects/></interface>", "version=\"1\""},
      {"unknown element", "<interface version=\"1\"><objects><gizmo/></objects></interface>", "<gizmo> cannot stand"},
      {"misplaced element", "<interface version=\"1\"><objects><view><menuItem/></view></objects></interface>",
       "<menuItem> cannot stand in <view>"},
      {"duplicate id", "<interface version=\"1\"><objects><view id=\"a\"/><view id=\"a\"/></objects></interface>",
       "used twice"},
      {"binding without key path",
       "<interface version=\"1\"><objects><button><binding name=\"value\" to=\"owner\"/></button></objects></interface>",
       "needs the attribute keyPath"},
      {"text in a view", "<interface version=\"1\"><objects><view>hello</view></objects></interface>", "text is not allowed"},
      {"entity expansion",
       "<!DOCTYPE interface [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;\">]>"
       "<interface version=\"1\"><objects><button title=\"&b;\"/></objects></interface>",
       "document type declarations are not allowed"},
      {"10,000 deep", nested(10000), "line"},
      {"deeper than the format allows", nested(220), "nested too deeply"},
  };
  for (const auto& c : cases) {
    LogCapture log;
    std::vector<NSObjectRef> top;
    // Neither bundle nor owner is given; a file refused as a whole must also leave the top-level
    // list empty.
    EXPECT_FALSE(NSNibLoadData(c.xml, "Damaged", nullptr, nullptr, &top)) << c.what;
    EXPECT_TRUE(top.empty()) << c.what;
    ASSERT_EQ(log.lines().size(), 1u) << c.what;
    // Every line names the file by the name passed to the loader.
    EXPECT_NE(log.lines()[0].find("Interface file Damaged"), std::string::npos) << c.what;
    EXPECT_NE(log.lines()[0].find(c.logged), std::string::npos) << c.what << ": " << log.lines()[0];
  }
}

// Pieces that cannot be made or connected are skipped with a line each; the rest loads.
TEST(InterfaceFile, BrokenPiecesAreSkippedAndTheRestLoads) {
  ScopedTempHome home;
  // Eight problems, one logged line each: an unknown class, an unknown action, a binding to a
  // missing key, and an unknown binding name. Also a cell class of the wrong kind, an unknown
  // attribute, a frame that does not parse, and an unknown outlet.
  const char* xml = R"(<interface version="1">
  <objects>
    <userDefaultsController id="defaults"/>
    <view id="root">
      <button id="a" class="NoSuchClass" title="Kept">
        <action selector="noSuchAction:" target="owner"/>
        <binding name="value" to="owner" keyPath="noSuchKey"/>
        <binding name="noSuchBinding" to="defaults" keyPath="values.X"/>
      </button>
      <textField id="b" cellClass="NSButton" noSuchProperty="1" frame="1 2 x"/>
    </view>
  </objects>
  <connections>
    <outlet source="owner" property="noSuchOutlet" destination="root"/>
  </connections>
</interface>)";
  auto owner = std::make_shared<PaneOwner>();
  LogCapture log;
  std::vector<NSObjectRef> top;
  // The load still succeeds, because each problem here spoils only one piece.
  ASSERT_TRUE(NSNibLoadData(xml, "Partial", nullptr, owner.get(), &top));
  // Index 0 is the defaults controller, so the root view is at index 1.
  auto root = std::dynamic_pointer_cast<NSView>(top.at(1));
  ASSERT_TRUE(root);
  auto* a = find<NSButton>(root.get(), "a");
  ASSERT_NE(a, nullptr);
  // NoSuchClass was replaced by the class the element names, and the button keeps its other
  // attributes, such as the title.
  EXPECT_EQ(a->className(), "NSButton");
  EXPECT_EQ(a->title(), "Kept");
  // The owner has no noSuchAction: method, so no action is set; in the same way, the binding to
  // the missing key is not made.
  EXPECT_EQ(a->action(), nullptr);
  EXPECT_FALSE(a->infoForBinding(NSValueBinding));
  auto* b = find<NSTextField>(root.get(), "b");
  ASSERT_NE(b, nullptr);
  // The class named in cellClass is not a text field cell, so the field keeps a text field cell.
  EXPECT_TRUE(dynamic_cast<NSTextFieldCell*>(b->cell().get()));
  // Each expected text must appear in some line that starts with the file name and a line number.
  // The order of the lines is not checked, but their count must match exactly.
  const std::vector<std::string> expected = {
      "unknown class NoSuchClass, using NSButton instead",
      "class NSButton is not a kind of NSTextFieldCell",
      "has no settable property noSuchProperty",
      "\"1 2 x\" is not a value for frame",
      "has no outlet noSuchOutlet",
      "has no action noSuchAction:",
      "TestPaneOwner has no key noSuchKey",
      "has no binding noSuchBinding",
  };
  auto lines = log.lines();
  EXPECT_EQ(lines.size(), expected.size());
  for (const auto& e : expected) {
    bool seen = std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.find(e) != std::string::npos && l.find("Interface file Partial: line ") == 0;
    });
    EXPECT_TRUE(seen) << e;
  }
}

// The owner's class derives from the runtime root class, not NSObject, so it has no key-value
// coding. The outlet "panel" is then set by sending setPanel: with the destination object.
TEST(InterfaceFile, AnOwnerThatIsNotAnObjectOfTheModelGetsOutletsThroughItsSetter) {
  RTClass* cls = objc_createClass(RTRootClass(), "TestPlainOwner");
  // Static because the added method is a plain function pointer that cannot capture; it stores the
  // object the loader sends.
  static NSObjectRef received;
  class_addMethod(cls, sel_registerName("setPanel:"), +[](RTObject*, SEL, NSObjectRef o) { received = o; });
  RTObject plain(cls);
  const char* xml = R"(<interface version="1"><objects><window id="w" title="Panel"/></objects>
    <connections><outlet source="owner" property="panel" destination="w"/></connections></interface>)";
  // nullptr for the top-level list, so the loader itself has to keep the window alive.
  ASSERT_TRUE(NSNibLoadData(xml, "Plain", nullptr, &plain, nullptr));
  auto window = std::dynamic_pointer_cast<NSWindow>(received);
  ASSERT_TRUE(window);
  EXPECT_EQ(window->title(), "Panel");  // kept alive by the load, as no place was given
  // Releases the window held in the static so that it does not outlive the test.
  received.reset();
}

}  // namespace
