/*
 * Defines the principal class's class methods and the start-up that its first initialize runs.
 * MRVPluginLoad only registers the runtime classes. The host then sends initialize, which runs the
 * steps in a fixed order. The superclass is adopted before registering, because registration
 * reaches registerBundle through that superclass. Method holders are copied onto host classes
 * before exchanging, because most exchanges name "_mirovia" or "mrv" selectors that exist on the
 * host classes only after those copies. The remaining class methods answer host questions from the
 * source table and the preference module.
 */
#include "host/MRVBundle.h"

#include <atomic>
#include <optional>
#include <string>

#include "appkit/LaunchServices.h"
#include "foundation/NSLog.h"
#include "foundation/NSUserDefaults.h"
#include "foundation/PropertyList.h"
#include "host/MRVAddressManager.h"
#include "host/MRVClassFromString.h"
#include "host/MRVHostInterface.h"
#include "host/MRVMailApp.h"
#include "host/MRVPreferences.h"
#include "host/MRVSourceTable.h"
#include "core/MRVLookupWork.h"
#include "host/NSObject+MRVObject.h"
#include "prefs/MRVPreferenceModule.h"
#include "prefs/NSBundle+VLMRVLocalization.h"
#include "prefs/RSVerticallyCenteredTextFieldCell.h"
#include "services/MRVPluginDelegate.h"
#include "util/MRVPluginBundle.h"

namespace {

// The exchange lets only the first initialize run the steps; every later or concurrent call sees
// true and returns at once.
std::atomic<bool> gInitialized{false};

bool hasPreferencesPanel(RTObject*, SEL) { return true; }
std::string preferencesOwnerClassName(RTObject*, SEL) { return "MRVPreferenceModule"; }
std::string preferencesPanelName(RTObject*, SEL) { return kMRVPreferencesPanelName; }
std::string sourceNameForCache(RTObject*, SEL, const std::string& cacheIdentifier) {
  // An unknown cache identifier answers an empty name.
  const MRVSourceRow* row = MRVSourceRowForCache(cacheIdentifier);
  return row ? row->name : std::string();
}

bool isLookingUpAddress(RTObject*, SEL, const std::string& address) { return MRVIsLookingUp(address); }
std::vector<MRVHost::SourceSwitch> sourceSwitches(RTObject*, SEL) {
  std::vector<MRVHost::SourceSwitch> out;
  // Only rows with a switch key become switches, in table order; rows without one are left out.
  for (const MRVSourceRow& row : MRVSourceTable())
    if (row.switchKey) out.push_back({row.name, row.switchKey, row.switchDefault});
  return out;
}
// Forgets pictures the same way as the refresh URL and the version check below.
void forgetAllPictures(RTObject*, SEL) { MRVPreferenceModule::sharedInstance().clearCache(nullptr); }

// Makes MRVBundle a subclass of the host's plug-in base class when the host has one.
void adoptHostBundleSuperclass(RTClass* bundle) {
  RTClass* mailBundle = MRVClassFromString(MRVHost::kMailBundleClass);
  // Reparents only when the host base class is found and is not already the superclass, so a
  // repeat changes nothing; without it MRVBundle stays on the root class.
  if (mailBundle != nullptr && class_getSuperclass(bundle) != mailBundle) {
    class_setSuperclass(bundle, mailBundle);
  }
}

void registerWithHost(RTClass* bundle) {
  // Without the host's base class there is nobody to register with; start-up goes on.
  if (!RTRespondsToSelector(bundle, MRVHost::selRegisterBundle())) return;
  // registerBundle is sent to MRVBundle itself and is found through the base class adopted just
  // before, which is why this step follows adoptHostBundleSuperclass.
  msgSendClass<MRVHost::RegisterBundle>(bundle, MRVHost::selRegisterBundle());
}

void copyMethodsOntoHostClasses() {
  // These copies must come before exchangeHostMethods, which names the selectors they add to the
  // host classes.
  mrvAddAsCategoryToClass(MRVPreferencesClass(), MRVClassFromString(MRVHost::kPreferencesClass));
  mrvAddAsCategoryToClass(MRVAddressManagerClass(), MRVClassFromString(MRVHost::kAddressManagerClass));
  mrvAddAsCategoryToClass(MRVMailAppClass(), MRVClassFromString(MRVHost::kMailAppClass));
}

// The host opens the plug-in's URLs; repeated at every start, the result is not needed.
void registerURLScheme() { LSSetDefaultHandlerForURLScheme(kMRVURLScheme, kMRVHostBundleIdentifier); }

void exchangeHostMethods() {
  // After each exchange the host's selector runs the plug-in's code, and the plug-in's selector
  // runs the host's original.
  mrvSwizzleMethod(MRVClassFromString(MRVHost::kPreferencesClass), MRVHost::selSharedPreferences(),
                   MRVHost::selMiroviaSharedPreferences(), true);
  RTClass* addressManager = MRVClassFromString(MRVHost::kAddressManagerClass);
  mrvSwizzleMethod(addressManager, MRVHost::selImageForMailAddressFull(),
                   MRVHost::selMiroviaImageForMailAddressFull(), false);
  mrvSwizzleMethod(addressManager, MRVHost::selImageForMailAddressFetchState(),
                   MRVHost::selMiroviaImageForMailAddressFetchState(), false);
  mrvSwizzleMethod(addressManager, MRVHost::selImageForMailAddress(),
                   MRVHost::selMiroviaImageForMailAddress(), false);
  mrvSwizzleMethod(MRVClassFromString(MRVHost::kMailAppClass), MRVHost::selHandleGURLAppleEvent(),
                   MRVHost::selMrvHandleGURLAppleEvent(), false);
  // The platform class itself: its plug-in method comes from the plug-in's own category.
  mrvSwizzleMethod(NSBundle::runtimeClass(), NSBundle::selLoadNibNamed(), MRVSelMiroviaLoadNibNamed(), false);
}

// A missing or unreadable resource registers nothing; settings then read as off or empty.
void registerDefaultSettings() {
  auto bundle = MRVPluginBundle();
  if (!bundle) return;
  std::optional<std::string> path = bundle->pathForResource("MiroviaDefaults", "plist");
  if (!path) return;
  std::optional<PlistValue> plist = PlistFromFile(*path);
  if (!plist) return;
  // A plist whose root is not a dictionary is ignored too.
  if (const PlistDict* defaults = plist->get<PlistDict>()) {
    NSUserDefaults::standardUserDefaults().registerDefaults(*defaults);
  }
}

// Asking for the host's preferences controller runs the hook (exchanged above), which puts
// the plug-in's pane into the preferences window.
void installPreferencesPane() {
  if (RTClass* preferences = MRVClassFromString(MRVHost::kPreferencesClass)) {
    // This is skipped when the class or its sharedPreferences is missing; the answered controller
    // is not used.
    if (RTRespondsToSelector(preferences, MRVHost::selSharedPreferences()))
      msgSendClass(preferences, MRVHost::selSharedPreferences());
  }
}

// The services' start-up timers on the main run loop: welcome, update check, reminder.
void scheduleServices() { MRVSchedulePluginServices(); }

// After an update (and at the first start) every picture found by the old version goes.
void clearPicturesAfterUpdate() {
  auto bundle = MRVPluginBundle();
  // A missing bundle or version key yields an empty version, which is compared and stored like any
  // other.
  const std::string version = bundle ? bundle->objectForInfoDictionaryKey("CFBundleVersion").value_or("") : "";
  NSUserDefaults& defaults = NSUserDefaults::standardUserDefaults();
  // For example, with stored "12" and bundle "13" the values differ, so "13" is stored and the
  // cache is cleared; the next start compares "13" with "13" and returns. At the first start
  // nothing is stored, the optional is empty and never equal, so the cache is cleared.
  if (defaults.stringForKey(kMRVVersionKey) == std::optional<std::string>(version)) return;
  defaults.setObject(PlistValue(version), kMRVVersionKey);
  MRVPreferenceModule::sharedInstance().clearCache(nullptr);
}

void initialize(RTObject* self, SEL) {
  if (gInitialized.exchange(true)) return;
  RTClass* bundle = MRVBundleClass();
  adoptHostBundleSuperclass(bundle);
  registerWithHost(bundle);
  copyMethodsOntoHostClasses();
  registerURLScheme();
  exchangeHostMethods();
  registerDefaultSettings();
  installPreferencesPane();
  scheduleServices();
  clearPicturesAfterUpdate();
  // The message is logged only on the run that did the start-up.
  NSLog("Loaded Bundle Mirovia");
}

}  // namespace

RTClass* MRVBundleClass() {
  static RTClass* const cls = [] {
    RTClass* c = objc_createClass(RTRootClass(), kMRVBundleClass);
    // An already existing class is answered without adding these class methods.
    if (c == nullptr) return objc_getClass(kMRVBundleClass);
    // Class methods go on the metaclass, because the host sends these messages to the class
    // itself.
    RTClass* meta = object_getClass(c);
    class_addMethod(meta, MRVHost::selHasPreferencesPanel(),
                    static_cast<MRVHost::ImpOf<MRVHost::HasPreferencesPanel>>(&hasPreferencesPanel));
    class_addMethod(meta, MRVHost::selPreferencesOwnerClassName(),
                    static_cast<MRVHost::ImpOf<MRVHost::PreferencesOwnerClassName>>(&preferencesOwnerClassName));
    class_addMethod(meta, MRVHost::selPreferencesPanelName(),
                    static_cast<MRVHost::ImpOf<MRVHost::PreferencesPanelName>>(&preferencesPanelName));
    class_addMethod(meta, MRVHost::selSourceNameForCache(),
                    static_cast<MRVHost::ImpOf<MRVHost::SourceNameForCache>>(&sourceNameForCache));
    class_addMethod(meta, MRVHost::selIsLookingUpAddress(),
                    static_cast<MRVHost::ImpOf<MRVHost::IsLookingUpAddress>>(&isLookingUpAddress));
    class_addMethod(meta, MRVHost::selSourceSwitches(),
                    static_cast<MRVHost::ImpOf<MRVHost::SourceSwitches>>(&sourceSwitches));
    class_addMethod(meta, MRVHost::selForgetAllPictures(),
                    static_cast<MRVHost::ImpOf<MRVHost::ForgetAllPictures>>(&forgetAllPictures));
    class_addMethod(meta, MRVHost::selInitialize(),
                    static_cast<MRVHost::ImpOf<MRVHost::Initialize>>(&initialize));
    return c;
  }();
  return cls;
}

extern "C" void MRVPluginLoad() {
  // Only registration happens here; no host class is touched until initialize.
  MRVBundleClass();
  MRVAddressManagerClass();
  MRVMailAppClass();
  MRVPreferencesClass();
  MRVInstallNibLocalization();
  RSVerticallyCenteredTextFieldCell::runtimeClass();
}
