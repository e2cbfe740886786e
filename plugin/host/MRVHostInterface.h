#pragma once
// What the plug-in and the mail application agree on: the host's class names, the selectors
// both sides send through the runtime, and the exact C++ signature of each. The runtime checks
// every call against the implementation's signature, so both sides must use these aliases.
//
// Signatures below are written without the leading (RTObject* self, SEL _cmd): an
// implementation of `ImageForMailAddressFull` is
//   NSImageRef fn(RTObject* self, SEL _cmd, const std::string& address,
//                 const std::string& displayName, std::uint64_t photoSize, bool selected,
//                 std::uint64_t* fetchState);
// and a call is msgSend<MRVHost::ImageForMailAddressFull>(manager, MRVHost::selImageForMailAddressFull(), ...).
//
// Host classes and what they answer
//   "MVMailBundle"      class  registerBundle                              RegisterBundle
//   (the plug-in's principal class then answers, as class methods:)
//                       class  hasPreferencesPanel                         HasPreferencesPanel
//                       class  preferencesOwnerClassName                   PreferencesOwnerClassName
//                       class  preferencesPanelName                        PreferencesPanelName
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

using HandleGURLAppleEvent = void(NSAppleEventDescriptor* event, NSAppleEventDescriptor* reply);
using MessageViewers = std::vector<RTObject*>();
using TableManager = RTObject*();
using TableView = RTObject*();
using ReloadData = void();
using Accounts = std::vector<RTObject*>();
using FirstEmailAddress = std::optional<std::string>();
using ShowPreferencesPanel = void(RTObject* sender);
using PostContactPhotoPreferenceChanged = void();
using SharedPreferences = RTObject*();

// The implementation type for a signature: ImpOf<ImageForMailAddress> is
// NSImageRef (*)(RTObject*, SEL, const std::string&).
template <class Sig>
struct ImpOfT;
template <class R, class... A>
struct ImpOfT<R(A...)> {
  using type = R (*)(RTObject*, SEL, A...);
};
template <class Sig>
using ImpOf = typename ImpOfT<Sig>::type;

// ---- Selectors (interned once) ----
#define MRV_HOST_SELECTOR(fn, text) \
  inline SEL fn() {                 \
    static const SEL sel = sel_registerName(text); \
    return sel;                     \
  }
MRV_HOST_SELECTOR(selImageForMailAddressFull, "imageForMailAddress:displayName:photoSize:selected:fetchState:")
MRV_HOST_SELECTOR(selImageForMailAddressFetchState, "imageForMailAddress:fetchState:")
MRV_HOST_SELECTOR(selImageForMailAddress, "imageForMailAddress:")
MRV_HOST_SELECTOR(selSetCachedImage, "_setCachedImage:forAddress:displayName:photoSize:selected:")
MRV_HOST_SELECTOR(selCacheImage, "_cacheImage:forAddress:")
MRV_HOST_SELECTOR(selInitialize, "initialize")
MRV_HOST_SELECTOR(selRegisterBundle, "registerBundle")
MRV_HOST_SELECTOR(selHasPreferencesPanel, "hasPreferencesPanel")
MRV_HOST_SELECTOR(selPreferencesOwnerClassName, "preferencesOwnerClassName")
MRV_HOST_SELECTOR(selPreferencesPanelName, "preferencesPanelName")
MRV_HOST_SELECTOR(selHandleGURLAppleEvent, "handleGURLAppleEvent:replyEvent:")
MRV_HOST_SELECTOR(selMessageViewers, "messageViewers")
MRV_HOST_SELECTOR(selTableManager, "tableManager")
MRV_HOST_SELECTOR(selTableView, "tableView")
MRV_HOST_SELECTOR(selReloadData, "reloadData")
MRV_HOST_SELECTOR(selAccounts, "accounts")
MRV_HOST_SELECTOR(selFirstEmailAddress, "firstEmailAddress")
MRV_HOST_SELECTOR(selShowPreferencesPanel, "showPreferencesPanel:")
MRV_HOST_SELECTOR(selPostContactPhotoPreferenceChanged, "postContactPhotoPreferenceChanged")
MRV_HOST_SELECTOR(selSharedPreferences, "sharedPreferences")
#undef MRV_HOST_SELECTOR

// The C entry point's name, for dlsym.
inline constexpr const char* kPluginLoadSymbol = "MRVPluginLoad";
using PluginLoadFunction = void (*)();

}  // namespace MRVHost
