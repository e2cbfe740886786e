#pragma once
// The plug-in's principal class "MRVBundle" and its one-time start-up.
//
// The host loads the bundle, calls MRVPluginLoad() (found with dlsym), looks up the class
// named by NSPrincipalClass and sends it `initialize`. The first `initialize`, in this order:
// makes MRVBundle a subclass of the host's "MVMailBundle" and registers it; copies the
// plug-in's method holders onto "NSPreferences", "MFAddressManager" and "MailApp"; makes the
// host the desktop's handler of the "mirovia" URL scheme; exchanges the host's preferences
// accessor, picture lookups and URL handler (and NSBundle's interface-file loading) with the
// plug-in's; registers the default settings from the bundle resource "MiroviaDefaults.plist";
// asks for the host's preferences controller, which puts the pane into its window; schedules
// the services; forgets every picture when the bundle version differs from the one stored under
// "VLMRVVersion" (and stores the new one); and logs "Loaded Bundle Mirovia". Later
// `initialize` messages do nothing.
//
// Threads: main thread.
#include "runtime/Runtime.h"

inline constexpr const char* kMRVBundleClass = "MRVBundle";
// The pane's name in the host's preferences window (also its toolbar item's identifier).
inline constexpr const char* kMRVPreferencesPanelName = "Mirovia";
// The host application's bundle identifier: the handler of the plug-in's URL scheme.
inline constexpr const char* kMRVHostBundleIdentifier = "com.apple.mail";
// The setting holding the bundle version of the last start.
inline constexpr const char* kMRVVersionKey = "VLMRVVersion";

// Registers "MRVBundle" (declared on NSObject) with its class methods, once, and answers it.
RTClass* MRVBundleClass();

// Registers every runtime class of the plug-in (MRVBundle, MRVAddressManager, MRVMailApp,
// MRVPreferences, RSVerticallyCenteredTextFieldCell) and the plug-in's interface-file loading on NSBundle.
extern "C" __attribute__((visibility("default"))) void MRVPluginLoad();
