#pragma once
// The mail application's own classes, registered in the runtime under the names the plug-in
// looks for. Every method is reachable through msgSend under its full selector, and the host
// calls its own methods that way too, so a plug-in that exchanges them redirects the host.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "appkit/NSControl.h"
#include "appkit/NSImage.h"
#include "appkit/NSWindow.h"
#include "host/MRVHostInterface.h"
#include "runtime/Runtime.h"

namespace mailhost {

class MessageList;
struct MailMessage;

// The preferences window's signatures and selectors are MRVHost::prefs (host/MRVHostInterface.h).
namespace prefs = MRVHost::prefs;

// Registers the classes once per process (also called by every constructor below).
void registerHostClasses();

// "MFAddressManager": the host's picture cache, one picture per address. The host's own
// lookups answer from it; the two cache operations store into it (the very object given).
class AddressManager : public RTObject {
 public:
  AddressManager();
  NSImageRef cachedImage(const std::string& address) const;
  void setCachedImage(NSImageRef image, const std::string& address);

 private:
  mutable std::mutex lock_;
  std::map<std::string, NSImageRef> cache_;
};

// The table view of a message viewer: `reloadData` redraws every row.
class MessageTableView : public RTObject {
 public:
  explicit MessageTableView(MessageList& list);
  MessageList& list() { return list_; }

 private:
  MessageList& list_;
};

class MessageTableManager : public RTObject {
 public:
  explicit MessageTableManager(MessageTableView& view);
  MessageTableView& view() { return view_; }

 private:
  MessageTableView& view_;
};

// "MessageViewer": one window with one message list.
class MessageViewer : public RTObject {
 public:
  MessageViewer(std::vector<MailMessage> messages, RTObject* addressManager, int drawThreads = 3);
  ~MessageViewer() override;
  MessageList& list() { return *list_; }
  MessageTableManager& tableManager() { return manager_; }

 private:
  std::unique_ptr<MessageList> list_;
  MessageTableView view_;
  MessageTableManager manager_;
};

// "MailAccount": the user's accounts come from the settings, read at every request:
// "MailhostAccountAddresses" (a list of addresses, or one text with the addresses separated by
// commas; one account each, in order; an empty one is an account without an address), else one
// account answering "MailhostAccountAddress" when that is set, else none: no address is made up.
// The Accounts pane of the preferences window adds and removes them.
inline constexpr const char* kAccountAddressesKey = "MailhostAccountAddresses";
inline constexpr const char* kAccountAddressKey = "MailhostAccountAddress";
// The user's own addresses as the settings name them, in order (empty ones left out).
std::vector<std::string> accountAddresses();
// Stores the addresses as the list of accounts.
void setAccountAddresses(const std::vector<std::string>& addresses);
class MailAccount : public RTObject {
 public:
  explicit MailAccount(std::size_t index);
  std::size_t index() const { return index_; }

 private:
  std::size_t index_;
};

// "MailApp": the application object.
class MailApplication : public RTObject {
 public:
  MailApplication();
  ~MailApplication() override;

  AddressManager& addressManager() { return addressManager_; }
  MessageViewer& addViewer(std::vector<MailMessage> messages, int drawThreads = 3);
  std::vector<MessageViewer*> viewers() const;
  std::vector<RTObject*> accounts();

  // URLs that reached the host's own get-URL handler, in order.
  std::vector<std::string> receivedURLs() const;
  void recordURL(const std::string& url);

 private:
  AddressManager addressManager_;
  mutable std::mutex lock_;
  std::vector<std::unique_ptr<MessageViewer>> viewers_;
  std::vector<std::unique_ptr<MailAccount>> accounts_;
  std::vector<std::string> urls_;
};

// "NSPreferences": the preferences window controller (one, made by `sharedPreferences`). Its
// window is a window of the stand-in AppKit (shown on the screen by its realiser) with a
// toolbar of panes: the host's own, then any a plug-in inserts. Selecting a pane shows the
// pane's view: for a plug-in's pane (an owner registered with `addPreferenceNamed:owner:`) the
// view in its `_preferencesView` variable, after `willBeDisplayed`.
class PreferencesController;

// The setting the host reads for showing contact pictures in message lists (default true).
inline constexpr const char* kShowContactPhotosKey = "MailhostShowContactPhotos";
// Where the host's own panes take their toolbar icons from (set when a display is up).
void setHostPaneIcons(std::function<NSImageRef(const std::string& pane)> icons);

// The host pane that holds the contact pictures option, and the option's label.
inline constexpr const char* kViewingPaneName = "Viewing";
inline constexpr const char* kAccountsPaneName = "Accounts";
inline constexpr const char* kShowContactPhotosLabel = "Show contact photos in the message list";

class PreferencesWindow : public NSWindow {
 public:
  explicit PreferencesWindow(PreferencesController& controller);
  // Shows the pane with that toolbar identifier (false: none); the window stays as it is.
  bool showPane(const std::string& identifier);
  const std::string& selectedPane() const { return selected_; }
  // The host keeps its preferences window: closing only orders it out, unless the pane
  // shown says the window may not close.
  void closeKeepingIt();

 private:
  NSViewRef hostPane(const std::string& name);
  NSViewRef accountsPane();
  void showAccountsAgain();
  NSViewRef modulePane(const std::string& name, RTObject* owner);

 public:
  // The Accounts pane's buttons: the field's address is added, the sender's row removed.
  void addAccountAddress();
  void removeAccountAddress(std::size_t index);

 private:
  std::shared_ptr<NSTextField> accountField_;

  PreferencesController& controller_;
  std::string selected_;
  std::map<std::string, NSViewRef> hostPanes_;
};

class PreferencesController : public RTObject {
 public:
  PreferencesController();
  // The one controller, created on first use and kept for the process.
  static PreferencesController& shared();

  // The owner registered under `name`, or null.
  RTObject* ownerNamed(const std::string& name) const;
  // Shows the window with the owner's pane (null: the pane shown last, else the host's
  // pane with settings).
  void show(RTObject* owner);

  std::vector<RTObject*> _preferenceModules;
  RTObject* _preferencesPanel = nullptr;

  std::vector<std::string> moduleNames;
  RTObject* selectedOwner = nullptr;
  std::shared_ptr<PreferencesWindow> window;
};

// What "MVMailBundle" `registerBundle` learned from each bundle class.
struct RegisteredBundle {
  RTClass* bundleClass = nullptr;
  bool hasPreferencesPanel = false;
  std::string preferencesOwnerClassName;
  std::string preferencesPanelName;
};
std::vector<RegisteredBundle> registeredBundles();

}  // namespace mailhost
