/*
 * Plays the mail application's host classes inside Evolution. classes() registers the runtime
 * classes and their methods once; the shared host's constructor then ties the main run loop to
 * GLib's default context, installs the application object and the address manager, and loads the
 * bundle found by bundlePath(), keeping the error message if loading throws. The address manager's
 * lookup selectors all answer from one mutex-guarded map that its two store selectors write. The
 * application's accounts are read from the registry's enabled mail identities at each call, so
 * they follow Evolution's current identities.
 */
#include "EvolutionHost.h"

#include <dlfcn.h>

#include <filesystem>
#include <map>
#include <mutex>

#include <libedataserver/libedataserver.h>

#include "BundleLoader.h"
#include "foundation/GLibRunLoop.h"
#include "foundation/NSLog.h"
#include "foundation/RunLoop.h"
#include "host/MRVHostInterface.h"

namespace evolution {
namespace {

using namespace MRVHost;
namespace fs = std::filesystem;

// "MFAddressManager": one picture per address, the very object the plug-in gives.
class AddressManager : public RTObject {
 public:
  explicit AddressManager(RTClass* cls) : RTObject(cls) {}
  NSImageRef cached(const std::string& address) const {
    std::lock_guard<std::mutex> g(lock_);
    auto it = pictures_.find(address);
    return it == pictures_.end() ? nullptr : it->second;
  }
  // A null picture erases the entry, so every lookup selector then answers nullptr for that
  // address.
  void store(NSImageRef picture, const std::string& address) {
    std::lock_guard<std::mutex> g(lock_);
    if (picture) pictures_[address] = std::move(picture);
    else pictures_.erase(address);
  }

 private:
  mutable std::mutex lock_;  // guards pictures_; lookups come from any thread
  std::map<std::string, NSImageRef> pictures_;
};

// "MailAccount": one of Evolution's mail identities, by its position when asked.
class MailAccount : public RTObject {
 public:
  MailAccount(RTClass* cls, std::string address) : RTObject(cls), address(std::move(address)) {}
  const std::string address;
};

class MailApp : public RTObject {
 public:
  explicit MailApp(RTClass* cls) : RTObject(cls) {}
  std::vector<std::unique_ptr<MailAccount>> accounts;  // kept: the plug-in may hold on to them
};

struct Classes {
  RTClass* mailBundle;
  RTClass* addressManager;
  RTClass* mailApp;
  RTClass* account;
  RTClass* viewerPreferences;
};

// An already registered class of that name is reused rather than created again, so the methods
// added in classes() go onto whichever class exists.
RTClass* makeClass(const char* name) {
  if (RTClass* existing = objc_getClass(name)) return existing;
  return objc_createClass(RTRootClass(), name);
}

// All three lookup selectors ignore their extra arguments (fetch state, flags, out pointer) and
// answer only from the cache: a miss returns nullptr and starts no fetch here.
NSImageRef imageFull(RTObject* self, SEL, const std::string& address, const std::string&, std::uint64_t, bool,
                     std::uint64_t*) {
  return static_cast<AddressManager*>(self)->cached(address);
}
NSImageRef imageFetchState(RTObject* self, SEL, const std::string& address, std::uint64_t*) {
  return static_cast<AddressManager*>(self)->cached(address);
}
NSImageRef imagePlain(RTObject* self, SEL, const std::string& address) {
  return static_cast<AddressManager*>(self)->cached(address);
}
// Both store selectors ignore their extra arguments and store only the picture under the address.
void setCachedImage(RTObject* self, SEL, NSImageRef image, const std::string& address, const std::string&,
                    std::uint64_t, bool) {
  static_cast<AddressManager*>(self)->store(std::move(image), address);
}
void cacheImage(RTObject* self, SEL, NSImageRef image, const std::string& address) {
  static_cast<AddressManager*>(self)->store(std::move(image), address);
}

// Empty methods, so these messages find an implementation and do nothing.
void registerBundle(RTObject*, SEL) {}
void handleGURL(RTObject*, SEL, NSAppleEventDescriptor*, NSAppleEventDescriptor*) {}
std::vector<RTObject*> messageViewers(RTObject*, SEL) { return {}; }
void showPreferencesPanel(RTObject*, SEL, RTObject*) {}
void postContactPhotoPreferenceChanged(RTObject*, SEL) {}

// Declared ahead because classes() takes its address; it is defined after applicationObject().
std::vector<RTObject*> accounts(RTObject* self, SEL);
std::optional<std::string> firstEmailAddress(RTObject* self, SEL) {
  const std::string& address = static_cast<MailAccount*>(self)->address;
  // An identity with an empty address answers no address at all.
  if (address.empty()) return std::nullopt;
  return address;
}

const Classes& classes() {
  static const Classes c = [] {
    Classes made{};
    made.mailBundle = makeClass(kMailBundleClass);
    // Added to the metaclass (object_getClass of a class), so it answers a message sent to the
    // class; the other methods are instance methods.
    class_addMethod(object_getClass(made.mailBundle), selRegisterBundle(), &registerBundle);
    made.addressManager = makeClass(kAddressManagerClass);
    class_addMethod(made.addressManager, selImageForMailAddressFull(), &imageFull);
    class_addMethod(made.addressManager, selImageForMailAddressFetchState(), &imageFetchState);
    class_addMethod(made.addressManager, selImageForMailAddress(), &imagePlain);
    class_addMethod(made.addressManager, selSetCachedImage(), &setCachedImage);
    class_addMethod(made.addressManager, selCacheImage(), &cacheImage);
    made.mailApp = makeClass(kMailAppClass);
    class_addMethod(made.mailApp, selHandleGURLAppleEvent(), &handleGURL);
    class_addMethod(made.mailApp, selMessageViewers(), &messageViewers);
    class_addMethod(made.mailApp, selAccounts(), &accounts);
    class_addMethod(made.mailApp, selShowPreferencesPanel(), &showPreferencesPanel);
    made.account = makeClass("MailAccount");
    class_addMethod(made.account, selFirstEmailAddress(), &firstEmailAddress);
    made.viewerPreferences = makeClass(kViewerPreferencesClass);
    class_addMethod(object_getClass(made.viewerPreferences), selPostContactPhotoPreferenceChanged(),
                    &postContactPhotoPreferenceChanged);
    return made;
  }();
  return c;
}

// Set once by useRegistry and read by ownAddresses; while null the application reports no
// accounts.
ESourceRegistry* gRegistry = nullptr;  // main thread

AddressManager& addressManagerObject() {
  // Allocated once and never deleted, like the host, so the pointer handed to the plug-in stays
  // valid for the process.
  static AddressManager* const m = new AddressManager(classes().addressManager);
  return *m;
}

MailApp& applicationObject() {
  static MailApp* const app = new MailApp(classes().mailApp);
  return *app;
}

std::vector<RTObject*> accounts(RTObject* self, SEL) {
  auto* app = static_cast<MailApp*>(self);
  const std::vector<std::string> addresses = EvolutionHost::ownAddresses();
  // Accounts are kept once made; the account at a position answers the address there now.
  std::vector<RTObject*> out;
  // Example: cached accounts for [a, b] and identities now [a, c]: position 0 is reused, position
  // 1 is replaced by a new account for c. With identities now [a], only a is returned, and the
  // account for b stays in the vector.
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    if (i >= app->accounts.size() || app->accounts[i]->address != addresses[i]) {
      app->accounts.resize(std::max(app->accounts.size(), i + 1));
      app->accounts[i] = std::make_unique<MailAccount>(classes().account, addresses[i]);
    }
    out.push_back(app->accounts[i].get());
  }
  return out;
}

// The bundle: $MIROVIA_BUNDLE, else beside this module (an installed module keeps
// Mirovia.mailbundle in the folder it was installed from), else where mailhost would look.
std::string bundlePath() {
  if (const char* env = g_getenv("MIROVIA_BUNDLE"); env && *env) return env;
  Dl_info self{};
  // dladdr on a function of this module gives the path of the shared object holding it; the folder
  // beside it counts only if Contents/Info.plist there is a regular file, and the error_code keeps
  // a filesystem error from throwing.
  if (dladdr(reinterpret_cast<void*>(&bundlePath), &self) && self.dli_fname) {
    std::error_code ec;
    const fs::path beside = fs::path(self.dli_fname).parent_path() / "Mirovia.mailbundle";
    if (fs::is_regular_file(beside / "Contents/Info.plist", ec)) return beside.string();
  }
  // Neither the variable nor a bundle beside the module: the path mailhost's own search chooses.
  return mailhost::chooseBundlePath("");
}

}  // namespace

EvolutionHost& EvolutionHost::shared() {
  static EvolutionHost* const host = new EvolutionHost();
  return *host;
}

// The order matters: the run loop and the host classes, application object and address manager all
// exist before the bundle is loaded.
EvolutionHost::EvolutionHost() {
  // The plug-in's main-queue blocks and timers run between Evolution's own events.
  NSRunLoop::setMainThreadToCurrent();
  glibrunloop::attachToDefaultContext();
  classes();
  RTSetApplication(&applicationObject());
  addressManagerObject();
  const std::string path = bundlePath();
  try {
    // On a load error principal_ stays nullptr, so ready() is false and failure() gives the
    // message, warned once because shared() builds the host once.
    principal_ = mailhost::loadBundle(path).principalClass;
  } catch (const mailhost::BundleLoadError& e) {
    failure_ = e.message;
    g_warning("Mirovia: %s; no pictures from Mirovia", e.message.c_str());
  }
}

RTObject* EvolutionHost::addressManager() const { return &addressManagerObject(); }

void EvolutionHost::useRegistry(ESourceRegistry* registry) {
  // Only the first non-null registry is kept; later calls are ignored, and the reference is held
  // for the life of the process.
  if (gRegistry || !registry) return;
  gRegistry = static_cast<ESourceRegistry*>(g_object_ref(registry));
}

std::vector<std::string> EvolutionHost::ownAddresses() {
  std::vector<std::string> out;
  if (!gRegistry) return out;
  // The list and its sources belong to the caller; g_list_free_full below unrefs each source.
  // Identities with no address or an empty one are skipped.
  GList* identities = e_source_registry_list_enabled(gRegistry, E_SOURCE_EXTENSION_MAIL_IDENTITY);
  for (GList* link = identities; link; link = link->next) {
    auto* identity = static_cast<ESourceMailIdentity*>(
        e_source_get_extension(E_SOURCE(link->data), E_SOURCE_EXTENSION_MAIL_IDENTITY));
    gchar* address = e_source_mail_identity_dup_address(identity);
    if (address && *address) out.emplace_back(address);
    g_free(address);
  }
  g_list_free_full(identities, g_object_unref);
  return out;
}

}  // namespace evolution
