/*
 * Builds the runtime class through which the host's preferences window and the interface file
 * reach the pane, then creates and initialises the pane and carries out its host questions,
 * actions, settings observing and personal address list. The runtime functions in the anonymous
 * namespace cast the receiver back to the pane and forward to its methods. The forwarders for the
 * private loader and the contacts database hold the pane weakly. create must run init after
 * make_shared, because init needs shared_from_this. The personal list, the timers and the pending
 * contact loads each sit behind their own mutex, and the list is copied out before it is walked so
 * per-address lookups can lock it again.
 */
#include "prefs/MRVPreferenceModule.h"

#include <mutex>
#include <optional>
#include <typeinfo>

#include "appkit/NSControl.h"
#include "appkit/NSController.h"
#include "appkit/NSView.h"
#include "appkit/NSWorkspace.h"
#include "foundation/NSURL.h"
#include "foundation/NSUserDefaults.h"
#include "host/MRVClassFromString.h"
#include "host/MRVHostInterface.h"
#include "host/MRVSourceTable.h"
#include "prefs/MRVDirectorySheet.h"
#include "sources/MRVAvatarsIoLoader.h"
#include "util/MRVPluginBundle.h"

namespace {

namespace prefs = MRVHost::prefs;

constexpr const char* kPreferencesViewKey = "_preferencesView";
constexpr const char* kHostModuleClass = "NSPreferencesModule";

// The settings whose change forgets sources: each source's switch and the further settings
// its row names, and the badge switch (badges are drawn into every cached picture). As key
// paths of the settings controller, each with the rows it forgets (none: every source).
struct WatchedSetting {
  // A key path of the settings controller: "values." followed by the setting's key.
  std::string keyPath;
  // The rows to forget when this setting changes; an empty list means every source, through
  // clearCache.
  std::vector<const MRVSourceRow*> rows;
};
const std::vector<WatchedSetting>& watchedSettings() {
  // Built once, on first use, from the source table; later calls share the same list.
  static const std::vector<WatchedSetting> watched = [] {
    // The badge switch comes first with no rows, so its change forgets every source.
    std::vector<WatchedSetting> list = {{std::string("values.") + kMRVShowBadgeKey, {}}};
    auto add = [&list](const char* key, const MRVSourceRow& row) {
      const std::string path = std::string("values.") + key;
      // A key that is already listed gains the row, unless its list is empty: an empty list
      // already covers every source, and adding a row would narrow it to that one row.
      for (WatchedSetting& w : list) {
        if (w.keyPath == path) {
          if (!w.rows.empty()) w.rows.push_back(&row);
          return;
        }
      }
      // A new key starts with just this row; a key named by two rows ends up listing both.
      list.push_back({path, {&row}});
    };
    for (const MRVSourceRow& row : MRVSourceTable()) {
      if (row.switchKey != nullptr) add(row.switchKey, row);
      for (const char* key : row.alsoForgottenBy) add(key, row);
    }
    return list;
  }();
  return watched;
}

// Null when the receiver is not a pane, so the runtime functions below then do nothing or answer a
// default.
MRVPreferenceModule* paneOf(RTObject* self) { return dynamic_cast<MRVPreferenceModule*>(self); }

// ---- The private loader's and the contacts database's way back to the pane ----

class LoaderDelegate : public MRVAvatarLoaderDelegate {
 public:
  explicit LoaderDelegate(std::weak_ptr<MRVPreferenceModule> pane) : pane_(std::move(pane)) {}
  void didLoadImage(NSImageRef image, const std::string& email, std::int32_t priority) override {
    // Once the pane is gone, the report is dropped.
    if (auto pane = pane_.lock()) pane->didLoadImage(std::move(image), email, priority);
  }
  void didUploadImageForEmail(const std::string& email, std::int32_t priority) override {
    if (auto pane = pane_.lock()) pane->didUploadImageForEmail(email, priority);
  }

 private:
  std::weak_ptr<MRVPreferenceModule> pane_;
};

class ContactsClient : public ABImageClient {
 public:
  explicit ContactsClient(std::weak_ptr<MRVPreferenceModule> pane) : pane_(std::move(pane)) {}
  void consumeImageData(std::optional<NSData> data, std::int64_t tag) override {
    // Photos arrive on the contacts database's threads; the pane is touched only on the main
    // queue, and only if it still exists when the block runs.
    dispatch_async_main([pane = pane_, data = std::move(data), tag] {
      if (auto p = pane.lock()) p->consumeImageData(data, tag);
    });
  }

 private:
  std::weak_ptr<MRVPreferenceModule> pane_;
};

// ---- The runtime face: what the host and interface files send ----

std::string rtNibName(RTObject* self, SEL) {
  auto* p = paneOf(self);
  return p ? p->preferencesNibName() : std::string();
}
void rtWillBeDisplayed(RTObject* self, SEL) {
  if (auto* p = paneOf(self)) p->willBeDisplayed();
}
NSImageRef rtImageForPreferenceNamed(RTObject* self, SEL, const std::string& name) {
  auto* p = paneOf(self);
  return p ? p->imageForPreferenceNamed(name) : nullptr;
}
bool rtIsResizable(RTObject*, SEL) { return false; }
bool rtShouldClose(RTObject*, SEL) { return true; }

// One function per action method, chosen at compile time, so each selector below gets its own
// plain function pointer.
template <void (MRVPreferenceModule::*Action)(RTObject*)>
void rtAction(RTObject* self, SEL, RTObject* sender) {
  if (auto* p = paneOf(self)) (p->*Action)(sender);
}
void rtRefreshEmailList(RTObject* self, SEL) {
  if (auto* p = paneOf(self)) p->_refreshEmailList();
}
// Answers the same pane as sharedInstance, creating it on the first call.
RTObject* rtSharedInstance(RTObject*, SEL) { return &MRVPreferenceModule::sharedInstance(); }

// Makes the pane a subclass of the host's preference pane class when the host has one.
void adoptHostModuleSuperclass(RTClass* cls) {
  RTClass* hostModule = objc_getClass(kHostModuleClass);
  // Acts only when the host class exists and is not already the superclass, so repeated calls
  // change nothing.
  if (hostModule != nullptr && class_getSuperclass(cls) != hostModule) class_setSuperclass(cls, hostModule);
}

}  // namespace

// ---- Creation ----

RTClass* MRVPreferenceModule::runtimeClass() {
  // Made once per process; when creation returns null, the class already registered under that
  // name is used as it stands, and no methods are added to it.
  static RTClass* const cls = [] {
    RTClass* c = objc_createClass(NSObject::runtimeClass(), kMRVPreferenceModuleClass);
    if (c == nullptr) return objc_getClass(kMRVPreferenceModuleClass);
    // Added to the metaclass, so sharedInstance answers as a class method.
    class_addMethod(object_getClass(c), MRVSelSharedInstance(), &rtSharedInstance);
    class_addMethod(c, prefs::selPreferencesNibName(), &rtNibName);
    class_addMethod(c, prefs::selWillBeDisplayed(), &rtWillBeDisplayed);
    class_addMethod(c, prefs::selImageForPreferenceNamed(), &rtImageForPreferenceNamed);
    class_addMethod(c, prefs::selIsResizable(), &rtIsResizable);
    class_addMethod(c, prefs::selPreferencesWindowShouldClose(), &rtShouldClose);
    class_addMethod(c, RT_SEL("clearCache:"), &rtAction<&MRVPreferenceModule::clearCache>);
    class_addMethod(c, RT_SEL("gotoWebsite:"), &rtAction<&MRVPreferenceModule::gotoWebsite>);
    class_addMethod(c, RT_SEL("showDirectorySheet:"), &rtAction<&MRVPreferenceModule::showDirectorySheet>);
    class_addMethod(c, RT_SEL("toggleShowImagesInList:"), &rtAction<&MRVPreferenceModule::toggleShowImagesInList>);
    class_addMethod(c, RT_SEL("_updatePersonalImages:"), &rtAction<&MRVPreferenceModule::_updatePersonalImages>);
    class_addMethod(c, RT_SEL("selectPersonalAvatar:"), &rtAction<&MRVPreferenceModule::selectPersonalAvatar>);
    class_addMethod(c, RT_SEL("launchPictureTaker:"), &rtAction<&MRVPreferenceModule::launchPictureTaker>);
    class_addMethod(c, RT_SEL("usePhotosFromAddressbook:"), &rtAction<&MRVPreferenceModule::usePhotosFromAddressbook>);
    class_addMethod(c, RT_SEL("_refreshEmailList"), &rtRefreshEmailList);
    return c;
  }();
  // Runs on every call, not only the first, so a host class that is registered after the class was
  // made is still adopted.
  adoptHostModuleSuperclass(cls);
  return cls;
}

MRVPreferenceModule& MRVPreferenceModule::sharedInstance() {
  // The shared_ptr lives on the heap and is never freed, so the pane survives static teardown; the
  // function-local static makes the creation happen once, even with concurrent callers.
  static std::shared_ptr<MRVPreferenceModule>* const pane = new std::shared_ptr<MRVPreferenceModule>(create());
  return **pane;
}

std::shared_ptr<MRVPreferenceModule> MRVPreferenceModule::create() {
  // The pane must already be owned by a shared_ptr before init, because init calls
  // shared_from_this.
  auto pane = std::make_shared<MRVPreferenceModule>(Badge());
  // The host reads the pane's view from its variable "_preferencesView"; the offset is
  // measured once, on the first pane.
  static std::once_flag ivarOnce;
  // The variable's offset is measured on a live object's field, so it needs the first pane; later
  // panes share the class and the offset.
  std::call_once(ivarOnce, [&] {
    class_addIvar<std::shared_ptr<NSView>>(runtimeClass(), kPreferencesViewKey,
                                           RTIvarOffset(*pane, &MRVPreferenceModule::preferencesView_), "@");
  });
  pane->init();
  return pane;
}

// Points the object at the runtime class, so messages sent to it through the runtime find the
// methods added there.
MRVPreferenceModule::MRVPreferenceModule(Badge) { isa = runtimeClass(); }

MRVPreferenceModule::~MRVPreferenceModule() {
  // Observers exist only if the pane was ever displayed; otherwise removal is skipped.
  if (observingSettings_) {
    auto& controller = *NSUserDefaultsController::sharedUserDefaultsController();
    for (const WatchedSetting& w : watchedSettings()) controller.removeObserver(this, w.keyPath);
  }
  std::lock_guard<std::mutex> lock(timerLock_);
  if (personalAvatarUpdateTimer_) personalAvatarUpdateTimer_->invalidate();
  if (listRefreshTimer_) listRefreshTimer_->invalidate();
}

void MRVPreferenceModule::init() {
  if (auto bundle = MRVPluginBundle()) {
    if (auto path = bundle->pathForImageResource(kIconResource)) prefIcon_ = NSImage::imageWithContentsOfFile(*path);
  }
  // The loader's delegate, the contacts client and both timers hold this weak reference, so none
  // of them keeps the pane alive.
  std::weak_ptr<MRVPreferenceModule> weak = std::static_pointer_cast<MRVPreferenceModule>(shared_from_this());
  avatarsIoLoader_ = std::make_shared<MRVAvatarsIoLoader>(std::make_shared<LoaderDelegate>(weak));
  contactsClient_ = std::make_shared<ContactsClient>(weak);
  {
    std::lock_guard<std::mutex> lock(timerLock_);
    // Fires once, kListRefreshDelay (4 s) after creation, to reload the host's message lists.
    listRefreshTimer_ = NSTimer::scheduledTimerWithTimeInterval(kListRefreshDelay, false, [weak](NSTimer&) {
      if (auto pane = weak.lock()) pane->_refreshEmailList();
    });
    // Repeats every kPersonalImagesInterval (300 s) until every personal address has a picture, at
    // which point _updatePersonalImages invalidates it.
    personalAvatarUpdateTimer_ =
        NSTimer::scheduledTimerWithTimeInterval(kPersonalImagesInterval, true, [weak](NSTimer&) {
          if (auto pane = weak.lock()) pane->_updatePersonalImages(nullptr);
        });
  }
  // The first pass runs now rather than 300 s later.
  _updatePersonalImages(nullptr);
}

// ---- The host's questions ----

void MRVPreferenceModule::willBeDisplayed() {
  // The base is looked up from the object's runtime class, which is the host's module class once
  // it has been adopted.
  RTClass* super = class_getSuperclass(object_getClass(this));
  if (IMP base = super ? class_getMethodImplementation(super, prefs::selWillBeDisplayed()) : nullptr) {
    using Fn = MRVHost::ImpOf<prefs::WillBeDisplayed>;
    // The base implementation is called only when its recorded type is exactly the expected
    // signature; a base whose method has another shape is skipped.
    if (*base->type == typeid(Fn)) reinterpret_cast<Fn>(base->fn)(this, prefs::selWillBeDisplayed());
  }
  // The host's base class here leaves loading the pane's interface file to the pane.
  if (!preferencesView_) loadInterface();
  // Each display reads the host's accounts again, so addresses added since the last display are
  // picked up.
  _updatePersonalImages(nullptr);
  registerSettingsObserver();
}

void MRVPreferenceModule::loadInterface() {
  auto bundle = MRVPluginBundle();
  if (!bundle) return;
  std::vector<NSObjectRef> top;
  // Only a successful load replaces topLevelObjects_, which keeps the file's top-level objects
  // alive.
  if (bundle->loadNibNamed(preferencesNibName(), this, &top)) topLevelObjects_ = std::move(top);
}

void MRVPreferenceModule::registerSettingsObserver() {
  // The flag makes repeated displays register each key path only once, and it tells the destructor
  // whether to unregister.
  if (observingSettings_) return;
  observingSettings_ = true;
  auto& controller = *NSUserDefaultsController::sharedUserDefaultsController();
  for (const WatchedSetting& w : watchedSettings()) controller.addObserver(this, w.keyPath, NSKeyValueObservingOptionNew);
}

NSImageRef MRVPreferenceModule::imageForPreferenceNamed(const std::string&) const { return prefIcon_; }

std::string MRVPreferenceModule::pluginVersion() const {
  auto bundle = MRVPluginBundle();
  std::string shortVersion, build;
  if (bundle) {
    // Missing keys give empty strings, so with no bundle the text is " ()"; short version 2.1 with
    // build 345 gives "2.1 (345)".
    shortVersion = bundle->objectForInfoDictionaryKey("CFBundleShortVersionString").value_or("");
    build = bundle->objectForInfoDictionaryKey("CFBundleVersion").value_or("");
  }
  return shortVersion + " (" + build + ")";
}

std::string MRVPreferenceModule::localized(const char* english) {
  auto bundle = MRVPluginBundle();
  // Without the bundle the English text comes back unchanged; the strings table used is the one
  // named after the interface file.
  return bundle ? bundle->localizedStringForKey(english, english, kNibName) : english;
}

bool MRVPreferenceModule::hasPersonalAddresses() const {
  std::lock_guard<std::mutex> lock(listLock_);
  return !personalAvatarArray_.empty();
}

std::string MRVPreferenceModule::personalAddressesHint() const {
  // The host's own name for the place, so the text matches what the user sees there.
  std::string place;
  RTObject* app = NSApp();
  // Asked only when the application answers the selector; otherwise place stays empty.
  if (app != nullptr && RTRespondsToSelector(app, MRVHost::selAccountsPreferencesName()))
    place = msgSend(app, MRVHost::selAccountsPreferencesName());
  if (place.empty()) return localized(kAddAddressesInHost);
  std::string text = localized(kAddAddressesInPlace);
  // Only the first "%@" is replaced, and a translation without one is returned as it is. With
  // place "Accounts" the result is "Add your addresses in Accounts."
  if (auto at = text.find("%@"); at != std::string::npos) text.replace(at, 2, place);
  return text;
}

bool MRVPreferenceModule::hasAllAvatars() const {
  std::lock_guard<std::mutex> lock(listLock_);
  // An empty list has no waiting entry, so it counts as complete.
  for (const auto& entry : personalAvatarArray_)
    if (entry->priority() == MRVAvatarLoader::kNoPriority) return false;
  return true;
}

// ---- Actions ----

void MRVPreferenceModule::gotoWebsite(RTObject*) {
  if (auto url = NSURL::URLWithString(kWebsiteURL)) NSWorkspace::sharedWorkspace().openURL(*url);
}

void MRVPreferenceModule::toggleShowImagesInList(RTObject*) {
  // Runs kShowImagesInListDelay (0.1 s) later on the main queue; the class is looked up by name
  // each time, and the message is sent only if the class answers it.
  dispatch_after_main(kShowImagesInListDelay, [] {
    RTClass* cls = MRVClassFromString(MRVHost::kViewerPreferencesClass);
    if (cls == nullptr || !RTRespondsToSelector(cls, MRVHost::selPostContactPhotoPreferenceChanged())) return;
    msgSendClass(cls, MRVHost::selPostContactPhotoPreferenceChanged());
  });
}

void MRVPreferenceModule::clearCache(RTObject*) {
  // The shared registry is emptied first; after that, only the loaders of rows marked
  // forgottenByForgetAll are touched.
  MRVAvatarLoader::allAvatars().removeAllAvatars();
  std::vector<MRVAvatarLoader*> loaders;
  for (const MRVSourceRow& row : MRVSourceTable())
    if (row.forgottenByForgetAll) loaders.push_back(&MRVSharedLoader(row));
  // Every chosen loader forgets its tried addresses before any of them empties its cache.
  for (MRVAvatarLoader* loader : loaders) loader->clearCheckedAvatars();
  for (MRVAvatarLoader* loader : loaders) loader->clearCache();
  // Reloads the host's message lists so they are drawn again after the caches are gone.
  _refreshEmailList();
}

void MRVPreferenceModule::showDirectorySheet(RTObject*) {
  // Made anew each time, so it shows the settings as they are now.
  directorySheet_ = MRVDirectorySheet::create();
  if (!directorySheet_) return;
  NSWindowRef sheet = directorySheet_->window();
  NSWindow* parent = preferencesView_ ? preferencesView_->window() : nullptr;
  // Before the pane has a window (it has not been displayed yet), the sheet is shown as its own
  // centred window instead.
  if (parent != nullptr) {
    parent->beginSheet(sheet, nullptr);
  } else {
    sheet->center();
    sheet->makeKeyAndOrderFront(this);
  }
}

void MRVPreferenceModule::_refreshEmailList() {
  RTObject* app = NSApp();
  // Without an application, or with a host that cannot list its viewers, nothing is reloaded.
  if (app == nullptr || !RTRespondsToSelector(app, MRVHost::selMessageViewers())) return;
  // Each viewer's table is reached through its table manager and is sent reloadData.
  for (RTObject* viewer : msgSend(app, MRVHost::selMessageViewers())) {
    RTObject* manager = msgSend(viewer, MRVHost::selTableManager());
    RTObject* table = msgSend(manager, MRVHost::selTableView());
    msgSend(table, MRVHost::selReloadData());
  }
}

void MRVPreferenceModule::observeValueForKeyPath(const std::string& keyPath, NSObject*, const KVChange&, void*) {
  // A key path with rows forgets just those sources; one with no rows clears every cache.
  for (const WatchedSetting& w : watchedSettings()) {
    if (w.keyPath != keyPath) continue;
    if (w.rows.empty()) clearCache(nullptr);
    for (const MRVSourceRow* row : w.rows) MRVForgetSource(*row);
  }
  // The reload also happens for a key path that is not in the list.
  _refreshEmailList();
}

// ---- Personal avatars ----

std::vector<MRVAvatarRef> MRVPreferenceModule::personalAvatarArray() const {
  std::lock_guard<std::mutex> lock(listLock_);
  // Returns a copy, so callers can walk it without the lock; the loops in this file call
  // entryForEmail, which takes listLock_ again, and std::mutex is not recursive.
  return personalAvatarArray_;
}

KVValue MRVPreferenceModule::personalAvatarValues() const {
  // Built from a snapshot, so each entry's fields are read after the lock has been released.
  KVArray rows;
  for (const auto& entry : personalAvatarArray()) {
    rows.push_back(KVDict{{"email", KVValue(entry->email())},
                          {"image", KVValue(entry->image())},
                          {"priority", KVValue(static_cast<std::int64_t>(entry->priority()))}});
  }
  return rows;
}

std::shared_ptr<NSTimer> MRVPreferenceModule::personalAvatarUpdateTimer() const {
  std::lock_guard<std::mutex> lock(timerLock_);
  return personalAvatarUpdateTimer_;
}

std::map<std::int64_t, std::string> MRVPreferenceModule::loadingTags() const {
  std::lock_guard<std::mutex> lock(tagsLock_);
  return loadingTags_;
}

MRVAvatarRef MRVPreferenceModule::entryForEmail(const std::string& email) const {
  std::lock_guard<std::mutex> lock(listLock_);
  for (const auto& entry : personalAvatarArray_)
    if (entry->email() == email) return entry;
  return nullptr;
}

MRVAvatarRef MRVPreferenceModule::entryAtRow(std::int64_t row) const {
  std::lock_guard<std::mutex> lock(listLock_);
  // A row of -1 (nothing clicked or selected) or past the end gives null, which the actions treat
  // as nothing to do.
  if (row < 0 || row >= static_cast<std::int64_t>(personalAvatarArray_.size())) return nullptr;
  return personalAvatarArray_[static_cast<std::size_t>(row)];
}

NSImageRef MRVPreferenceModule::placeholderImage() {
  auto bundle = MRVPluginBundle();
  if (!bundle) return nullptr;
  auto path = bundle->pathForImageResource(kPlaceholderResource);
  // Read from the bundle on every call; null when the bundle or the resource is missing.
  return path ? NSImage::imageWithContentsOfFile(*path) : nullptr;
}

void MRVPreferenceModule::_updatePersonalImages(RTObject*) {
  {
    std::lock_guard<std::mutex> lock(listLock_);
    // Capacity is reserved on the first pass only, since the timer and each display call this
    // again.
    if (!listCreated_) {
      personalAvatarArray_.reserve(10);
      listCreated_ = true;
    }
  }
  std::vector<RTObject*> accounts;
  RTObject* app = NSApp();
  // A host that does not answer the selector yields no accounts; the pass then only checks whether
  // the timer can stop.
  if (app != nullptr && RTRespondsToSelector(app, MRVHost::selAccounts())) accounts = msgSend(app, MRVHost::selAccounts());
  NSUserDefaults& defaults = NSUserDefaults::standardUserDefaults();
  for (RTObject* account : accounts) {
    if (account == nullptr || !RTRespondsToSelector(account, MRVHost::selFirstEmailAddress())) continue;
    std::optional<std::string> email = msgSend(account, MRVHost::selFirstEmailAddress());
    // Accounts with no address, or an empty one, are skipped.
    if (!email || email->empty()) continue;
    if (!entryForEmail(*email)) {
      auto entry = MRVAvatar::avatarWithImage(placeholderImage(), *email, MRVAvatarLoader::kNoPriority);
      // Read before the push, so the change of hasPersonalAddresses is announced only for the
      // first entry, wrapped around the list's own change.
      const bool first = !hasPersonalAddresses();
      if (first) willChangeValueForKey(kHasPersonalAddressesKey);
      willChangeValueForKey(kPersonalAvatarArrayKey);
      {
        // The lock is released before didChangeValueForKey, whose observers may read the list
        // back.
        std::lock_guard<std::mutex> lock(listLock_);
        personalAvatarArray_.push_back(std::move(entry));
      }
      didChangeValueForKey(kPersonalAvatarArrayKey);
      if (first) didChangeValueForKey(kHasPersonalAddressesKey);
    }
    // Switched off, the service hears nothing more from us, not even about our own addresses.
    if (MRVSourceIsOn(MRVSourceRowNamed("AvatarsIo"))) avatarsIoLoader_->loadImageForEmail(*email, kPersonalAvatarSize);
    auto stored = defaults.objectForKey(kMRVNewsletterEmailKey);
    // The first account's address is stored when the setting is absent or not a string; later
    // accounts find it set and leave it alone.
    if (!stored || !stored->get<std::string>()) defaults.setObject(PlistValue(*email), kMRVNewsletterEmailKey);
  }
  // Once every entry has a picture, the timer stops. An empty list also counts as complete, so a
  // host with no accounts stops the timer on the pass that init runs.
  if (hasAllAvatars()) {
    std::lock_guard<std::mutex> lock(timerLock_);
    if (personalAvatarUpdateTimer_) personalAvatarUpdateTimer_->invalidate();
  }
}

void MRVPreferenceModule::didLoadImage(NSImageRef image, const std::string& email, std::int32_t priority) {
  willChangeValueForKey(kPersonalAvatarArrayKey);
  // Only a higher priority replaces the picture: an entry at 2 ignores a report at 1 and takes one
  // at 3. An address not in the list is ignored, though the change is still announced.
  if (auto entry = entryForEmail(email); entry && entry->priority() < priority) {
    entry->setImage(std::move(image));
    entry->setPriority(priority);
  }
  didChangeValueForKey(kPersonalAvatarArrayKey);
}

// ---- Key-value coding: what the interface file binds and connects ----

const KVPropertyTable& MRVPreferenceModule::keyValueProperties() const {
  using P = MRVPreferenceModule;
  // Built once and chained to NSObject's table, so keys not listed here are looked up there.
  static const KVPropertyTable table(
      &NSObject::keyValueProperties(),
      {{"pluginVersion", KVReadOnly<P>(KVKind::String, [](const P& p) { return p.pluginVersion(); })},
       {"prefIcon", KVReadOnly<P>(KVKind::Image, [](const P& p) { return p.prefIcon(); })},
       {"hasAllAvatars", KVReadOnly<P>(KVKind::Bool, [](const P& p) { return p.hasAllAvatars(); })},
       {kHasPersonalAddressesKey, KVReadOnly<P>(KVKind::Bool, [](const P& p) { return p.hasPersonalAddresses(); })},
       {"personalAddressesHint",
        KVReadOnly<P>(KVKind::String, [](const P& p) { return p.personalAddressesHint(); })},
       {kPersonalAvatarArrayKey, KVReadOnly<P>(KVKind::Any, [](const P& p) { return p.personalAvatarValues(); })},
       {kPreferencesViewKey,
        KVReadWrite<P>(
            KVKind::Object, [](const P& p) { return p.preferencesView_; },
            [](P& p, const KVValue& v) { p.preferencesView_ = v.object<NSView>(); })},
       {"personalAvatarTable",
        KVReadWrite<P>(
            KVKind::Object, [](const P& p) { return p.personalAvatarTable_; },
            [](P& p, const KVValue& v) { p.personalAvatarTable_ = v.object<NSTableView>(); })}});
  return table;
}
