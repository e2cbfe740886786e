#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "HostClasses.h"
#include "ChildChecks.h"
#include "TestEnvironment.h"
#include "appkit/NSWindow.h"
#include "host/MRVBundle.h"
#include "host/MRVHostInterface.h"
#include "host/MRVPreferences.h"
#include "prefs/MRVPreferenceModule.h"
#include "runtime/Runtime.h"

// The pane goes into mailhost's own preferences window through the start-up's request for the
// controller. The hook's flag and the exchanged accessor are process-wide, so each scenario
// runs in a fresh process of its own (a re-executed death-test child) and reports what it found.

namespace {

using mailhost::PreferencesController;

RTObject* pane() { return &MRVPreferenceModule::sharedInstance(); }

int countModule(const PreferencesController& c, RTObject* owner) {
  return static_cast<int>(std::count(c._preferenceModules.begin(), c._preferenceModules.end(), owner));
}
std::vector<std::string> toolbarIdentifiers(const PreferencesController& c) {
  std::vector<std::string> out;
  for (const auto& item : c.window->toolbar()->items()) out.push_back(item->itemIdentifier());
  return out;
}
int countItems(const PreferencesController& c, const std::string& identifier) {
  auto ids = toolbarIdentifiers(c);
  return static_cast<int>(std::count(ids.begin(), ids.end(), identifier));
}

RTObject* requestController() {
  return msgSendClass(objc_getClass(MRVHost::kPreferencesClass), MRVHost::selSharedPreferences());
}

// mailhost's classes, a state the test prepares, then the plug-in's start-up (under a private
// HOME and XDG directories).
PreferencesController& startWith(const std::function<void(PreferencesController&)>& prepare) {
  static ScopedTempHome home;
  static ScopedEnvironment xdg({{"XDG_DATA_HOME", home.path() + "/data"}, {"XDG_CONFIG_HOME", home.path() + "/config"}});
  mailhost::registerHostClasses();
  PreferencesController& controller = PreferencesController::shared();
  prepare(controller);
  MRVPluginLoad();
  msgSendClass<MRVHost::Initialize>(MRVBundleClass(), MRVHost::selInitialize());
  return controller;
}

void runInsertsOnceAndCloses() {
  std::size_t hostItems = 0;
  PreferencesController& c = startWith([&](PreferencesController& c) { hostItems = c.window->toolbar()->items().size(); });

  check(countModule(c, pane()) == 1, "the pane was registered once");
  check(c.ownerNamed("Mirovia") == pane(), "under the name Mirovia");
  check(toolbarIdentifiers(c).size() == hostItems + 1 && toolbarIdentifiers(c).back() == "Mirovia",
        "its toolbar item was put at the end");
  check(MRVPreferencesPaneHasBeenAdded(), "the flag is set");

  // Later requests answer the controller and touch nothing (a re-run would restore these).
  c._preferenceModules.clear();
  c.moduleNames.clear();
  c.window->toolbar()->removeItemAtIndex(static_cast<std::int64_t>(hostItems));
  check(requestController() == &c, "a later request answers the host's controller");
  check(c._preferenceModules.empty() && toolbarIdentifiers(c).size() == hostItems,
        "a later request leaves list and toolbar alone");
  check(msgSendClass(objc_getClass(MRVHost::kPreferencesClass), MRVHost::selMiroviaSharedPreferences()) == &c,
        "the plug-in's selector reaches the host's accessor");

  // The pane's close action orders the host's window out.
  c.show(nullptr);
  check(c.window->isVisible(), "the window is shown");
  msgSend(&c, MRVHost::selMiroviaClosePreferences());
  check(!c.window->isVisible(), "miroviaClosePreferences closed the window");
  finishChild();
}

void runToolbarItemAlreadyThere() {
  PreferencesController& c =
      startWith([](PreferencesController& c) { c.window->toolbar()->insertItemWithItemIdentifier("Mirovia", 2); });
  check(countItems(c, "Mirovia") == 1, "no second toolbar item");
  check(toolbarIdentifiers(c)[2] == "Mirovia", "the existing item stays where it was");
  check(countModule(c, pane()) == 1, "the pane is still registered");
  check(MRVPreferencesPaneHasBeenAdded(), "the flag is set");
  finishChild();
}

void runPaneAlreadyInList() {
  PreferencesController& c = startWith([](PreferencesController& c) {
    msgSend(&c, MRVHost::prefs::selAddPreferenceNamed(), std::string("Mirovia"), pane());
  });
  check(countModule(c, pane()) == 1, "the pane is not registered again");
  check(countItems(c, "Mirovia") == 1, "the missing toolbar item is still inserted");
  finishChild();
}

// Without a window there is no toolbar to put the item into: the hook tries again at the next
// request instead of marking the pane as added.
void runWindowAppearsLater() {
  RTObject* panel = nullptr;
  PreferencesController& c = startWith([&](PreferencesController& c) {
    panel = c._preferencesPanel;
    c._preferencesPanel = nullptr;
  });
  check(countModule(c, pane()) == 1, "the pane is registered without a window");
  check(!MRVPreferencesPaneHasBeenAdded(), "without a toolbar the pane is not marked as added");
  c._preferencesPanel = panel;
  requestController();
  check(countItems(c, "Mirovia") == 1 && MRVPreferencesPaneHasBeenAdded(), "the next request inserts the item");
  check(countModule(c, pane()) == 1, "and does not register the pane twice");
  finishChild();
}

TEST(PreferencesHook, InsertsThePaneOnceAndLaterRequestsTouchNothing) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(runInsertsOnceAndCloses(), ::testing::ExitedWithCode(0), "");
}

TEST(PreferencesHook, KeepsAToolbarItemThatIsAlreadyThere) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(runToolbarItemAlreadyThere(), ::testing::ExitedWithCode(0), "");
}

TEST(PreferencesHook, DoesNotRegisterAPaneThatIsAlreadyListed) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(runPaneAlreadyInList(), ::testing::ExitedWithCode(0), "");
}

TEST(PreferencesHook, WaitsForTheWindowBeforeMarkingThePaneAdded) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(runWindowAppearsLater(), ::testing::ExitedWithCode(0), "");
}

// A host object with an object and an integer variable.
struct Holder : RTObject {
  RTObject* object = nullptr;
  int number = 0;
};

TEST(PreferencesHook, FOOGetIvarChecksTheTypeEncodingPrefix) {
  static RTClass* cls = [] {
    RTClass* c = objc_createClass(RTRootClass(), "FOOGetIvarTestHolder");
    Holder probe;
    class_addIvar<RTObject*>(c, "_object", RTIvarOffset(probe, &Holder::object), "@");
    class_addIvar<int>(c, "_number", RTIvarOffset(probe, &Holder::number), "i");
    return c;
  }();
  Holder h;
  h.isa = cls;
  struct Case {
    RTObject* object;
    const char* name;
    const char* prefix;
    void* expected;
  };
  const Case cases[] = {
      {&h, "_object", "@", &h.object},     {&h, "_object", "i", nullptr},  {&h, "_object", nullptr, &h.object},
      {&h, "_number", "i", &h.number},     {&h, "_number", "@", nullptr},  {&h, "_number", nullptr, &h.number},
      {&h, "_object", "@?", nullptr},      {&h, "_missing", "@", nullptr}, {&h, "_missing", nullptr, nullptr},
      {nullptr, "_object", "@", nullptr},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FOOGetIvar(c.object, c.name, c.prefix), c.expected)
        << c.name << " with prefix " << (c.prefix ? c.prefix : "(none)") << (c.object ? "" : " on null");
  }
  // The typed form also refuses a variable of another C++ type under the same encoding.
  EXPECT_EQ(FOOGetIvar<RTObject*>(&h, "_object", "@"), &h.object);
  EXPECT_EQ(FOOGetIvar<std::vector<RTObject*>>(&h, "_object", "@"), nullptr);
  EXPECT_EQ(FOOGetIvar<int>(&h, "_number", "i"), &h.number);
}

}  // namespace
