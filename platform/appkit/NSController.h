#pragma once
// Controllers that interface files bind to.
//
// NSUserDefaultsController: its key "values" is a proxy of the user defaults, so the key
// path "values.KEY" reads and writes the setting KEY. Observers of "values.KEY" are told
// whenever the setting changes, whoever changed it (a bound control, `mailhost defaults`,
// code); a change made on another thread is told on the main thread.
//
// NSArrayController: its "contentArray" binding follows a list property of another object
// (announced changes included) and offers it as "arrangedObjects", with a selection index.
//
// Threads: main thread only (setting changes from other threads are forwarded there).
#include <memory>
#include <set>
#include <string>

#include "foundation/NSObject.h"

class NSUserDefaults;

class NSUserDefaultsController : public NSObject {
 public:
  // The controller of the standard user defaults.
  static const std::shared_ptr<NSUserDefaultsController>& sharedUserDefaultsController();
  NSUserDefaultsController();
  explicit NSUserDefaultsController(NSUserDefaults& defaults);
  ~NSUserDefaultsController() override;
  static RTClass* runtimeClass();

  NSUserDefaults& defaults() const { return *defaults_; }
  // The proxy object of "values": valueForKey(KEY) reads the setting, setValueForKey writes it.
  const NSObjectRef& values() const { return values_; }

  bool hasKey(const std::string& key) const override;
  KVValue valueForKey(const std::string& key) const override;
  bool setValueForKey(const KVValue& value, const std::string& key) override;

 protected:
  void observationAdded(const std::string& keyPath) override;

 private:
  void settingChanged(const std::string& key);

  NSUserDefaults* defaults_;  // not owned; the stores live for the process or the test
  NSObjectRef values_;
  std::set<std::string> watched_;
  std::vector<std::uint64_t> tokens_;
  std::shared_ptr<bool> alive_;  // cleared on destruction, for changes forwarded to the main thread
};

class NSArrayController : public NSObject {
 public:
  NSArrayController();
  static RTClass* runtimeClass();
  const KVPropertyTable& keyValueProperties() const override;
  std::vector<std::string> exposedBindings() const override;

  const KVArray& arrangedObjects() const { return content_; }
  void setContent(KVArray content);
  std::int64_t selectionIndex() const { return selection_; }
  void setSelectionIndex(std::int64_t index);

 protected:
  void bindingValueDidChange(const std::string& binding, const KVValue& value) override;

 private:
  KVArray content_;
  std::int64_t selection_ = -1;
};
