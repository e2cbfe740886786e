#pragma once
// The mail application's own classes, registered in the runtime under the names the plug-in
// looks for. Every method is reachable through msgSend under its full selector, and the host
// calls its own methods that way too, so a plug-in that exchanges them redirects the host.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "appkit/NSImage.h"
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

// "MailAccount": answers `firstEmailAddress` from the setting "MailhostAccountAddress".
class MailAccount : public RTObject {
 public:
  MailAccount();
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

// "NSPreferences": the preferences window controller (one, made by `sharedPreferences`).
class PreferencesToolbarItem : public RTObject {
 public:
  explicit PreferencesToolbarItem(std::string identifier);
  const std::string& identifier() const { return identifier_; }

 private:
  std::string identifier_;
};

class PreferencesToolbar : public RTObject {
 public:
  PreferencesToolbar();
  std::vector<RTObject*> items() const;
  void insertItem(const std::string& identifier, std::int64_t index);
  std::vector<std::string> identifiers() const;

 private:
  mutable std::mutex lock_;
  std::vector<std::unique_ptr<PreferencesToolbarItem>> items_;
};

class PreferencesWindow : public RTObject {
 public:
  PreferencesWindow();
  PreferencesToolbar& toolbar() { return toolbar_; }
  bool isVisible() const { return visible_; }
  void setVisible(bool v) { visible_ = v; }

 private:
  PreferencesToolbar toolbar_;
  std::atomic<bool> visible_{false};
};

class PreferencesController : public RTObject {
 public:
  PreferencesController();
  // The one controller, created on first use and kept for the process.
  static PreferencesController& shared();

  std::vector<RTObject*> _preferenceModules;
  RTObject* _preferencesPanel = nullptr;

  std::vector<std::string> moduleNames;
  RTObject* selectedOwner = nullptr;
  PreferencesWindow window;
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
