#include "HostClasses.h"

#include <iostream>

#include "Mailbox.h"
#include "MessageList.h"
#include "foundation/NSAppleEventDescriptor.h"
#include "foundation/NSUserDefaults.h"

namespace mailhost {
namespace {

using namespace MRVHost;

constexpr const char* kAccountAddressKey = "MailhostAccountAddress";
constexpr const char* kDefaultAccountAddress = "me@example.org";

struct HostClasses {
  RTClass* mailBundle = nullptr;
  RTClass* addressManager = nullptr;
  RTClass* mailApp = nullptr;
  RTClass* viewer = nullptr;
  RTClass* tableManager = nullptr;
  RTClass* tableView = nullptr;
  RTClass* account = nullptr;
  RTClass* viewerPreferences = nullptr;
  RTClass* preferences = nullptr;
  RTClass* preferencesModule = nullptr;
  RTClass* preferencesWindow = nullptr;
  RTClass* toolbar = nullptr;
  RTClass* toolbarItem = nullptr;
};

HostClasses& hostClasses();

RTClass* makeClass(const char* name) {
  if (RTClass* existing = objc_getClass(name)) return existing;
  return objc_createClass(RTRootClass(), name);
}

template <class T>
T* as(RTObject* self) {
  return dynamic_cast<T*>(self);
}

// ---- MVMailBundle ----

std::mutex& bundlesLock() {
  static std::mutex m;
  return m;
}
std::vector<RegisteredBundle>& bundles() {
  static std::vector<RegisteredBundle> b;
  return b;
}

void registerBundle(RTObject* cls, SEL) {
  RegisteredBundle entry;
  entry.bundleClass = static_cast<RTClass*>(cls);
  // The host asks what the bundle offers, each question only when the bundle answers it.
  if (RTRespondsToSelector(cls, selHasPreferencesPanel()))
    entry.hasPreferencesPanel = msgSend<HasPreferencesPanel>(cls, selHasPreferencesPanel());
  if (RTRespondsToSelector(cls, selPreferencesOwnerClassName()))
    entry.preferencesOwnerClassName = msgSend<PreferencesOwnerClassName>(cls, selPreferencesOwnerClassName());
  if (RTRespondsToSelector(cls, selPreferencesPanelName()))
    entry.preferencesPanelName = msgSend<PreferencesPanelName>(cls, selPreferencesPanelName());
  std::lock_guard<std::mutex> lock(bundlesLock());
  bundles().push_back(std::move(entry));
}

// ---- MFAddressManager ----

NSImageRef imageFull(RTObject* self, SEL, const std::string& address, const std::string&, std::uint64_t, bool,
                     std::uint64_t*) {
  auto* m = as<AddressManager>(self);
  return m ? m->cachedImage(address) : nullptr;
}
NSImageRef imageFetchState(RTObject* self, SEL, const std::string& address, std::uint64_t*) {
  auto* m = as<AddressManager>(self);
  return m ? m->cachedImage(address) : nullptr;
}
NSImageRef imagePlain(RTObject* self, SEL, const std::string& address) {
  auto* m = as<AddressManager>(self);
  return m ? m->cachedImage(address) : nullptr;
}
void setCachedImage(RTObject* self, SEL, NSImageRef image, const std::string& address, const std::string&,
                    std::uint64_t, bool) {
  if (auto* m = as<AddressManager>(self)) m->setCachedImage(std::move(image), address);
}
void cacheImage(RTObject* self, SEL, NSImageRef image, const std::string& address) {
  if (auto* m = as<AddressManager>(self)) m->setCachedImage(std::move(image), address);
}

// ---- MailApp and the viewers ----

void handleGURL(RTObject* self, SEL, NSAppleEventDescriptor* event, NSAppleEventDescriptor*) {
  const NSAppleEventDescriptor* direct = event ? event->paramDescriptorForKeyword(keyDirectObject) : nullptr;
  std::string url = direct ? direct->stringValue().value_or("") : "";
  if (auto* app = as<MailApplication>(self)) app->recordURL(url);
  std::cout << "mailhost: received URL " << url << std::endl;
}

std::vector<RTObject*> messageViewers(RTObject* self, SEL) {
  std::vector<RTObject*> out;
  if (auto* app = as<MailApplication>(self)) {
    for (MessageViewer* v : app->viewers()) out.push_back(v);
  }
  return out;
}

std::vector<RTObject*> accounts(RTObject* self, SEL) {
  auto* app = as<MailApplication>(self);
  return app ? app->accounts() : std::vector<RTObject*>{};
}

void showPreferencesPanel(RTObject*, SEL, RTObject*) {
  RTObject* controller = msgSend<SharedPreferences>(hostClasses().preferences, selSharedPreferences());
  msgSend(controller, prefs::selShowPreferencesPanel());
}

RTObject* tableManagerOf(RTObject* self, SEL) {
  auto* v = as<MessageViewer>(self);
  return v ? &v->tableManager() : nullptr;
}
RTObject* tableViewOf(RTObject* self, SEL) {
  auto* m = as<MessageTableManager>(self);
  return m ? &m->view() : nullptr;
}
void reloadData(RTObject* self, SEL) {
  if (auto* v = as<MessageTableView>(self)) v->list().redrawAll();
}

std::optional<std::string> firstEmailAddress(RTObject*, SEL) {
  auto value = NSUserDefaults::standardUserDefaults().stringForKey(kAccountAddressKey);
  return value ? *value : std::string(kDefaultAccountAddress);
}

// The host re-reads its picture setting and redraws every message list.
void postContactPhotoPreferenceChanged(RTObject*, SEL) {
  RTObject* app = NSApp();
  if (!app || !RTRespondsToSelector(app, selMessageViewers())) return;
  for (RTObject* viewer : msgSend<MessageViewers>(app, selMessageViewers())) {
    RTObject* manager = msgSend<TableManager>(viewer, selTableManager());
    RTObject* view = msgSend<TableView>(manager, selTableView());
    msgSend<ReloadData>(view, selReloadData());
  }
}

// ---- NSPreferences ----

RTObject* sharedPreferences(RTObject*, SEL) { return &PreferencesController::shared(); }

void addPreferenceNamed(RTObject* self, SEL, const std::string& name, RTObject* owner) {
  auto* c = as<PreferencesController>(self);
  if (!c || !owner) return;
  c->_preferenceModules.push_back(owner);
  c->moduleNames.push_back(name);
}

void showPreferencesPanelForOwner(RTObject* self, SEL, RTObject* owner) {
  auto* c = as<PreferencesController>(self);
  if (!c) return;
  c->selectedOwner = owner;
  c->window.setVisible(true);
  if (owner && RTRespondsToSelector(owner, prefs::selWillBeDisplayed()))
    msgSend(owner, prefs::selWillBeDisplayed());
}

void showPreferencesPanelPlain(RTObject* self, SEL) {
  if (auto* c = as<PreferencesController>(self)) c->window.setVisible(true);
}

RTObject* windowToolbar(RTObject* self, SEL) {
  auto* w = as<PreferencesWindow>(self);
  return w ? &w->toolbar() : nullptr;
}
void windowClose(RTObject* self, SEL) {
  if (auto* w = as<PreferencesWindow>(self)) w->setVisible(false);
}
std::vector<RTObject*> toolbarItems(RTObject* self, SEL) {
  auto* t = as<PreferencesToolbar>(self);
  return t ? t->items() : std::vector<RTObject*>{};
}
void toolbarInsert(RTObject* self, SEL, const std::string& identifier, std::int64_t index) {
  if (auto* t = as<PreferencesToolbar>(self)) t->insertItem(identifier, index);
}
std::string itemIdentifier(RTObject* self, SEL) {
  auto* i = as<PreferencesToolbarItem>(self);
  return i ? i->identifier() : std::string();
}

HostClasses makeHostClasses() {
  HostClasses c;
  c.mailBundle = makeClass(kMailBundleClass);
  class_addMethod(object_getClass(c.mailBundle), selRegisterBundle(), &registerBundle);

  c.addressManager = makeClass(kAddressManagerClass);
  class_addMethod(c.addressManager, selImageForMailAddressFull(), &imageFull);
  class_addMethod(c.addressManager, selImageForMailAddressFetchState(), &imageFetchState);
  class_addMethod(c.addressManager, selImageForMailAddress(), &imagePlain);
  class_addMethod(c.addressManager, selSetCachedImage(), &setCachedImage);
  class_addMethod(c.addressManager, selCacheImage(), &cacheImage);

  c.mailApp = makeClass(kMailAppClass);
  class_addMethod(c.mailApp, selHandleGURLAppleEvent(), &handleGURL);
  class_addMethod(c.mailApp, selMessageViewers(), &messageViewers);
  class_addMethod(c.mailApp, selAccounts(), &accounts);
  class_addMethod(c.mailApp, selShowPreferencesPanel(), &showPreferencesPanel);

  c.viewer = makeClass("MessageViewer");
  class_addMethod(c.viewer, selTableManager(), &tableManagerOf);
  c.tableManager = makeClass("TableViewManager");
  class_addMethod(c.tableManager, selTableView(), &tableViewOf);
  c.tableView = makeClass("MessageListTableView");
  class_addMethod(c.tableView, selReloadData(), &reloadData);

  c.account = makeClass("MailAccount");
  class_addMethod(c.account, selFirstEmailAddress(), &firstEmailAddress);

  c.viewerPreferences = makeClass(kViewerPreferencesClass);
  class_addMethod(object_getClass(c.viewerPreferences), selPostContactPhotoPreferenceChanged(),
                  &postContactPhotoPreferenceChanged);

  c.preferences = makeClass(kPreferencesClass);
  class_addMethod(object_getClass(c.preferences), selSharedPreferences(), &sharedPreferences);
  class_addMethod(c.preferences, prefs::selAddPreferenceNamed(), &addPreferenceNamed);
  class_addMethod(c.preferences, prefs::selShowPreferencesPanelForOwner(), &showPreferencesPanelForOwner);
  class_addMethod(c.preferences, prefs::selShowPreferencesPanel(), &showPreferencesPanelPlain);
  // The base class of preference panes; panes bring their own behaviour.
  c.preferencesModule = makeClass("NSPreferencesModule");

  c.preferencesWindow = makeClass("NSPreferencesPanel");
  class_addMethod(c.preferencesWindow, prefs::selToolbar(), &windowToolbar);
  class_addMethod(c.preferencesWindow, prefs::selClose(), &windowClose);
  c.toolbar = makeClass("NSToolbar");
  class_addMethod(c.toolbar, prefs::selItems(), &toolbarItems);
  class_addMethod(c.toolbar, prefs::selInsertItem(), &toolbarInsert);
  c.toolbarItem = makeClass("NSToolbarItem");
  class_addMethod(c.toolbarItem, prefs::selItemIdentifier(), &itemIdentifier);
  return c;
}

HostClasses& hostClasses() {
  static HostClasses classes = makeHostClasses();
  return classes;
}

}  // namespace

void registerHostClasses() { hostClasses(); }

std::vector<RegisteredBundle> registeredBundles() {
  std::lock_guard<std::mutex> lock(bundlesLock());
  return bundles();
}

// ---- objects ----

AddressManager::AddressManager() : RTObject(hostClasses().addressManager) {}

NSImageRef AddressManager::cachedImage(const std::string& address) const {
  std::lock_guard<std::mutex> lock(lock_);
  auto it = cache_.find(address);
  return it == cache_.end() ? nullptr : it->second;
}

void AddressManager::setCachedImage(NSImageRef image, const std::string& address) {
  std::lock_guard<std::mutex> lock(lock_);
  if (image) {
    cache_[address] = std::move(image);
  } else {
    cache_.erase(address);
  }
}

MessageTableView::MessageTableView(MessageList& list) : RTObject(hostClasses().tableView), list_(list) {}

MessageTableManager::MessageTableManager(MessageTableView& view)
    : RTObject(hostClasses().tableManager), view_(view) {}

MessageViewer::MessageViewer(std::vector<MailMessage> messages, RTObject* addressManager, int drawThreads)
    : RTObject(hostClasses().viewer),
      list_(std::make_unique<MessageList>(std::move(messages), addressManager, drawThreads)),
      view_(*list_),
      manager_(view_) {
  // A viewer opens with its first message selected and shown.
  list_->selectRow(0);
}

MessageViewer::~MessageViewer() = default;

MailAccount::MailAccount() : RTObject(hostClasses().account) {}

MailApplication::MailApplication() : RTObject(hostClasses().mailApp) {
  accounts_.push_back(std::make_unique<MailAccount>());
}

MailApplication::~MailApplication() {
  if (NSApp() == this) RTSetApplication(nullptr);
}

MessageViewer& MailApplication::addViewer(std::vector<MailMessage> messages, int drawThreads) {
  auto viewer = std::make_unique<MessageViewer>(std::move(messages), &addressManager_, drawThreads);
  std::lock_guard<std::mutex> lock(lock_);
  viewers_.push_back(std::move(viewer));
  return *viewers_.back();
}

std::vector<MessageViewer*> MailApplication::viewers() const {
  std::lock_guard<std::mutex> lock(lock_);
  std::vector<MessageViewer*> out;
  for (const auto& v : viewers_) out.push_back(v.get());
  return out;
}

std::vector<RTObject*> MailApplication::accounts() {
  std::lock_guard<std::mutex> lock(lock_);
  std::vector<RTObject*> out;
  for (const auto& a : accounts_) out.push_back(a.get());
  return out;
}

std::vector<std::string> MailApplication::receivedURLs() const {
  std::lock_guard<std::mutex> lock(lock_);
  return urls_;
}

void MailApplication::recordURL(const std::string& url) {
  std::lock_guard<std::mutex> lock(lock_);
  urls_.push_back(url);
}

PreferencesToolbarItem::PreferencesToolbarItem(std::string identifier)
    : RTObject(hostClasses().toolbarItem), identifier_(std::move(identifier)) {}

PreferencesToolbar::PreferencesToolbar() : RTObject(hostClasses().toolbar) {
  for (const char* pane : {"General", "Accounts", "Junk Mail", "Fonts & Colors", "Viewing", "Composing", "Signatures", "Rules"})
    items_.push_back(std::make_unique<PreferencesToolbarItem>(pane));
}

std::vector<RTObject*> PreferencesToolbar::items() const {
  std::lock_guard<std::mutex> lock(lock_);
  std::vector<RTObject*> out;
  for (const auto& i : items_) out.push_back(i.get());
  return out;
}

void PreferencesToolbar::insertItem(const std::string& identifier, std::int64_t index) {
  std::lock_guard<std::mutex> lock(lock_);
  if (index < 0) index = 0;
  if (static_cast<std::size_t>(index) > items_.size()) index = static_cast<std::int64_t>(items_.size());
  items_.insert(items_.begin() + index, std::make_unique<PreferencesToolbarItem>(identifier));
}

std::vector<std::string> PreferencesToolbar::identifiers() const {
  std::lock_guard<std::mutex> lock(lock_);
  std::vector<std::string> out;
  for (const auto& i : items_) out.push_back(i->identifier());
  return out;
}

PreferencesWindow::PreferencesWindow() : RTObject(hostClasses().preferencesWindow) {}

PreferencesController::PreferencesController()
    : RTObject(hostClasses().preferences), _preferencesPanel(&window) {}

PreferencesController& PreferencesController::shared() {
  static PreferencesController* controller = [] {
    auto* c = new PreferencesController();
    // Offsets are measured on the live object; its instance variables are described once.
    class_addIvar<std::vector<RTObject*>>(hostClasses().preferences, "_preferenceModules",
                                          RTIvarOffset(*c, &PreferencesController::_preferenceModules), "@");
    class_addIvar<RTObject*>(hostClasses().preferences, "_preferencesPanel",
                             RTIvarOffset(*c, &PreferencesController::_preferencesPanel), "@");
    return c;
  }();
  return *controller;
}

}  // namespace mailhost
