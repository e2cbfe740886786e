#pragma once
// What the plug-in and the mail application agree on, in one place both include (a header-only
// target, interface/): the host's class names, the selectors both sides send through the
// runtime with the exact C++ signature of each, the notifications the plug-in posts, and the
// interfaces of the host's preferences window. Each selector is typed with its signature, so
// defining or sending it with another one does not compile.
//
// Signatures below are written without the leading (RTObject* self, SEL _cmd): an
// implementation of `ImageForMailAddressFull` is
//   NSImageRef fn(RTObject* self, SEL _cmd, const std::string& address,
//                 const std::string& displayName, std::uint64_t photoSize, bool selected,
//                 std::uint64_t* fetchState);
// and a call is msgSend(manager, MRVHost::selImageForMailAddressFull(), ...).
//
// Host classes and what they answer
//   "MVMailBundle"      class  registerBundle                              RegisterBundle
//   (the plug-in's principal class then answers, as class methods:)
//                       class  hasPreferencesPanel                         HasPreferencesPanel
//                       class  preferencesOwnerClassName                   PreferencesOwnerClassName
//                       class  preferencesPanelName                        PreferencesPanelName
//                       class  sourceNameForCacheIdentifier:               SourceNameForCache
//                              (the readable name of the source whose disk cache that is, or
//                              empty; the host names where a shown picture came from)
//                       class  isLookingUpAddress:                         IsLookingUpAddress
//                              (whether any source still works on the address; see
//                              kLookupsFinishedNotification)
//                       class  sourceSwitches                              SourceSwitches
//                              (the sources a user can switch, for a host's own settings page)
//                       class  forgetAllPictures                           ForgetAllPictures
//                              (what the pane's Forget All button does)
//   "MFAddressManager"  inst   imageForMailAddress:displayName:photoSize:selected:fetchState:
//                                                                          ImageForMailAddressFull
//                       inst   imageForMailAddress:fetchState:             ImageForMailAddressFetchState
//                       inst   imageForMailAddress:                        ImageForMailAddress
//                       inst   _setCachedImage:forAddress:displayName:photoSize:selected:
//                                                                          SetCachedImage
//                       inst   _cacheImage:forAddress:                     CacheImage
//   "MailApp"           inst   handleGURLAppleEvent:replyEvent:            HandleGURLAppleEvent
//                       inst   messageViewers                              MessageViewers
//                       inst   accounts                                    Accounts
//                       inst   showPreferencesPanel:                       ShowPreferencesPanel
//                       inst   accountsPreferencesName                     AccountsPreferencesName
//                              (optional: the name of the place in the host's preferences
//                              where the user adds their own addresses, as the host shows it,
//                              so the plug-in can send the user there; empty when none)
//   a message viewer    inst   tableManager                                TableManager
//   its table manager   inst   tableView                                   TableView
//   its table view      inst   reloadData                                  ReloadData
//   an account          inst   firstEmailAddress                           FirstEmailAddress
//   "ViewerPreferences" class  postContactPhotoPreferenceChanged           PostContactPhotoPreferenceChanged
//   "NSPreferences"     class  sharedPreferences                           SharedPreferences
//
// The application object (an instance of "MailApp") is set by the host with RTSetApplication
// before it loads the plug-in; the plug-in reaches it through NSApp().
//
// The host picture-cache operations keep the picture object itself (the same shared_ptr), as
// the plug-in resizes the registry picture in place and expects the host to draw that object.
//
// Loading: the host dlopens the bundle's shared object, calls the C entry point
// MRVPluginLoad() (which registers the plug-in's classes in the runtime), looks up the class
// named by NSPrincipalClass in the bundle's Info.plist and sends it `initialize`
// (signature Initialize).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "appkit/NSImage.h"
#include "runtime/Runtime.h"

class NSAppleEventDescriptor;  // foundation/NSAppleEventDescriptor.h

namespace MRVHost {

// ---- Class names ----
inline constexpr const char* kMailBundleClass = "MVMailBundle";
inline constexpr const char* kAddressManagerClass = "MFAddressManager";
inline constexpr const char* kMailAppClass = "MailApp";
inline constexpr const char* kViewerPreferencesClass = "ViewerPreferences";
inline constexpr const char* kPreferencesClass = "NSPreferences";

// ---- Notifications the plug-in posts on the main thread when it has a new picture ----
// Object: the picture (NSImageRef in the std::any); user info: {kPhotoAvailableEmailKey: address}.
inline constexpr const char* kPhotoAvailableInMainThreadNotification = "PhotoAvailableNotification_inMainThread_";
inline constexpr const char* kPhotoAvailableNotification = "PhotoAvailableNotification";
inline constexpr const char* kPhotoAvailableEmailKey = "Email";
// Posted just before those two, for hosts that show where a picture came from: object the
// picture; user info {kPhotoAvailableEmailKey: address, kPictureSourceKey: the cache identifier
// of the source ("" for a source without a cache)}. A host names the source without looking
// into any cache.
inline constexpr const char* kPictureSourceNotification = "MRVPictureSourceNotification";
inline constexpr const char* kPictureSourceKey = "Source";

// ---- Posted on the main thread when no source works on an address any more (after its last
// picture, if any, was announced). User info: {kPhotoAvailableEmailKey: address}. A host that
// waits for an address's picture answers "none" when it hears this and the address still has
// no picture, unless isLookingUpAddress: says new work began meanwhile.
inline constexpr const char* kLookupsFinishedNotification = "MRVLookupsFinishedNotification";

// ---- Notifications the plug-in posts on the main thread when a picture service cannot be
// reached (its source stops asking it for a while) and when it answers again ----
// User info: {kServiceNameKey: the source's name ("Gravatar"), kServiceHostKey: scheme, host
// and port, kServiceReasonKey: why, in words ("could not resolve host"; unreachable only)}.
inline constexpr const char* kServiceUnreachableNotification = "MRVServiceUnreachableNotification";
inline constexpr const char* kServiceReachableNotification = "MRVServiceReachableNotification";
inline constexpr const char* kServiceNameKey = "Service";
inline constexpr const char* kServiceHostKey = "Host";
inline constexpr const char* kServiceReasonKey = "Reason";

// ---- Signatures (without self and _cmd) ----
using ImageForMailAddressFull = NSImageRef(const std::string& address, const std::string& displayName,
                                           std::uint64_t photoSize, bool selected,
                                           std::uint64_t* fetchState);
using ImageForMailAddressFetchState = NSImageRef(const std::string& address, std::uint64_t* fetchState);
using ImageForMailAddress = NSImageRef(const std::string& address);
using SetCachedImage = void(NSImageRef image, const std::string& address, const std::string& displayName,
                            std::uint64_t photoSize, bool selected);
using CacheImage = void(NSImageRef image, const std::string& address);

using Initialize = void();
using RegisterBundle = void();
using HasPreferencesPanel = bool();
using PreferencesOwnerClassName = std::string();
using PreferencesPanelName = std::string();
using SourceNameForCache = std::string(const std::string& cacheIdentifier);
using IsLookingUpAddress = bool(const std::string& address);
// One source a user can switch on and off: its readable name, the setting that switches it and
// the setting's default.
struct SourceSwitch {
  std::string name;
  std::string settingKey;
  bool defaultOn = true;
};
using SourceSwitches = std::vector<SourceSwitch>();
using ForgetAllPictures = void();

using HandleGURLAppleEvent = void(NSAppleEventDescriptor* event, NSAppleEventDescriptor* reply);
using MessageViewers = std::vector<RTObject*>();
using TableManager = RTObject*();
using TableView = RTObject*();
using ReloadData = void();
using Accounts = std::vector<RTObject*>();
using FirstEmailAddress = std::optional<std::string>();
using ShowPreferencesPanel = void(RTObject* sender);
using AccountsPreferencesName = std::string();
using PostContactPhotoPreferenceChanged = void();
using SharedPreferences = RTObject*();

// The host's preferences window, for the plug-in's preferences hook. The controller keeps
// `_preferenceModules` (std::vector<RTObject*>, "@") and `_preferencesPanel` (RTObject*, "@":
// a window answering `toolbar` and `close`; the toolbar answers `items` and
// `insertItemWithItemIdentifier:atIndex:`; each item answers `itemIdentifier`).
namespace prefs {
using AddPreferenceNamed = void(const std::string& name, RTObject* owner);
using ShowPreferencesPanelForOwner = void(RTObject* owner);
using ShowPreferencesPanel = void();
using Toolbar = RTObject*();
using Close = void();
using Items = std::vector<RTObject*>();
using InsertItem = void(const std::string& identifier, std::int64_t index);
using ItemIdentifier = std::string();
using WillBeDisplayed = void();
// The pane base class "NSPreferencesModule": what the window asks each pane.
using PreferencesNibName = std::string();
using ImageForPreferenceNamed = NSImageRef(const std::string& name);
using IsResizable = bool();
using PreferencesWindowShouldClose = bool();
}  // namespace prefs

// The implementation type for a signature: ImpOf<ImageForMailAddress> is
// NSImageRef (*)(RTObject*, SEL, const std::string&).
template <class Sig>
using ImpOf = typename RTImpOf<Sig>::type;

// ---- Selectors (interned once), typed with their signature ----
#define MRV_HOST_SELECTOR(fn, Sig, text)                              \
  inline RTTypedSEL<Sig> fn() {                                       \
    static const RTTypedSEL<Sig> sel{sel_registerName(text)};         \
    return sel;                                                       \
  }
MRV_HOST_SELECTOR(selImageForMailAddressFull, ImageForMailAddressFull,
                  "imageForMailAddress:displayName:photoSize:selected:fetchState:")
MRV_HOST_SELECTOR(selImageForMailAddressFetchState, ImageForMailAddressFetchState, "imageForMailAddress:fetchState:")
MRV_HOST_SELECTOR(selImageForMailAddress, ImageForMailAddress, "imageForMailAddress:")
MRV_HOST_SELECTOR(selSetCachedImage, SetCachedImage, "_setCachedImage:forAddress:displayName:photoSize:selected:")
MRV_HOST_SELECTOR(selCacheImage, CacheImage, "_cacheImage:forAddress:")
MRV_HOST_SELECTOR(selInitialize, Initialize, "initialize")
MRV_HOST_SELECTOR(selRegisterBundle, RegisterBundle, "registerBundle")
MRV_HOST_SELECTOR(selHasPreferencesPanel, HasPreferencesPanel, "hasPreferencesPanel")
MRV_HOST_SELECTOR(selPreferencesOwnerClassName, PreferencesOwnerClassName, "preferencesOwnerClassName")
MRV_HOST_SELECTOR(selPreferencesPanelName, PreferencesPanelName, "preferencesPanelName")
MRV_HOST_SELECTOR(selSourceNameForCache, SourceNameForCache, "sourceNameForCacheIdentifier:")
MRV_HOST_SELECTOR(selIsLookingUpAddress, IsLookingUpAddress, "isLookingUpAddress:")
MRV_HOST_SELECTOR(selSourceSwitches, SourceSwitches, "sourceSwitches")
MRV_HOST_SELECTOR(selForgetAllPictures, ForgetAllPictures, "forgetAllPictures")
MRV_HOST_SELECTOR(selHandleGURLAppleEvent, HandleGURLAppleEvent, "handleGURLAppleEvent:replyEvent:")
MRV_HOST_SELECTOR(selMessageViewers, MessageViewers, "messageViewers")
MRV_HOST_SELECTOR(selTableManager, TableManager, "tableManager")
MRV_HOST_SELECTOR(selTableView, TableView, "tableView")
MRV_HOST_SELECTOR(selReloadData, ReloadData, "reloadData")
MRV_HOST_SELECTOR(selAccounts, Accounts, "accounts")
MRV_HOST_SELECTOR(selFirstEmailAddress, FirstEmailAddress, "firstEmailAddress")
MRV_HOST_SELECTOR(selShowPreferencesPanel, ShowPreferencesPanel, "showPreferencesPanel:")
MRV_HOST_SELECTOR(selAccountsPreferencesName, AccountsPreferencesName, "accountsPreferencesName")
MRV_HOST_SELECTOR(selPostContactPhotoPreferenceChanged, PostContactPhotoPreferenceChanged,
                  "postContactPhotoPreferenceChanged")
MRV_HOST_SELECTOR(selSharedPreferences, SharedPreferences, "sharedPreferences")
namespace prefs {
MRV_HOST_SELECTOR(selAddPreferenceNamed, AddPreferenceNamed, "addPreferenceNamed:owner:")
MRV_HOST_SELECTOR(selShowPreferencesPanelForOwner, ShowPreferencesPanelForOwner, "showPreferencesPanelForOwner:")
MRV_HOST_SELECTOR(selShowPreferencesPanel, ShowPreferencesPanel, "showPreferencesPanel")
MRV_HOST_SELECTOR(selToolbar, Toolbar, "toolbar")
MRV_HOST_SELECTOR(selClose, Close, "close")
MRV_HOST_SELECTOR(selItems, Items, "items")
MRV_HOST_SELECTOR(selInsertItem, InsertItem, "insertItemWithItemIdentifier:atIndex:")
MRV_HOST_SELECTOR(selItemIdentifier, ItemIdentifier, "itemIdentifier")
MRV_HOST_SELECTOR(selWillBeDisplayed, WillBeDisplayed, "willBeDisplayed")
MRV_HOST_SELECTOR(selPreferencesNibName, PreferencesNibName, "preferencesNibName")
MRV_HOST_SELECTOR(selImageForPreferenceNamed, ImageForPreferenceNamed, "imageForPreferenceNamed:")
MRV_HOST_SELECTOR(selIsResizable, IsResizable, "isResizable")
MRV_HOST_SELECTOR(selPreferencesWindowShouldClose, PreferencesWindowShouldClose, "preferencesWindowShouldClose")
}  // namespace prefs
#undef MRV_HOST_SELECTOR

// The C entry point's name, for dlsym.
inline constexpr const char* kPluginLoadSymbol = "MRVPluginLoad";
using PluginLoadFunction = void (*)();

}  // namespace MRVHost
