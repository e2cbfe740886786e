// The interface object model without a display: key-value observing, bindings (settings
// through the defaults controller, lists into tables, display patterns), controls and their
// cells, windows, sheets, menus and toolbars, and the peer hook a realiser attaches to.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "TestEnvironment.h"
#include "appkit/NSAlert.h"
#include "appkit/NSController.h"
#include "appkit/NSControl.h"
#include "appkit/NSWindow.h"
#include "foundation/NSUserDefaults.h"
#include "foundation/RunLoop.h"

namespace {

// A model object with one list property and one text property, as an owner of an interface.
class Owner : public NSObject {
 public:
  // Builds the key table once, on the first call, and every Owner shares it. It chains to
  // NSObject's table as its parent, so keys not listed here are looked up there. "items" is
  // read-only and hands out the whole array. "version" writes through setVersion, so a write made
  // by key-value coding is announced to observers just like a direct call.
  const KVPropertyTable& keyValueProperties() const override {
    static const KVPropertyTable table(
        &NSObject::keyValueProperties(),
        {{"items", KVReadOnly<Owner>(KVKind::Any, [](const Owner& o) { return o.items; })},
         {"version", KVReadWrite<Owner>(KVKind::String, [](const Owner& o) { return o.version; },
                                        [](Owner& o, const KVValue& v) { o.setVersion(v.stringValue()); })}});
    return table;
  }
  // Announces an insertion at the old end of the list, around the push. Observers that ask for
  // prior notice hear it before the element exists, and the others hear it after; both get the
  // same index. With two items already present, at is 2 and the change carries the indexes {2},
  // which the key-path test expects.
  void append(KVValue value) {
    std::size_t at = items.size();
    willChange(NSKeyValueChange::Insertion, {at}, "items");
    items.push_back(std::move(value));
    didChange(NSKeyValueChange::Insertion, {at}, "items");
  }
  // Goes through setAndAnnounce, which compares before storing. The first test shows that writing
  // the same text sends nothing, while new text sends one change carrying both the old and the new
  // string.
  void setVersion(std::string v) { setAndAnnounce("version", version, std::move(v)); }
  KVArray items;
  std::string version;
};

// Element type for Owner's list; its single read-only "email" key is what the path "items.email"
// reaches into for each row.
class Row : public NSObject {
 public:
  explicit Row(std::string email) : email(std::move(email)) {}
  const KVPropertyTable& keyValueProperties() const override {
    static const KVPropertyTable table(
        &NSObject::keyValueProperties(), {{"email", KVReadOnly<Row>(KVKind::String, [](const Row& r) { return r.email; })}});
    return table;
  }
  std::string email;
};

// Observer that keeps every notification in arrival order, key path and change side by side, so
// tests can check both the count and the content of each call.
class Recorder : public NSObject {
 public:
  void observeValueForKeyPath(const std::string& keyPath, NSObject*, const KVChange& change, void*) override {
    paths.push_back(keyPath);
    changes.push_back(change);
  }
  std::vector<std::string> paths;
  std::vector<KVChange> changes;
};

// Stands in for the peer a realiser attaches to a view; it records the names of the keys the view
// reports as changed, in order and with repeats.
struct PeerLog : NSViewPeer {
  void viewDidChange(NSView&, const std::string& key) override { keys.push_back(key); }
  std::vector<std::string> keys;
};

// Registers the same observer for the same path three times. The single recorded change shows the
// repeats are merged into one registration, and one removeObserver afterwards silences it
// completely.
TEST(KeyValueObserving, OneRegistrationPerObserverAndPathWithOldAndNewValues) {
  auto owner = std::make_shared<Owner>();
  Recorder recorder;
  for (int i = 0; i < 3; ++i) {
    owner->addObserver(&recorder, "version", NSKeyValueObservingOptionNew | NSKeyValueObservingOptionOld);
  }
  owner->setVersion("2.1 (312)");
  ASSERT_EQ(recorder.changes.size(), 1u);
  EXPECT_EQ(recorder.changes[0].oldValue->stringValue(), "");
  EXPECT_EQ(recorder.changes[0].newValue->stringValue(), "2.1 (312)");
  owner->setVersion("2.1 (312)");  // no change, no call
  EXPECT_EQ(recorder.changes.size(), 1u);
  owner->removeObserver(&recorder, "version");
  owner->setVersion("3");
  EXPECT_EQ(recorder.changes.size(), 1u);
}

// Covers both lifetime orders. An observer destroyed first must take its registration with it. An
// observed object destroyed first must leave nothing behind that stops the same observer from
// registering elsewhere.
TEST(KeyValueObserving, ObserverThatGoesAwayTakesItsRegistrationWithIt) {
  auto owner = std::make_shared<Owner>();
  {
    Recorder recorder;
    owner->addObserver(&recorder, "version", NSKeyValueObservingOptionNew);
    EXPECT_EQ(owner->observationCount(), 1u);
  }
  EXPECT_EQ(owner->observationCount(), 0u);
  owner->setVersion("after");  // would call into the destroyed observer otherwise

  // And the other way round: the observed object goes first.
  Recorder recorder;
  {
    auto shortLived = std::make_shared<Owner>();
    // Options of 0 ask for neither the old nor the new value; the registration only has to exist
    // when shortLived is destroyed at the end of this scope.
    shortLived->addObserver(&recorder, "version", 0);
  }
  owner->addObserver(&recorder, "version", NSKeyValueObservingOptionNew);
  owner->setVersion("again");
  // Exactly one change: the destroyed shortLived object left no second registration and no stale
  // call behind.
  EXPECT_EQ(recorder.changes.size(), 1u);
}

TEST(KeyValueObserving, KeyPathsThroughListsAndInsertionsWithIndexes) {
  auto owner = std::make_shared<Owner>();
  owner->append(std::make_shared<Row>("a@example.org"));
  owner->append(std::make_shared<Row>("b@example.org"));
  // When the first part of a key path is an array, the rest of the path is applied to each element
  // and the results are collected in order, so this yields an array of the two emails.
  KVValue emails = owner->valueForKeyPath("items.email");
  ASSERT_TRUE(emails.is<KVArray>());
  EXPECT_EQ((*emails.get<KVArray>())[1].stringValue(), "b@example.org");

  Recorder recorder;
  // The Prior option makes each change arrive twice, once before with isPrior set and once after.
  // New adds the value of the whole path, so the second call carries the collected array of three
  // emails.
  owner->addObserver(&recorder, "items.email", NSKeyValueObservingOptionNew | NSKeyValueObservingOptionPrior);
  owner->append(std::make_shared<Row>("c@example.org"));
  ASSERT_EQ(recorder.changes.size(), 2u);
  EXPECT_TRUE(recorder.changes[0].isPrior);
  EXPECT_EQ(recorder.changes[1].kind, NSKeyValueChange::Insertion);
  EXPECT_EQ(recorder.changes[1].indexes, std::vector<std::size_t>{2});
  EXPECT_EQ(recorder.changes[1].newValue->get<KVArray>()->size(), 3u);
}

// Each of the three failing calls must log one line and return nil or false instead of aborting.
TEST(KeyValueCoding, UnknownAndReadOnlyKeysAreLoggedNotFatal) {
  LogCapture log;
  NSButton button;
  EXPECT_TRUE(button.valueForKey("noSuchKey").isNil());
  EXPECT_FALSE(button.setValueForKey(KVValue(1), "noSuchKey"));
  // "cell" exists on a button but cannot be set through key-value coding, so this counts as the
  // third logged failure.
  EXPECT_FALSE(button.setValueForKey(KVValue(1), "cell"));
  ASSERT_EQ(log.lines().size(), 3u);
  EXPECT_NE(log.lines()[0].find("not key value coding-compliant for the key noSuchKey"), std::string::npos);
  // Keys a control does not hold itself are its cell's.
  EXPECT_TRUE(button.setValueForKey(KVValue("Show badges"), "title"));
  EXPECT_EQ(button.cell()->title(), "Show badges");
}

// The binding runs both ways: a change to the MRVShowBadge setting moves the check box, and a
// click on the box writes the setting. After unbind, neither direction holds.
TEST(Bindings, CheckBoxBoundToSettingFollowsItAndWritesUserClicksBack) {
  ScopedTempHome home;
  // Declares the test's own thread the main thread, so changes made on it reach the bound box
  // without pumping a run loop; the checks below rely on that.
  NSRunLoop::setMainThreadToCurrent();
  auto& defaults = NSUserDefaults::standardUserDefaults();
  // Registered defaults give the key a value without writing one, so the box starts off before
  // anything is set.
  defaults.registerDefaults({{"MRVShowBadge", PlistValue(false)}});
  NSUserDefaultsController controller(defaults);

  auto box = std::make_shared<NSButton>();
  box->setButtonType(NSSwitchButton);
  auto peer = std::make_shared<PeerLog>();
  box->setPeer(peer);
  // The key path starts with "values", which leads through the controller to the setting of that
  // name.
  ASSERT_TRUE(box->bind(NSValueBinding, &controller, "values.MRVShowBadge"));
  EXPECT_EQ(box->state(), NSOffState);

  defaults.setBool(true, "MRVShowBadge");  // changed elsewhere: the box follows
  EXPECT_EQ(box->state(), NSOnState);
  // The state change must also reach the peer, which is how a realiser would learn to redraw the
  // box.
  EXPECT_NE(std::find(peer->keys.begin(), peer->keys.end(), "state"), peer->keys.end());

  // performClick toggles a switch button, here from on to off, and the binding then writes false
  // back to the setting.
  box->performClick();  // the user unticks it: the setting follows
  EXPECT_FALSE(defaults.boolForKey("MRVShowBadge"));
  EXPECT_EQ(box->state(), NSOffState);

  // infoForBinding reports the observed object and key path exactly as they were passed to bind,
  // and returns nothing once the binding is removed.
  auto info = box->infoForBinding(NSValueBinding);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->observedObject, &controller);
  EXPECT_EQ(info->observedKeyPath, "values.MRVShowBadge");

  box->unbind(NSValueBinding);
  EXPECT_FALSE(box->infoForBinding(NSValueBinding));
  // After unbind, setting the value to true again leaves the box off: no registration remains to
  // carry the change across.
  defaults.setBool(true, "MRVShowBadge");
  EXPECT_EQ(box->state(), NSOffState);
}

// A setting written on another thread must not touch the box on that thread. The change is queued
// for the main thread and shows only once that thread's queued work runs.
TEST(Bindings, SettingChangedOnAnotherThreadArrivesOnTheMainThread) {
  ScopedTempHome home;
  NSRunLoop::setMainThreadToCurrent();
  auto& defaults = NSUserDefaults::standardUserDefaults();
  NSUserDefaultsController controller(defaults);
  NSButton box;
  box.setButtonType(NSSwitchButton);
  box.bind(NSValueBinding, &controller, "values.MRVUseFlickr");
  // join makes sure the write has finished before the first check, so the off state there cannot
  // be a matter of timing.
  std::thread writer([&] { defaults.setBool(true, "MRVUseFlickr"); });
  writer.join();
  EXPECT_EQ(box.state(), NSOffState);  // not yet: only the main thread touches the interface
  // pumpMainUntil runs the main thread's queued work until the condition holds, and its result
  // tells whether it ever did.
  EXPECT_TRUE(pumpMainUntil([&] { return box.state() == NSOnState; }));
}

// A display-pattern binding puts the bound value in place of %{value1}@ and redoes this whenever
// the value changes. A transformer option first turns the bound value into a different one.
TEST(Bindings, OptionsTransformAndFillDisplayPatterns) {
  auto owner = std::make_shared<Owner>();
  owner->setVersion("2.1 (312)");
  NSTextField label;
  ASSERT_TRUE(label.bind(NSDisplayPatternValue1Binding, owner.get(), "version",
                         {{NSDisplayPatternBindingOption, KVValue("Version %{value1}@")}}));
  EXPECT_EQ(label.stringValue(), "Version 2.1 (312)");
  owner->setVersion("2.2 (400)");
  EXPECT_EQ(label.stringValue(), "Version 2.2 (400)");

  NSButton box;
  box.setButtonType(NSSwitchButton);
  // NSIsNil turns the bound value into whether it is nil. version holds a string, so the result is
  // false and the box comes out disabled.
  ASSERT_TRUE(box.bind(NSEnabledBinding, owner.get(), "version", {{NSValueTransformerNameBindingOption, KVValue(NSIsNilTransformerName)}}));
  EXPECT_FALSE(box.isEnabled());

  LogCapture log;
  // One failure is an unknown binding name and the other a key the owner lacks; each must return
  // false and log exactly one line.
  EXPECT_FALSE(label.bind("noSuchBinding", owner.get(), "version"));
  EXPECT_FALSE(label.bind(NSValueBinding, owner.get(), "missingKey"));
  EXPECT_EQ(log.lines().size(), 2u);
  auto exposed = label.exposedBindings();
  EXPECT_NE(std::find(exposed.begin(), exposed.end(), NSDisplayPatternValue1Binding), exposed.end());
}

// The column binding's key path runs through the list, so the table's row count follows the array,
// and each announced insertion makes the table reload.
TEST(Bindings, TableFollowsTheOwnersAnnouncedListChanges) {
  auto owner = std::make_shared<Owner>();
  owner->append(std::make_shared<Row>("a@example.org"));
  NSTableView table;
  auto column = std::make_shared<NSTableColumn>();
  column->setIdentifier("email");
  table.addTableColumn(column);
  ASSERT_TRUE(column->bind(NSValueBinding, owner.get(), "items.email"));
  EXPECT_EQ(table.numberOfRows(), 1);
  // The reload counter is read before the append, so a reload caused by the announcement can be
  // told apart from reloads made while binding.
  std::uint64_t reloads = table.reloadCount();
  owner->append(std::make_shared<Row>("b@example.org"));
  EXPECT_EQ(table.numberOfRows(), 2);
  EXPECT_GT(table.reloadCount(), reloads);
  EXPECT_EQ(table.preparedCellAtColumn(0, 1)->stringValue(), "b@example.org");
  // Row 2 lies past the two existing rows; asking for it gives nil rather than failing.
  EXPECT_TRUE(table.objectValueFor(0, 2).isNil());
}

// A text field keeps its value in its cell, yet a change made directly on the cell must reach the
// field's own observers under "stringValue". It must also reach its peer under both "stringValue"
// and "objectValue", along with the frame and hidden changes.
TEST(Controls, CellChangesReachTheControlsObserversAndPeer) {
  auto field = std::make_shared<NSTextField>();
  auto peer = std::make_shared<PeerLog>();
  field->setPeer(peer);
  Recorder recorder;
  field->addObserver(&recorder, "stringValue", NSKeyValueObservingOptionNew);
  field->cell()->setStringValue("typed");
  ASSERT_EQ(recorder.changes.size(), 1u);
  EXPECT_EQ(recorder.changes[0].newValue->stringValue(), "typed");
  field->setFrame(NSMakeRect(1, 2, 3, 4));
  field->setHidden(true);
  for (const char* key : {"stringValue", "objectValue", "frame", "hidden"}) {
    EXPECT_NE(std::find(peer->keys.begin(), peer->keys.end(), key), peer->keys.end()) << key;
  }
}

// A pop-up button selects its first item until told otherwise, and setSubmenu links the submenu
// back to the item that holds it.
TEST(Controls, PopUpMatrixSegmentsAndTabs) {
  NSPopUpButton popUp;
  popUp.addItemWithTitle("One");
  popUp.addItemWithTitle("Two");
  auto sub = std::make_shared<NSMenu>("More");
  sub->addItemWithTitle("Deep", nullptr, "");
  popUp.menu()->itemAtIndex(1)->setSubmenu(sub);
  EXPECT_EQ(popUp.titleOfSelectedItem(), "One");
  popUp.chooseItemAtIndex(1);
  EXPECT_EQ(popUp.indexOfSelectedItem(), 1);
  EXPECT_EQ(sub->supermenuItem(), popUp.menu()->itemAtIndex(1));

  NSMatrix matrix;
  auto a = std::make_shared<NSButtonCell>();
  auto b = std::make_shared<NSButtonCell>();
  // Both cells are added with 2 as the second argument; the checks below show that the second cell
  // then sits at row 0, column 1.
  matrix.addCell(a, 2);
  matrix.addCell(b, 2);
  matrix.setToolTip("second", b.get());
  // Selecting by index turns the chosen cell on and the other one off.
  matrix.selectCellAtIndex(1);
  EXPECT_EQ(matrix.cellAtRow(0, 1), b.get());
  EXPECT_EQ(matrix.toolTipForCell(b.get()), "second");
  EXPECT_EQ(a->state(), NSOffState);
  EXPECT_EQ(b->state(), NSOnState);

  NSSegmentedControl segments;
  // setSegmentCount fixes how many segments exist; a label asked for past that count, as segment 5
  // below, comes back empty.
  segments.setSegmentCount(2);
  segments.setLabel("Left", 0);
  segments.segmentedCell()->setToolTip("right tip", 1);
  EXPECT_EQ(segments.labelForSegment(0), "Left");
  EXPECT_EQ(segments.segmentedCell()->toolTipForSegment(1), "right tip");
  EXPECT_EQ(segments.labelForSegment(5), "");

  NSTabView tabs;
  auto item = std::make_shared<NSTabViewItem>();
  item->setLabel("General");
  tabs.addTabViewItem(item);
  // The first tab item added becomes the selected one without a separate call.
  EXPECT_EQ(tabs.selectedTabViewItem(), item.get());
}

// Records every callback a window realiser receives as a short word plus the window title, so the
// order of calls can be compared as one list.
struct RealizerLog : NSWindowRealizer {
  void windowWillOrderFront(NSWindow& w) override { events.push_back("front " + w.title()); }
  void windowDidOrderOut(NSWindow& w) override { events.push_back("out " + w.title()); }
  void windowWillClose(NSWindow& w) override { events.push_back("close " + w.title()); }
  void sheetDidBegin(NSWindow&, NSWindow& s) override { events.push_back("sheet " + s.title()); }
  void sheetDidEnd(NSWindow&, NSWindow& s) override { events.push_back("end " + s.title()); }
  void windowWillBeDestroyed(NSWindow& w) override { events.push_back("gone " + w.title()); }
  std::vector<std::string> events;
};

// The realiser is set for the whole process, so the test installs it first and removes it at the
// end. The expected list fixes the whole order: the window is shown, then the sheet begins and is
// shown. The sheet leaves the screen before its end is reported, the window closes, and each
// window is destroyed in the order its last reference goes.
TEST(Windows, CentreLevelsSheetsAndTheRealizer) {
  auto realizer = std::make_shared<RealizerLog>();
  setWindowRealizer(realizer);
  auto window = std::make_shared<NSWindow>();
  window->setTitle("Newsletter");
  window->setFrame(NSMakeRect(0, 0, 440, 300));
  window->center();
  EXPECT_EQ(window->frame().origin.x, 500);
  EXPECT_EQ(window->frame().origin.y, 400);
  window->setLevel(CGWindowLevelForKey(10));
  EXPECT_EQ(window->level(), NSModalPanelWindowLevel);
  window->makeKeyAndOrderFront(nullptr);
  EXPECT_TRUE(window->isVisible() && window->isKeyWindow());

  auto sheet = std::make_shared<NSWindow>();
  sheet->setTitle("Choose");
  // A value the test never passes to endSheet, so finding NSModalResponseOK afterwards shows the
  // handler ran with the code given there.
  std::int64_t result = -9;
  window->beginSheet(sheet, [&](std::int64_t code) { result = code; });
  EXPECT_EQ(window->attachedSheet(), sheet.get());
  window->endSheet(sheet.get(), NSModalResponseOK);
  EXPECT_EQ(result, NSModalResponseOK);
  EXPECT_EQ(window->attachedSheet(), nullptr);

  // close removes the window from the list of open windows and reports "close Newsletter" with no
  // "out" event; the object itself lives on until its last reference goes.
  window->close();
  auto open = NSWindow::windows();
  EXPECT_EQ(std::find(open.begin(), open.end(), window.get()), open.end());
  // Whatever shows a window hears when the window itself goes, closed or not.
  sheet.reset();
  // Releasing the sheet before the window is why "gone Choose" comes before "gone Newsletter" in
  // the expected list.
  window.reset();
  setWindowRealizer(nullptr);
  EXPECT_EQ(realizer->events, (std::vector<std::string>{"front Newsletter", "sheet Choose", "front Choose", "out Choose",
                                                         "end Choose", "close Newsletter", "gone Choose",
                                                         "gone Newsletter"}));
}

// Insertion asks the itemForIdentifier callback for the item. "General" is inserted before the
// callback is set, yet the final count of three shows it still becomes item 0. The item asked for
// at 99 then lands at index 1, and "Accounts" at 1 pushes it to index 2.
TEST(Toolbars, InsertionAtAnIndexThroughTheDelegate) {
  NSToolbar toolbar("prefs");
  toolbar.insertItemWithItemIdentifier("General", 0);
  toolbar.itemForIdentifier = [](NSToolbar&, const std::string& id) {
    auto item = std::make_shared<NSToolbarItem>(id);
    item->setLabel(id + " pane");
    return item;
  };
  toolbar.insertItemWithItemIdentifier("Mirovia", 99);  // clamped to the end
  toolbar.insertItemWithItemIdentifier("Accounts", 1);
  ASSERT_EQ(toolbar.items().size(), 3u);
  EXPECT_EQ(toolbar.items()[1]->itemIdentifier(), "Accounts");
  EXPECT_EQ(toolbar.items()[2]->label(), "Mirovia pane");
}

// createInstance makes objects from runtime classes. A subclass created only at run time with
// objc_createClass still yields an NSButton underneath, reports its new class name, and answers
// messages added to it with class_addMethod.
TEST(Runtime, InterfaceClassesAreMadeThroughTheRuntimeIncludingRuntimeOnlySubclasses) {
  RTClass* buttonClass = NSButton::runtimeClass();
  auto made = createInstance(buttonClass);
  ASSERT_TRUE(std::dynamic_pointer_cast<NSButton>(made));
  RTClass* custom = objc_createClass(buttonClass, "TestRuntimeOnlyButton");
  ASSERT_NE(custom, nullptr);
  // Static because the unary plus turns the lambda into a plain function pointer, which requires
  // it to capture nothing.
  static bool awoke = false;
  class_addMethod(custom, sel_registerName("awakeFromNib"), +[](RTObject*, SEL) { awoke = true; });
  auto instance = createInstance(custom);
  ASSERT_TRUE(std::dynamic_pointer_cast<NSButton>(instance));
  EXPECT_EQ(instance->className(), "TestRuntimeOnlyButton");
  // msgSend looks the selector up on the instance's runtime class and finds the method just added
  // there.
  msgSend<void()>(instance.get(), sel_registerName("awakeFromNib"));
  EXPECT_TRUE(awoke);
}

}  // namespace

// With nobody to ask, an alert must not agree on the user's behalf (open a page, start a
// download): it takes the alternate button when it has one.
TEST(Alerts, WithoutADisplayTheAlertDeclines) {
  ScopedTempHome home;
  // nullopt removes a variable for this scope rather than setting it, so neither display variable
  // is visible while the alerts run.
  ScopedEnvironment noDisplay({{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}});
  struct Case {
    std::optional<std::string> alternate, other;
    long expected;
  };
  // The second case adds an other button to show that it does not win over the alternate; with no
  // alternate, the default return is the only possible outcome.
  for (const Case& c : {Case{"Cancel", std::nullopt, NSAlertAlternateReturn},
                        Case{"Later", "Use my Contact Image", NSAlertAlternateReturn},
                        Case{std::nullopt, std::nullopt, NSAlertDefaultReturn}}) {
    auto alert = NSAlert::alertWithMessageText("Headless", "Download", c.alternate, c.other, "text");
    // The streamed text names a failing case by its alternate title, or by a marker for the
    // default-only one.
    EXPECT_EQ(alert->runModal(), c.expected) << c.alternate.value_or("(default only)");
  }
}
