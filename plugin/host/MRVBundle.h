#pragma once
// The plug-in's principal class "MRVBundle" and its one-time start-up.
//
// The host loads the bundle, calls MRVPluginLoad() (found with dlsym), looks up the class
// named by NSPrincipalClass and sends it `initialize`. The first `initialize` makes MRVBundle
// a subclass of the host's "MVMailBundle" and registers it, copies the plug-in's lookups onto
// the host's classes and exchanges them with the host's own (and NSBundle's interface-file
// loading with the plug-in's translating one), registers the default settings
// from the bundle resource "MiroviaDefaults.plist" and logs "Loaded Bundle Mirovia". Later
// `initialize` messages do nothing.
#include "runtime/Runtime.h"

inline constexpr const char* kMRVBundleClass = "MRVBundle";

// Registers "MRVBundle" (declared on NSObject) with its class methods, once, and answers it.
RTClass* MRVBundleClass();

// Registers every runtime class of the plug-in (MRVBundle, MRVAddressManager, MRVMailApp,
// RSVerticallyCenteredTextFieldCell) and the plug-in's interface-file loading on NSBundle.
extern "C" __attribute__((visibility("default"))) void MRVPluginLoad();
