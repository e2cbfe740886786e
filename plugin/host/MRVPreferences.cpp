/*
 * Hooks the host's preferences accessor so that a request for the controller also puts the
 * plug-in's pane into the host's pane list and its toolbar item into the preferences window's
 * toolbar. The two hooks are registered as methods of the runtime class made by
 * MRVPreferencesClass. gMiroviaHasBeenAdded is set once the toolbar item is known to be present,
 * and after that the hook does nothing. Until the window has a toolbar, each request tries again.
 */
#include "host/MRVPreferences.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "host/MRVBundle.h"
#include "host/MRVClassFromString.h"
#include "prefs/MRVPreferenceModule.h"

namespace {

// Set once the pane's toolbar item is in the host's toolbar; main thread only, so no lock.
bool gMiroviaHasBeenAdded = false;

// The host's controller, through the host's own accessor (exchanged with ours at start-up).
RTObject* hostPreferencesController() {
  RTClass* preferences = MRVClassFromString(MRVHost::kPreferencesClass);
  // The hooked selector is sent to the host class, so the host's own implementation answers. The
  // result is null when the class is absent or does not respond to the selector.
  if (preferences == nullptr || !RTRespondsToSelector(preferences, MRVHost::selMiroviaSharedPreferences()))
    return nullptr;
  return msgSendClass(preferences, MRVHost::selMiroviaSharedPreferences());
}

bool toolbarHasItem(const std::vector<RTObject*>& items, const std::string& identifier) {
  // Compares each item's identifier with the pane name. An empty toolbar gives false.
  return std::any_of(items.begin(), items.end(), [&](RTObject* item) {
    return msgSend(item, MRVHost::prefs::selItemIdentifier()) == identifier;
  });
}

RTObject* miroviaSharedPreferences(RTObject*, SEL) {
  RTObject* controller = hostPreferencesController();
  // A null controller is passed through unchanged.
  if (controller == nullptr || gMiroviaHasBeenAdded) return controller;

  RTObject* pane = &MRVPreferenceModule::sharedInstance();
  const std::string name = kMRVPreferencesPanelName;

  auto* modules = FOOGetIvar<std::vector<RTObject*>>(controller, "_preferenceModules", "@");
  // The pane is added only when it is absent, so retries before the toolbar exists do not add it
  // twice. An unknown or differently typed ivar skips adding it.
  if (modules != nullptr && std::find(modules->begin(), modules->end(), pane) == modules->end()) {
    msgSend(controller, MRVHost::prefs::selAddPreferenceNamed(), name, pane);
  }

  RTObject** panel = FOOGetIvar<RTObject*>(controller, "_preferencesPanel", "@");
  RTObject* toolbar = panel != nullptr ? msgSend(*panel, MRVHost::prefs::selToolbar()) : nullptr;
  if (toolbar == nullptr) return controller;  // no window yet: try again at the next request
  const std::vector<RTObject*> items = msgSend(toolbar, MRVHost::prefs::selItems());
  // An item that is already in the toolbar marks the work done without inserting another.
  if (toolbarHasItem(items, name)) gMiroviaHasBeenAdded = true;
  if (!gMiroviaHasBeenAdded) {
    // The insert index equals the count, so the item goes last: with 5 items it lands at index 5.
    msgSend(toolbar, MRVHost::prefs::selInsertItem(), name, static_cast<std::int64_t>(items.size()));
    gMiroviaHasBeenAdded = true;
  }
  return controller;
}

void miroviaClosePreferences(RTObject*, SEL) {
  RTObject* controller = hostPreferencesController();
  // A null controller makes FOOGetIvar answer null, so nothing is closed.
  if (RTObject** window = FOOGetIvar<RTObject*>(controller, "_preferencesPanel", "@")) {
    msgSend(*window, MRVHost::prefs::selClose());
  }
}

}  // namespace

void* FOOGetIvar(RTObject* object, const char* name, const char* typePrefix) {
  if (object == nullptr) return nullptr;
  void* address = nullptr;
  RTIvar* ivar = object_getInstanceVariable(object, name, &address);
  if (ivar == nullptr) return nullptr;
  // The encoding must start with typePrefix: "@" matches any encoding beginning with "@".
  if (typePrefix != nullptr && std::strncmp(ivar_getTypeEncoding(ivar), typePrefix, std::strlen(typePrefix)) != 0)
    return nullptr;
  return address;
}

bool MRVPreferencesPaneHasBeenAdded() { return gMiroviaHasBeenAdded; }

RTClass* MRVPreferencesClass() {
  // A static local is initialised once, so the class is created and given methods a single time.
  static RTClass* const cls = [] {
    RTClass* c = objc_createClass(RTRootClass(), kMRVPreferencesClass);
    // When creation answers null, the class already registered under this name is returned and no
    // methods are added.
    if (c == nullptr) return objc_getClass(kMRVPreferencesClass);
    // Class methods belong to the metaclass, which object_getClass(c) gives.
    class_addMethod(object_getClass(c), MRVHost::selMiroviaSharedPreferences(), &miroviaSharedPreferences);
    class_addMethod(c, MRVHost::selMiroviaClosePreferences(), &miroviaClosePreferences);
    return c;
  }();
  return cls;
}
