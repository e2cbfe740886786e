// Translating interface files at load time, the vertically centred text cell, and the
// exchange of NSBundle's loading at start-up.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "TestEnvironment.h"
#include "appkit/NSController.h"
#include "appkit/NSControl.h"
#include "appkit/NSNib.h"
#include "appkit/NSWindow.h"
#include "foundation/NSBundle.h"
#include "foundation/NSUserDefaults.h"
#include "host/MRVBundle.h"
#include "host/MRVHostInterface.h"
#include "host/NSObject+MRVObject.h"
#include "prefs/NSBundle+VLMRVLocalization.h"
#include "prefs/RSVerticallyCenteredTextFieldCell.h"
#include "util/MRVPluginBundle.h"

namespace fs = std::filesystem;
using namespace VLMRVLocalization;

namespace {

// The name of the pane's interface file; the tests load it through the plug-in's own bundle and
// also through bundles that do not hold it.
constexpr const char* kPane = "MiroviaPreferenceView";

// Forces one language for the life of a scope, then puts the locale variables back exactly as they
// were.
class ScopedLang {
 public:
  explicit ScopedLang(const char* lang) {
    // LANGUAGE, LC_ALL and LC_MESSAGES all take precedence over LANG when the message language is
    // chosen, so each is cleared and LANG alone decides. Each old value is remembered first,
    // including the fact that it was unset.
    for (const char* var : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
      const char* old = std::getenv(var);
      saved_.emplace_back(var, old ? std::optional<std::string>(old) : std::nullopt);
      unsetenv(var);
    }
    // The third argument 1 overwrites any LANG value still present.
    setenv("LANG", lang, 1);
  }
  ~ScopedLang() {
    // A variable that was unset before the scope is unset again, not set to an empty string.
    for (const auto& [var, value] : saved_) {
      if (value) setenv(var.c_str(), value->c_str(), 1);
      else unsetenv(var.c_str());
    }
  }

 private:
  // Each variable name with its value before the scope, or nullopt when it was not set.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Stands in for the pane object: the version text, the list and its empty-list text, the
// outlets and the actions the file connects.
class PaneOwner : public NSObject {
 public:
  // The static lambda runs on the first call only, so every PaneOwner shares one registered
  // runtime class.
  static RTClass* runtimeClass() {
    static RTClass* const cls = [] {
      RTClass* c = NSRegisterObjectClass<PaneOwner>("TestLocalizationPaneOwner", NSObject::runtimeClass());
      // One do-nothing method serves every action, so connecting the file's buttons to these
      // selectors finds a method on the owner. What the actions do is not under test.
      auto action = +[](RTObject*, SEL, RTObject*) {};
      for (const char* name : {"clearCache:", "gotoWebsite:", "toggleShowImagesInList:", "selectPersonalAvatar:",
                               "launchPictureTaker:", "usePhotosFromAddressbook:", "showDirectorySheet:"})
        class_addMethod(c, sel_registerName(name), action);
      return c;
    }();
    return cls;
  }
  // Points the object at the registered class, so the runtime finds the added action methods on
  // it.
  PaneOwner() { isa = runtimeClass(); }
  const KVPropertyTable& keyValueProperties() const override {
    // Builds a writable object property over a member pointer, so loading the file can fill that
    // outlet. The setter stores the incoming value as an NSObject.
    auto outlet = [](NSObjectRef PaneOwner::*field) {
      return KVReadWrite<PaneOwner>(
          KVKind::Object, [field](const PaneOwner& o) { return o.*field; },
          [field](PaneOwner& o, const KVValue& v) { o.*field = v.object<NSObject>(); });
    };
    // Built once and chained to NSObject's table, so keys not listed here fall back to the base
    // class. The fixed "2.1 (312)" becomes "Version 2.1 (312)" once the label's display pattern
    // "Version %{value1}@" is applied.
    static const KVPropertyTable table(
        &NSObject::keyValueProperties(),
        {{"pluginVersion", KVReadOnly<PaneOwner>(KVKind::String, [](const PaneOwner&) { return std::string("2.1 (312)"); })},
         {"personalAvatarArray", KVReadOnly<PaneOwner>(KVKind::Any, [](const PaneOwner&) { return KVArray{}; })},
         {"hasPersonalAddresses", KVReadOnly<PaneOwner>(KVKind::Bool, [](const PaneOwner&) { return false; })},
         {"personalAddressesHint",
          KVReadOnly<PaneOwner>(KVKind::String, [](const PaneOwner&) { return std::string("Hier hinzufügen."); })},
         {"_preferencesView", outlet(&PaneOwner::view)},
         {"personalAvatarTable", outlet(&PaneOwner::table)}});
    return table;
  }
  // The outlets the file fills: _preferencesView lands in view and personalAvatarTable in table.
  NSObjectRef view, table;
};

// The plug-in's classes and the exchange the bootstrap makes, once per test process.
void exchangeLoading() {
  // The lambda runs once per process, so the exchange is made once; a second exchange would swap
  // the two methods back.
  static const bool done = [] {
    MRVPluginLoad();
    // Swaps NSBundle's loadNibNamed with the plug-in's method. After the swap, the plug-in's
    // selector reaches the platform's loading, as the start-up test checks.
    mrvSwizzleMethod(NSBundle::runtimeClass(), NSBundle::selLoadNibNamed(), MRVSelMiroviaLoadNibNamed(), false);
    return true;
  }();
  (void)done;
}

// Returns the first view of type T with the identifier under any top-level view. Top-level objects
// that are not views are skipped, and the result is nullptr when nothing matches.
template <class T>
T* viewOf(const std::vector<NSObjectRef>& top, const std::string& id) {
  for (const auto& o : top) {
    if (auto* v = dynamic_cast<NSView*>(o.get())) {
      if (auto* found = dynamic_cast<T*>(v->viewWithIdentifier(id))) return found;
    }
  }
  return nullptr;
}

class NibLocalization : public ::testing::Test {
 protected:
  // The exchange comes before the bundle check, so every test in the fixture loads through the
  // exchanged method.
  void SetUp() override {
    exchangeLoading();
    ASSERT_TRUE(MRVPluginBundle());
  }
  // A temporary home per test; the bundles a test creates are placed under it.
  ScopedTempHome home_;
  // A fresh owner per test, so outlets filled by one load never carry over into another.
  std::shared_ptr<PaneOwner> owner_ = std::make_shared<PaneOwner>();
};

TEST_F(NibLocalization, GermanUsersGetThePaneInGermanWhateverBundleLoadsIt) {
  // de_DE selects the German translation for every load in this test.
  ScopedLang german("de_DE.UTF-8");
  // The Flickr switch starts on, so the test can see its binding both read and write the setting
  // after translation.
  NSUserDefaults::standardUserDefaults().setBool(true, "MRVUseFlickr");
  // Other.bundle is empty. The pane's file still loads, in German, although the receiving bundle
  // neither holds it nor has a translation for it.
  fs::create_directories(fs::path(home_.path()) / "Other.bundle/Contents/Resources");
  auto other = NSBundle::bundleWithPath(home_.path() + "/Other.bundle");
  std::vector<NSObjectRef> top;
  // Loading must log nothing; any line written during translation fails the test.
  LogCapture log;
  ASSERT_TRUE(other->loadNibNamed(kPane, owner_.get(), &top));
  EXPECT_TRUE(log.lines().empty()) << log.lines().front();

  EXPECT_EQ(viewOf<NSBox>(top, "sourcesBox")->title(), "Quellen");
  EXPECT_EQ(viewOf<NSButton>(top, "useCompany")->title(), "Firmenlogos verwenden");
  EXPECT_EQ(viewOf<NSButton>(top, "allowLowRes")->toolTip(), "Website-Symbole unter 48 Pixeln annehmen");
  EXPECT_EQ(viewOf<NSButton>(top, "clearCache")->title(), "Alle Bilder vergessen");
  EXPECT_EQ(viewOf<NSButton>(top, "website")->title(), "Zur Website");
  // Bindings survive the translation: the switch still shows and changes its setting.
  auto* flickr = viewOf<NSButton>(top, "useFlickr");
  EXPECT_EQ(flickr->title(), "Flickr verwenden");
  EXPECT_EQ(flickr->state(), NSOnState);
  // One click flips the bound setting from on to off, which shows the binding still writes
  // through.
  flickr->performClick();
  EXPECT_FALSE(NSUserDefaults::standardUserDefaults().boolForKey("MRVUseFlickr"));
  // The version label is bound again with its (translated) display pattern.
  auto* version = viewOf<NSTextField>(top, "version");
  EXPECT_EQ(version->stringValue(), "Version 2.1 (312)");
  auto info = version->infoForBinding(NSDisplayPatternValue1Binding);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->observedObject, owner_.get());
  EXPECT_EQ(info->options.at(NSDisplayPatternBindingOption).stringValue(), "Version %{value1}@");
  // The label's cell is still the vertically centred cell after translation.
  EXPECT_EQ(version->cell()->className(), "RSVerticallyCenteredTextFieldCell");
}

TEST_F(NibLocalization, EnglishUsersGetThePlatformsLoadingUntouched) {
  // With an English locale, the file's own titles remain as they are.
  ScopedLang english("en_GB.UTF-8");
  std::vector<NSObjectRef> top;
  ASSERT_TRUE(MRVPluginBundle()->loadNibNamed(kPane, owner_.get(), &top));
  EXPECT_EQ(viewOf<NSBox>(top, "sourcesBox")->title(), "Sources");
  EXPECT_EQ(viewOf<NSButton>(top, "useCompany")->title(), "Use company logos");
}

TEST_F(NibLocalization, AFileThePluginDoesNotOwnIsLoadedByTheReceivingBundleUntranslated) {
  ScopedLang german("de_DE.UTF-8");
  // A bundle with its own file and a German strings table that would translate its box. The
  // plug-in's translation must leave this file alone.
  fs::path root = fs::path(home_.path()) / "Host.bundle/Contents/Resources";
  fs::create_directories(root / "de.lproj");
  std::ofstream(root / "HostPanel.nib") << R"(<interface version="1"><objects>
      <box id="hostBox" title="Sources"/></objects></interface>)";
  std::ofstream(root / "de.lproj/HostPanel.strings") << "\"Sources\" = \"Quellen (Host)\";";
  auto host = NSBundle::bundleWithPath(home_.path() + "/Host.bundle");
  std::vector<NSObjectRef> top;
  ASSERT_TRUE(host->loadNibNamed("HostPanel", nullptr, &top));
  // "Sources" stays, although de.lproj/HostPanel.strings maps it to "Quellen (Host)".
  EXPECT_EQ(viewOf<NSBox>(top, "hostBox")->title(), "Sources");
  // Without a place for the top-level objects the platform loads it as well.
  EXPECT_TRUE(host->loadNibNamed("HostPanel", nullptr, nullptr));
}

TEST_F(NibLocalization, TheTreeWalkTranslatesEveryKindToAnyDepthAndLeavesTheRest) {
  ScopedLang german("de_DE.UTF-8");
  // The pane's own strings table, used directly without loading any file.
  const std::string table = kPane;

  auto window = std::make_shared<NSWindow>();
  window->setTitle("Sources");
  auto imageOnly = std::make_shared<NSButton>();
  imageOnly->setTitle("Use Flickr");
  imageOnly->setImagePosition(NSImageOnly);
  auto untranslated = std::make_shared<NSButton>();
  untranslated->setTitle("No entry for this");
  auto empty = std::make_shared<NSButton>();
  int emptyWrites = 0;
  // Counts every write of the empty button's title, including one that would write the same empty
  // value back.
  empty->observeKeyPath("title", 0, [&](const std::string&, NSObject&, const KVChange&) { ++emptyWrites; });

  auto popUp = std::make_shared<NSPopUpButton>();
  popUp->addItemWithTitle("Use Facebook");
  // Menus three deep: the pop-up's item holds level1, whose item holds level2. The walk must reach
  // the tool tip at the bottom.
  auto level1 = std::make_shared<NSMenu>("Sources");
  auto level2 = std::make_shared<NSMenu>();
  level2->addItemWithTitle("Visit Website", nullptr, "")->setToolTip("Show source badges");
  level1->addItemWithTitle("Use Google+", nullptr, "")->setSubmenu(level2);
  popUp->menu()->itemAtIndex(0)->setSubmenu(level1);

  auto field = std::make_shared<NSTextField>();
  field->setStringValue("Sources");
  field->setPlaceholderString("Use Flickr");
  auto segments = std::make_shared<NSSegmentedControl>();
  segments->setSegmentCount(1);
  segments->setLabel("Use Flickr", 0);
  segments->segmentedCell()->setToolTip("Sources", 0);
  auto matrix = std::make_shared<NSMatrix>();
  auto radio = std::make_shared<NSButtonCell>();
  radio->setTitle("Use Facebook");
  matrix->addCell(radio);
  matrix->setToolTip("Visit Website", radio.get());
  auto tabs = std::make_shared<NSTabView>();
  auto tab = std::make_shared<NSTabViewItem>();
  tab->setLabel("Sources");
  tabs->addTabViewItem(tab);
  auto tableView = std::make_shared<NSTableView>();
  auto column = std::make_shared<NSTableColumn>();
  column->setTitle("Sources");
  column->setHeaderToolTip("Use Flickr");
  tableView->addTableColumn(column);

  // Every view hangs under the window's content view, so the single call on the window below has
  // to reach each of them.
  for (const auto& v : std::vector<NSViewRef>{imageOnly, untranslated, empty, popUp, field, segments, matrix, tabs, tableView}) {
    window->contentView()->addSubview(v);
  }
  // Only the window is passed. Each expectation below names a kind of object that the walk reached
  // from it.
  _mrvlocalizeStringsInObject(std::vector<NSObjectRef>{window}, table);

  EXPECT_EQ(window->title(), "Quellen");
  EXPECT_EQ(imageOnly->title(), "Use Flickr");  // an image-only button keeps its hidden title
  EXPECT_EQ(untranslated->title(), "No entry for this");
  EXPECT_EQ(empty->title(), "");
  EXPECT_EQ(emptyWrites, 0);  // an empty title is not even written back
  EXPECT_EQ(popUp->menu()->itemAtIndex(0)->title(), "Facebook verwenden");
  EXPECT_EQ(level1->title(), "Quellen");
  EXPECT_EQ(level1->itemAtIndex(0)->title(), "Google+ verwenden");
  EXPECT_EQ(level2->itemAtIndex(0)->title(), "Zur Website");
  EXPECT_EQ(level2->itemAtIndex(0)->toolTip(), "Quellen-Abzeichen anzeigen");
  EXPECT_EQ(field->stringValue(), "Quellen");
  EXPECT_EQ(field->placeholderString(), "Flickr verwenden");
  EXPECT_EQ(segments->labelForSegment(0), "Flickr verwenden");
  EXPECT_EQ(segments->segmentedCell()->toolTipForSegment(0), "Quellen");
  EXPECT_EQ(radio->title(), "Facebook verwenden");
  EXPECT_EQ(matrix->toolTipForCell(radio.get()), "Zur Website");
  EXPECT_EQ(tab->label(), "Quellen");
  EXPECT_EQ(column->title(), "Quellen");
  EXPECT_EQ(column->headerToolTip(), "Flickr verwenden");

  // An empty string has no translation at all, while the sentinel asked for in a table that does
  // not exist comes back unchanged.
  EXPECT_EQ(_mrvlocalizedStringForString("", table), std::nullopt);
  EXPECT_EQ(_mrvlocalizedStringForString(kMRVLocalizationSentinel, "NoSuchTable"), kMRVLocalizationSentinel);
}

// ---- The centred text cell ------------------------------------------------------------------

TEST(CenteredTextCell, CentresShortTextAndShiftsEveryTextRight) {
  // Each case gives a text, whether it wraps, the cell's bounds, and the rectangle that drawing
  // must use.
  struct Case {
    const char* what;
    std::string text;
    bool wraps;
    NSRect bounds, expected;
  };
  // In every case x moves right by 3 and the width stays. The height is the text's 17 points
  // unless the text does not fit. For "odd spare height", 20 minus 17 leaves 3, and half of that
  // puts y at 1.5. Wrapped text taller than 27 gets the full bounds at y 0.
  const std::vector<Case> cases = {
      // One 13-point line needs 17 points: 10 spare, 5 above.
      {"17 in 27", "Version 2.1 (312)", false, NSMakeRect(10, 20, 200, 27), NSMakeRect(13, 25, 200, 17)},
      {"odd spare height", "x", false, NSMakeRect(0, 0, 50, 20), NSMakeRect(3, 1.5, 50, 17)},
      {"exactly fits", "x", false, NSMakeRect(0, 0, 50, 17), NSMakeRect(3, 0, 50, 17)},
      {"taller than the frame", std::string(200, 'w'), true, NSMakeRect(0, 0, 40, 27), NSMakeRect(3, 0, 40, 27)},
  };
  for (const auto& c : cases) {
    // A fresh cell per case, so no text or wrapping setting carries over.
    RSVerticallyCenteredTextFieldCell cell;
    cell.setStringValue(c.text);
    cell.setWraps(c.wraps);
    EXPECT_EQ(cell.drawingRectForBounds(c.bounds), c.expected) << c.what;
  }
}

TEST(CenteredTextCell, TheFieldEditorGetsTheCentredRectangleAndTheBaseRectangleWhileEditing) {
  RSVerticallyCenteredTextFieldCell::runtimeClass();
  auto field = std::make_shared<NSTextField>();
  auto cell = std::make_shared<RSVerticallyCenteredTextFieldCell>();
  field->setCell(cell);
  cell->setBezeled(false);
  cell->setStringValue("abc");
  auto window = std::make_shared<NSWindow>();
  window->contentView()->addSubview(field);
  NSText* editor = window->fieldEditor(true, field.get());
  const NSRect bounds = NSMakeRect(0, 0, 120, 27);
  std::vector<NSRect> seenWhileEditing;
  // Records what the cell reports for drawing each time the editor's frame changes, that is, while
  // editing is under way.
  auto token = editor->observeKeyPath("frame", 0, [&](const std::string&, NSObject&, const KVChange&) {
    seenWhileEditing.push_back(cell->drawingRectForBounds(bounds));
  });

  cell->editWithFrame(bounds, field.get(), editor, nullptr, nullptr);
  // A bounds height of 27 minus the 17-point line leaves 10, so the editor sits 5 down and 3 in.
  EXPECT_EQ(editor->frame(), NSMakeRect(3, 5, 120, 17));
  EXPECT_EQ(editor->string(), "abc");
  EXPECT_EQ(editor->superview(), field.get());
  ASSERT_EQ(seenWhileEditing.size(), 1u);
  EXPECT_EQ(seenWhileEditing[0], bounds);  // the base class's rectangle, no centring, no shift
  EXPECT_EQ(cell->drawingRectForBounds(bounds), NSMakeRect(3, 5, 120, 17));  // centred again after

  editor->setString("typed");
  // Ending editing writes the editor's text back into the cell and detaches the editor from the
  // field.
  cell->endEditing(editor);
  EXPECT_EQ(cell->stringValue(), "typed");
  EXPECT_EQ(editor->superview(), nullptr);

  // A 37-point frame leaves 20 spare, so the editor sits at y 10, and the selection 1,2 is handed
  // to the editor.
  cell->selectWithFrame(NSMakeRect(0, 0, 120, 37), field.get(), editor, nullptr, 1, 2);
  EXPECT_EQ(editor->frame(), NSMakeRect(3, 10, 120, 17));
  EXPECT_EQ(editor->selectedRange(), (NSText::Range{1, 2}));
  // Stops recording before the loop below, which edits again.
  editor->removeObservation(token);

  // Selecting puts the editor where editing does, bezeled or not (the bezel is inset once).
  for (bool bezeled : {false, true}) {
    // Editing and then selecting use the same bounds, with and without a bezel. endEditing between
    // them releases the editor before it is reused.
    cell->setBezeled(bezeled);
    cell->editWithFrame(bounds, field.get(), editor, nullptr, nullptr);
    const NSRect edited = editor->frame();
    cell->endEditing(editor);
    cell->selectWithFrame(bounds, field.get(), editor, nullptr, 0, 1);
    EXPECT_EQ(editor->frame(), edited) << (bezeled ? "bezeled" : "plain");
    cell->endEditing(editor);
  }
}

// ---- Start-up -------------------------------------------------------------------------------

TEST(NibLocalizationStartUp, TheBootstrapExchangesNSBundlesLoading) {
  // The threadsafe style runs the block in a newly started copy of the test program. There, no
  // earlier fixture has made the exchange, so "before" really is the platform's method.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Success means three things: the bootstrap changed what loadNibNamed runs, the plug-in's
  // selector now reaches the former method, and a German load is translated. _Exit leaves without
  // running destructors or exit handlers, so only the exit code carries the verdict.
  EXPECT_EXIT(
      {
        ScopedTempHome home;
        ScopedLang german("de_DE.UTF-8");
        MRVPluginLoad();
        IMP before = RTLookupImp(MRVPluginBundle().get(), NSBundle::selLoadNibNamed());
        msgSendClass<MRVHost::Initialize>(objc_getClass(kMRVBundleClass), MRVHost::selInitialize());
        IMP after = RTLookupImp(MRVPluginBundle().get(), NSBundle::selLoadNibNamed());
        IMP platform = RTLookupImp(MRVPluginBundle().get(), MRVSelMiroviaLoadNibNamed());
        auto owner = std::make_shared<PaneOwner>();
        std::vector<NSObjectRef> top;
        bool loaded = MRVPluginBundle()->loadNibNamed(kPane, owner.get(), &top);
        bool german_ = loaded && viewOf<NSBox>(top, "sourcesBox")->title() == "Quellen";
        std::_Exit(before != after && platform == before && german_ ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
