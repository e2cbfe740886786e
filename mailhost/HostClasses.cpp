/*
 * Registers the mail host's classes in the runtime and supplies their methods as free functions
 * that cast `self` back to the C++ object and forward to it. Where `self` is not the expected
 * type, they answer null or empty. `hostClasses()` builds the classes once, and the object
 * constructors call it, so each class exists before its first instance. Account addresses live in
 * the user defaults and are re-read at every request. The preferences window holds the host's
 * panes plus any pane registered with `addPreferenceNamed:owner:`, and it rebuilds the Accounts
 * pane after each edit.
 */
#include "HostClasses.h"

#include <algorithm>
#include <iostream>

#include "Mailbox.h"
#include "MessageList.h"
#include "foundation/NSAppleEventDescriptor.h"
#include "appkit/WindowToolkit.h"
#include "appkit/NSControl.h"
#include "appkit/NSController.h"
#include "foundation/NSUserDefaults.h"
#include "foundation/RunLoop.h"

namespace mailhost {
namespace {

using namespace MRVHost;

// The list of account addresses when the user named several, else none.
std::optional<PlistArray> accountAddressList() {
  // No setting at all answers nullopt, so callers fall back to the single-address key.
  auto value = NSUserDefaults::standardUserDefaults().objectForKey(kAccountAddressesKey);
  if (!value) return std::nullopt;
  // A stored list is taken as is, empty or non-text entries included; such entries still count as
  // accounts in `accounts()`.
  if (const PlistArray* list = value->get<PlistArray>()) return *list;
  // A text names the addresses separated by commas (what `mailhost defaults write` can set).
  if (const std::string* text = value->get<std::string>()) {
    // Splits on commas and trims blanks and tabs. For example, "a@x, b@y" gives "a@x" and then
    // "b@y", with the second part running to the end because `find` answers npos. The `<=` bound
    // makes an empty text, or a trailing comma, add one empty entry.
    PlistArray list;
    std::size_t start = 0;
    while (start <= text->size()) {
      std::size_t end = std::min(text->find(',', start), text->size());
      std::string part = text->substr(start, end - start);
      part.erase(0, part.find_first_not_of(" \t"));
      part.erase(part.find_last_not_of(" \t") + 1);
      list.push_back(PlistValue(part));
      start = end + 1;
    }
    return list;
  }
  return std::nullopt;
}

// The runtime classes, filled once by `makeHostClasses` and read by the object constructors to set
// each object's class.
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
};

HostClasses& hostClasses();

// A class already in the runtime under that name is reused, so its methods are added to it rather
// than to a second class of the same name.
RTClass* makeClass(const char* name) {
  if (RTClass* existing = objc_getClass(name)) return existing;
  return objc_createClass(RTRootClass(), name);
}

// Null when `self` is some other C++ type; every caller checks before use.
template <class T>
T* as(RTObject* self) {
  return dynamic_cast<T*>(self);
}

// ---- MVMailBundle ----

std::mutex& bundlesLock() {
  // Function-local statics, so the lock and list exist on first use whatever the order of static
  // initialisation.
  static std::mutex m;
  return m;
}
std::vector<RegisteredBundle>& bundles() {
  static std::vector<RegisteredBundle> b;
  return b;
}

// Added to the metaclass, so `cls` is the bundle class itself. Fields the bundle does not answer
// keep their defaults, and the lock is held only for the push, not during the sends.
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
  // The three lookups differ only in arguments they ignore; each answers the cached picture for
  // the address, or null.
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
// The extra arguments are ignored; a null image removes the address's entry.
void setCachedImage(RTObject* self, SEL, NSImageRef image, const std::string& address, const std::string&,
                    std::uint64_t, bool) {
  if (auto* m = as<AddressManager>(self)) m->setCachedImage(std::move(image), address);
}
void cacheImage(RTObject* self, SEL, NSImageRef image, const std::string& address) {
  if (auto* m = as<AddressManager>(self)) m->setCachedImage(std::move(image), address);
}

// ---- MailApp and the viewers ----

void handleGURL(RTObject* self, SEL, NSAppleEventDescriptor* event, NSAppleEventDescriptor*) {
  // A missing event, parameter or text gives an empty URL, which is still recorded and printed.
  const NSAppleEventDescriptor* direct = event ? event->paramDescriptorForKeyword(keyDirectObject) : nullptr;
  std::string url = direct ? direct->stringValue().value_or("") : "";
  if (auto* app = as<MailApplication>(self)) app->recordURL(url);
  std::cout << "mailhost: received URL " << url << std::endl;
}

// A snapshot taken under the application's lock; viewers added later are not in it.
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

// The user adds their own addresses in the preferences pane of that name.
std::string accountsPreferencesName(RTObject*, SEL) { return kAccountsPaneName; }

// Only activates a toolkit that is already running; it never starts one.
void activateIgnoringOtherApps(RTObject*, SEL, bool) {
  if (WindowToolkit* toolkit = windowtoolkit::ifStarted()) toolkit->activateApplication();
}

// Both steps go through msgSend, so a plug-in that exchanges `sharedPreferences` or
// `showPreferencesPanel` sees the host's own call.
void showPreferencesPanel(RTObject*, SEL, RTObject*) {
  RTObject* controller = msgSend<SharedPreferences>(hostClasses().preferences, selSharedPreferences());
  msgSend(controller, prefs::selShowPreferencesPanel());
}

// The chain viewer, then table manager, then table view, then `reloadData` is the path
// `postContactPhotoPreferenceChanged` walks.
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

// With a list set, the account's index picks its entry: for ["a@x", ""], account 0 answers "a@x"
// and account 1 nothing. Without a list, the single address answers for any account.
std::optional<std::string> firstEmailAddress(RTObject* self, SEL) {
  auto* account = as<MailAccount>(self);
  if (auto list = accountAddressList()) {
    if (!account || account->index() >= list->size()) return std::nullopt;
    const std::string* address = (*list)[account->index()].get<std::string>();
    if (!address || address->empty()) return std::nullopt;
    return *address;
  }
  auto value = NSUserDefaults::standardUserDefaults().stringForKey(kAccountAddressKey);
  if (!value || value->empty()) return std::nullopt;
  return *value;
}

// The host re-reads its picture setting and redraws every message list.
void postContactPhotoPreferenceChanged(RTObject*, SEL) {
  // The application may be absent or may not answer `messageViewers`; each step is a runtime send,
  // so exchanged methods take part.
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

// Names and owners are kept in two vectors of the same order, with no check for duplicates;
// `ownerNamed` finds the first match. The toolbar item is inserted separately
// (`insertItemWithItemIdentifier:atIndex:`).
void addPreferenceNamed(RTObject* self, SEL, const std::string& name, RTObject* owner) {
  auto* c = as<PreferencesController>(self);
  if (!c || !owner) return;
  c->_preferenceModules.push_back(owner);
  c->moduleNames.push_back(name);
}

void showPreferencesPanelForOwner(RTObject* self, SEL, RTObject* owner) {
  if (auto* c = as<PreferencesController>(self)) c->show(owner);
}

void showPreferencesPanelPlain(RTObject* self, SEL) {
  if (auto* c = as<PreferencesController>(self)) c->show(nullptr);
}

// A toolbar item of the window was clicked: its pane is shown.
void selectPaneAction(RTObject* self, SEL, RTObject* sender) {
  auto* c = as<PreferencesController>(self);
  // The item's identifier is the pane name; `showPane` ignores one that is no longer in the
  // toolbar.
  auto* item = dynamic_cast<NSToolbarItem*>(sender);
  if (c && item) c->window->showPane(item->itemIdentifier());
}

// The host's own option was clicked: the binding wrote the setting; the lists re-read it.
void toggleContactPhotosAction(RTObject*, SEL, RTObject*) {
  // The class is looked up by name at each click, so a replaced class method is what runs.
  if (RTClass* cls = objc_getClass(kViewerPreferencesClass))
    msgSend<PostContactPhotoPreferenceChanged>(cls, selPostContactPhotoPreferenceChanged());
}

void addAccountAddressAction(RTObject* self, SEL, RTObject*) {
  if (auto* c = as<PreferencesController>(self)) c->window->addAccountAddress();
}
void removeAccountAddressAction(RTObject* self, SEL, RTObject* sender) {
  auto* c = as<PreferencesController>(self);
  // The tag is the row index set in `accountsPane`; a negative tag is ignored.
  auto* button = dynamic_cast<NSView*>(sender);
  if (c && button && button->tag() >= 0) c->window->removeAccountAddress(static_cast<std::size_t>(button->tag()));
}

// The platform window and toolbar operations the preferences hook reaches through the runtime.
RTObject* windowToolbar(RTObject* self, SEL) {
  // The raw pointer stays valid only while the window keeps that toolbar.
  auto* w = dynamic_cast<NSWindow*>(self);
  return w ? w->toolbar().get() : nullptr;
}
void preferencesWindowClose(RTObject* self, SEL) {
  // `close` on the preferences window only orders it out, through the pane's consent.
  if (auto* w = as<PreferencesWindow>(self)) w->closeKeepingIt();
}
std::vector<RTObject*> toolbarItems(RTObject* self, SEL) {
  std::vector<RTObject*> out;
  if (auto* t = dynamic_cast<NSToolbar*>(self))
    for (const auto& item : t->items()) out.push_back(item.get());
  return out;
}
// The index is passed on unchecked; the host itself always appends at the current count.
void toolbarInsert(RTObject* self, SEL, const std::string& identifier, std::int64_t index) {
  if (auto* t = dynamic_cast<NSToolbar*>(self)) t->insertItemWithItemIdentifier(identifier, index);
}
std::string itemIdentifier(RTObject* self, SEL) {
  auto* i = dynamic_cast<NSToolbarItem*>(self);
  return i ? i->itemIdentifier() : std::string();
}

// ---- NSPreferencesModule ----

std::string moduleNibName(RTObject*, SEL) { return std::string(); }
void moduleWillBeDisplayed(RTObject*, SEL) {}
NSImageRef moduleImage(RTObject*, SEL, const std::string&) { return nullptr; }
bool moduleIsResizable(RTObject*, SEL) { return true; }
bool moduleShouldClose(RTObject*, SEL) { return true; }

// Class methods (`registerBundle`, `postContactPhotoPreferenceChanged`, `sharedPreferences`) go on
// the metaclass from `object_getClass`; the rest go on the class.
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
  class_addMethod(c.mailApp, selAccountsPreferencesName(), &accountsPreferencesName);
  class_addMethod(c.mailApp, selShowPreferencesPanel(), &showPreferencesPanel);
  class_addMethod(c.mailApp, RT_SEL("activateIgnoringOtherApps:"), &activateIgnoringOtherApps);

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
  class_addMethod(c.preferences, RT_SEL("addPreferenceNamed:owner:"), &addPreferenceNamed);
  class_addMethod(c.preferences, RT_SEL("showPreferencesPanelForOwner:"), &showPreferencesPanelForOwner);
  class_addMethod(c.preferences, RT_SEL("showPreferencesPanel"), &showPreferencesPanelPlain);
  // The base class of preference panes: what a pane does not answer itself.
  c.preferencesModule = makeClass("NSPreferencesModule");
  class_addMethod(c.preferencesModule, prefs::selPreferencesNibName(), &moduleNibName);
  class_addMethod(c.preferencesModule, prefs::selWillBeDisplayed(), &moduleWillBeDisplayed);
  class_addMethod(c.preferencesModule, prefs::selImageForPreferenceNamed(), &moduleImage);
  class_addMethod(c.preferencesModule, prefs::selIsResizable(), &moduleIsResizable);
  class_addMethod(c.preferencesModule, prefs::selPreferencesWindowShouldClose(), &moduleShouldClose);

  class_addMethod(c.preferences, RT_SEL("_mailhostSelectPane:"), &selectPaneAction);
  class_addMethod(c.preferences, RT_SEL("_mailhostToggleContactPhotos:"), &toggleContactPhotosAction);
  class_addMethod(c.preferences, RT_SEL("_mailhostAddAddress:"), &addAccountAddressAction);
  class_addMethod(c.preferences, RT_SEL("_mailhostRemoveAddress:"), &removeAccountAddressAction);

  // The preferences window: a platform window whose `close` keeps it for the next showing.
  c.preferencesWindow = objc_getClass("NSPreferencesPanel");
  // Made a subclass of the platform window, so the `PreferencesWindow` constructor can set its
  // `isa` to it and `close` reaches `preferencesWindowClose`.
  if (!c.preferencesWindow) c.preferencesWindow = objc_createClass(NSWindow::runtimeClass(), "NSPreferencesPanel");
  class_addMethod(c.preferencesWindow, RT_SEL("close"), &preferencesWindowClose);
  // These go on the platform classes themselves, so every window, toolbar and item answers them.
  class_addMethod(NSWindow::runtimeClass(), RT_SEL("toolbar"), &windowToolbar);
  class_addMethod(NSToolbar::runtimeClass(), RT_SEL("items"), &toolbarItems);
  class_addMethod(NSToolbar::runtimeClass(), RT_SEL("insertItemWithItemIdentifier:atIndex:"), &toolbarInsert);
  class_addMethod(NSToolbarItem::runtimeClass(), RT_SEL("itemIdentifier"), &itemIdentifier);
  return c;
}

// A function-local static: built once, thread-safe since C++11, and the same object for every
// later call.
HostClasses& hostClasses() {
  static HostClasses classes = makeHostClasses();
  return classes;
}

}  // namespace

// Forces the one-time registration without making any object.
void registerHostClasses() { hostClasses(); }

// A copy taken under the lock, so callers read it while bundles keep registering.
std::vector<RegisteredBundle> registeredBundles() {
  std::lock_guard<std::mutex> lock(bundlesLock());
  return bundles();
}

// ---- objects ----

AddressManager::AddressManager() : RTObject(hostClasses().addressManager) {}

// Answers a copy of the stored reference, or null when the address has none.
NSImageRef AddressManager::cachedImage(const std::string& address) const {
  std::lock_guard<std::mutex> lock(lock_);
  auto it = cache_.find(address);
  return it == cache_.end() ? nullptr : it->second;
}

void AddressManager::setCachedImage(NSImageRef image, const std::string& address) {
  std::lock_guard<std::mutex> lock(lock_);
  // A null image erases the entry, so later lookups answer null rather than a stale picture.
  if (image) {
    cache_[address] = std::move(image);
  } else {
    cache_.erase(address);
  }
}

MessageTableView::MessageTableView(MessageList& list) : RTObject(hostClasses().tableView), list_(list) {}

MessageTableManager::MessageTableManager(MessageTableView& view)
    : RTObject(hostClasses().tableManager), view_(view) {}

// The members are built in declaration order: `view_` binds `*list_` and `manager_` binds `view_`.
// Destruction runs in reverse, so each reference outlives its user.
MessageViewer::MessageViewer(std::vector<MailMessage> messages, RTObject* addressManager, int drawThreads)
    : RTObject(hostClasses().viewer),
      list_(std::make_unique<MessageList>(std::move(messages), addressManager, drawThreads)),
      view_(*list_),
      manager_(view_) {
  // A viewer opens with its first message selected and shown.
  list_->selectRow(0);
}

// Defined here, where `MessageList` is complete, since the header only declares it and
// `unique_ptr` needs the full type to delete.
MessageViewer::~MessageViewer() = default;

MailAccount::MailAccount(std::size_t index) : RTObject(hostClasses().account), index_(index) {}

MailApplication::MailApplication() : RTObject(hostClasses().mailApp) {
  // Registered defaults answer only while the user has set nothing, so contact pictures start on.
  NSUserDefaults::standardUserDefaults().registerDefaults({{kShowContactPhotosKey, PlistValue(true)}});
  // Account 0 exists from the start; `accounts()` still hands out only as many as the settings
  // name.
  accounts_.push_back(std::make_unique<MailAccount>(0));
}

MailApplication::~MailApplication() {
  // Clears the application pointer only when it points at this object, so nothing reaches a
  // destroyed application.
  if (NSApp() == this) RTSetApplication(nullptr);
}

MessageViewer& MailApplication::addViewer(std::vector<MailMessage> messages, int drawThreads) {
  // The viewer is built outside the lock. The returned reference stays valid after the vector
  // grows, because each viewer is held by its own `unique_ptr`.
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

// Unlike `accounts()`, empty and non-text entries are left out: ["a@x", "", "b@y"] gives two
// addresses but three accounts.
std::vector<std::string> accountAddresses() {
  std::vector<std::string> out;
  if (auto list = accountAddressList()) {
    for (const auto& v : *list)
      if (const std::string* s = v.get<std::string>(); s && !s->empty()) out.push_back(*s);
  } else if (auto one = NSUserDefaults::standardUserDefaults().stringForKey(kAccountAddressKey); one && !one->empty()) {
    out.push_back(*one);
  }
  return out;
}

// The list replaces both settings at once; a text list written by `defaults write` becomes an
// array.
void setAccountAddresses(const std::vector<std::string>& addresses) {
  PlistArray list;
  for (const auto& a : addresses) list.push_back(PlistValue(a));
  NSUserDefaults& defaults = NSUserDefaults::standardUserDefaults();
  defaults.setObject(PlistValue(std::move(list)), kAccountAddressesKey);
  // The list now says everything; the older single-address setting would only confuse.
  defaults.removeObjectForKey(kAccountAddressKey);
}

// The count is the list's size (empty entries included), else 1 for a set single address, else 0.
std::vector<RTObject*> MailApplication::accounts() {
  std::size_t count = 0;
  if (auto list = accountAddressList()) count = list->size();
  else if (auto one = NSUserDefaults::standardUserDefaults().stringForKey(kAccountAddressKey); one && !one->empty()) count = 1;
  std::lock_guard<std::mutex> lock(lock_);
  // Accounts are kept once made, so the plug-in may hold on to them.
  while (accounts_.size() < count) accounts_.push_back(std::make_unique<MailAccount>(accounts_.size()));
  std::vector<RTObject*> out;
  for (std::size_t i = 0; i < count; ++i) out.push_back(accounts_[i].get());
  return out;
}

// A copy under the lock, in arrival order.
std::vector<std::string> MailApplication::receivedURLs() const {
  std::lock_guard<std::mutex> lock(lock_);
  return urls_;
}

void MailApplication::recordURL(const std::string& url) {
  std::lock_guard<std::mutex> lock(lock_);
  urls_.push_back(url);
}

// ---- the preferences window ----

namespace {

// Every host pane starts this size; the Accounts pane grows taller with its rows.
constexpr double kPaneWidth = 640;
constexpr double kPaneHeight = 160;
// The host panes' toolbar order; plug-in panes follow them.
const char* const kHostPanes[] = {"General", "Accounts", "Junk Mail", "Fonts & Colors",
                                  "Viewing", "Composing", "Signatures", "Rules"};

// Icons of the host's own panes (from the desktop's icon theme when one is on the screen).
std::function<NSImageRef(const std::string&)>& hostPaneIcons() {
  // Empty until `setHostPaneIcons` is called; callers check it before calling.
  static std::function<NSImageRef(const std::string&)> icons;
  return icons;
}

// A read-only, borderless text field used as a caption.
NSViewRef label(const std::string& text, NSRect frame) {
  auto field = std::make_shared<NSTextField>();
  field->setEditable(false);
  field->cell()->setBezeled(false);
  field->setStringValue(text);
  field->setFrame(frame);
  return field;
}

}  // namespace

void setHostPaneIcons(std::function<NSImageRef(const std::string& pane)> icons) { hostPaneIcons() = std::move(icons); }

PreferencesWindow::PreferencesWindow(PreferencesController& controller) : controller_(controller) {
  // Setting `isa` to the panel class makes runtime `close` dispatch to `preferencesWindowClose`.
  isa = hostClasses().preferencesWindow;
  setTitle("Preferences");
  setFrame(NSMakeRect(0, 0, kPaneWidth, kPaneHeight));
  auto toolbar = std::make_shared<NSToolbar>("NSPreferences");
  PreferencesController* c = &controller;
  // Called for every inserted identifier. The owner is looked up at insertion time, so a pane
  // inserted before its owner registers gets the host icon, if any.
  toolbar->itemForIdentifier = [c](NSToolbar&, const std::string& identifier) {
    auto item = std::make_shared<NSToolbarItem>(identifier);
    item->setLabel(identifier);
    item->setTarget(c);
    item->setAction(RT_SEL("_mailhostSelectPane:"));
    if (RTObject* owner = c->ownerNamed(identifier)) {
      if (RTRespondsToSelector(owner, prefs::selImageForPreferenceNamed()))
        item->setImage(msgSend<prefs::ImageForPreferenceNamed>(owner, prefs::selImageForPreferenceNamed(), identifier));
    } else if (hostPaneIcons()) {
      item->setImage(hostPaneIcons()(identifier));
    }
    return item;
  };
  // Passing the current count as the index appends each pane in `kHostPanes` order.
  for (const char* pane : kHostPanes) toolbar->insertItemWithItemIdentifier(pane, static_cast<std::int64_t>(toolbar->items().size()));
  setToolbar(toolbar);
  // Closing from the window's own control never destroys it; `closeKeepingIt` may also refuse to
  // order it out.
  shouldClose = [this](NSWindow&) {
    closeKeepingIt();
    return false;  // never closed for good
  };
}

// Host panes are made once and cached, except Accounts, which returns before the cache is written.
NSViewRef PreferencesWindow::hostPane(const std::string& name) {
  auto it = hostPanes_.find(name);
  if (it != hostPanes_.end()) return it->second;
  auto pane = std::make_shared<NSView>(NSMakeRect(0, 0, kPaneWidth, kPaneHeight));
  if (name == kViewingPaneName) {
    auto box = std::make_shared<NSButton>();
    box->setButtonType(NSSwitchButton);
    box->setTitle(kShowContactPhotosLabel);
    box->setFrame(NSMakeRect(24, 20, 420, 24));
    // The binding writes the checkbox into the user defaults under "values." plus the key; the
    // action then makes the lists re-read it.
    box->bind(NSValueBinding, NSUserDefaultsController::sharedUserDefaultsController().get(),
              std::string("values.") + kShowContactPhotosKey);
    box->setTarget(&controller_);
    box->setAction(RT_SEL("_mailhostToggleContactPhotos:"));
    pane->addSubview(box);
  } else if (name == kAccountsPaneName) {
    return accountsPane();  // made anew each time: it lists the addresses as they are now
  } else {
    pane->addSubview(label("mailhost keeps no settings of its own here.", NSMakeRect(24, 20, 420, 20)));
  }
  hostPanes_[name] = pane;
  return pane;
}

// The height is the larger of 160 and 96 + 30 per address: three addresses give 186. The caption
// sits at y 16 and the rows start at 44, with the field and Add below the last row.
NSViewRef PreferencesWindow::accountsPane() {
  const std::vector<std::string> addresses = accountAddresses();
  constexpr double kRow = 30;
  const double height = std::max(kPaneHeight, 96 + kRow * static_cast<double>(addresses.size()));
  auto pane = std::make_shared<NSView>(NSMakeRect(0, 0, kPaneWidth, height));
  double y = 16;
  pane->addSubview(label(addresses.empty() ? "No addresses yet. Add the addresses you send mail from; plug-ins such as "
                                             "Mirovia show and publish their pictures."
                                           : "Your addresses, one account each:",
                         NSMakeRect(24, y, kPaneWidth - 48, 20)));
  y += 28;
  for (std::size_t i = 0; i < addresses.size(); ++i, y += kRow) {
    pane->addSubview(label(addresses[i], NSMakeRect(40, y + 4, 420, 20)));
    auto remove = std::make_shared<NSButton>();
    remove->setTitle("Remove");
    remove->setToolTip("Remove " + addresses[i]);
    remove->setFrame(NSMakeRect(kPaneWidth - 124, y, 100, 26));
    remove->setTag(static_cast<std::int64_t>(i));
    remove->setTarget(&controller_);
    remove->setAction(RT_SEL("_mailhostRemoveAddress:"));
    pane->addSubview(remove);
  }
  // A fresh field for each build, so `addAccountAddress` reads the one now on screen.
  accountField_ = std::make_shared<NSTextField>();
  accountField_->setEditable(true);
  accountField_->setPlaceholderString("name@example.org");
  accountField_->setFrame(NSMakeRect(40, y + 4, 420, 26));
  accountField_->setTarget(&controller_);
  accountField_->setAction(RT_SEL("_mailhostAddAddress:"));
  pane->addSubview(accountField_);
  auto add = std::make_shared<NSButton>();
  add->setTitle("Add");
  add->setFrame(NSMakeRect(kPaneWidth - 124, y + 4, 100, 26));
  add->setTarget(&controller_);
  add->setAction(RT_SEL("_mailhostAddAddress:"));
  pane->addSubview(add);
  return pane;
}

// When the task runs, it rebuilds only if Accounts is still the pane selected.
void PreferencesWindow::showAccountsAgain() {
  // Later, not now: the button that asked is part of the pane being replaced.
  dispatch_async_main([this] {
    if (selected_ == kAccountsPaneName) showPane(kAccountsPaneName);
  });
}

// After trimming, the text needs an '@' that is neither first nor last and must not be listed
// already. An empty text fails the '@' test before `front()` is reached.
void PreferencesWindow::addAccountAddress() {
  if (!accountField_) return;
  std::string address = accountField_->stringValue();
  address.erase(0, address.find_first_not_of(" \t"));
  address.erase(address.find_last_not_of(" \t") + 1);
  std::vector<std::string> addresses = accountAddresses();
  // Only something that reads as an address, and each once.
  if (address.find('@') == std::string::npos || address.front() == '@' || address.back() == '@' ||
      std::find(addresses.begin(), addresses.end(), address) != addresses.end())
    return;
  addresses.push_back(address);
  setAccountAddresses(addresses);
  showAccountsAgain();
}

// The index comes from a row built earlier, but the addresses are re-read now; one past the end is
// ignored.
void PreferencesWindow::removeAccountAddress(std::size_t index) {
  std::vector<std::string> addresses = accountAddresses();
  if (index >= addresses.size()) return;
  addresses.erase(addresses.begin() + static_cast<std::ptrdiff_t>(index));
  setAccountAddresses(addresses);
  showAccountsAgain();
}

// Either pointer type of the variable is accepted. A raw pointer gets a no-op deleter, so the
// shared reference never frees the pane's view. Otherwise a placeholder with the pane's name is
// made fresh each time.
NSViewRef PreferencesWindow::modulePane(const std::string& name, RTObject* owner) {
  // The pane's view is its `_preferencesView` variable, as the pane's interface file set it.
  if (RTIvar* ivar = class_getInstanceVariable(object_getClass(owner), "_preferencesView")) {
    if (ivar_getCppType(ivar) == typeid(NSViewRef)) {
      if (NSViewRef view = object_getIvar<NSViewRef>(owner, ivar)) return view;
    } else if (ivar_getCppType(ivar) == typeid(NSView*)) {
      if (NSView* view = object_getIvar<NSView*>(owner, ivar)) return NSViewRef(view, [](NSView*) {});
    }
  }
  auto pane = std::make_shared<NSView>(NSMakeRect(0, 0, kPaneWidth, kPaneHeight));
  pane->addSubview(label(name, NSMakeRect(24, 20, 420, 20)));
  return pane;
}

// Only identifiers in the toolbar are shown. A plug-in pane's `willBeDisplayed` runs before its
// view is fetched, and `selectedOwner` follows the pane shown.
bool PreferencesWindow::showPane(const std::string& identifier) {
  bool known = false;
  for (const auto& item : toolbar()->items()) known = known || item->itemIdentifier() == identifier;
  if (!known) return false;
  selected_ = identifier;
  NSViewRef view;
  if (RTObject* owner = controller_.ownerNamed(identifier)) {
    if (RTRespondsToSelector(owner, prefs::selWillBeDisplayed()))
      msgSend<prefs::WillBeDisplayed>(owner, prefs::selWillBeDisplayed());
    view = modulePane(identifier, owner);
    controller_.selectedOwner = owner;
  } else {
    view = hostPane(identifier);
    controller_.selectedOwner = nullptr;
  }
  toolbar()->setSelectedItemIdentifier(identifier);
  setTitle(identifier);
  setContentView(view);
  return true;
}

// Only a plug-in pane's owner can refuse; host panes always let the window order out.
void PreferencesWindow::closeKeepingIt() {
  if (RTObject* owner = controller_.ownerNamed(selected_)) {
    if (RTRespondsToSelector(owner, prefs::selPreferencesWindowShouldClose()) &&
        !msgSend<prefs::PreferencesWindowShouldClose>(owner, prefs::selPreferencesWindowShouldClose()))
      return;
  }
  orderOut(nullptr);
}

PreferencesController::PreferencesController()
    : RTObject(hostClasses().preferences), window(std::make_shared<PreferencesWindow>(*this)) {
  // The raw window is also exposed through the `_preferencesPanel` variable that the runtime
  // reads.
  _preferencesPanel = window.get();
}

// Both vectors bound the loop, so a mismatch in their lengths cannot read past the shorter one.
RTObject* PreferencesController::ownerNamed(const std::string& name) const {
  for (std::size_t i = 0; i < moduleNames.size() && i < _preferenceModules.size(); ++i)
    if (moduleNames[i] == name) return _preferenceModules[i];
  return nullptr;
}

// The owner's registered name wins (the last match if it was registered twice). With no pane
// chosen yet, or an unknown one, Viewing is shown.
void PreferencesController::show(RTObject* owner) {
  std::string pane = window->selectedPane();
  for (std::size_t i = 0; owner && i < _preferenceModules.size() && i < moduleNames.size(); ++i)
    if (_preferenceModules[i] == owner) pane = moduleNames[i];
  if (pane.empty() || !window->showPane(pane)) window->showPane(kViewingPaneName);
  window->makeKeyAndOrderFront(nullptr);
}

PreferencesController& PreferencesController::shared() {
  // Made with `new` and never deleted, so it lives for the process. The variables are registered
  // once, after the first instance exists, so their offsets are measured on a real object.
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
