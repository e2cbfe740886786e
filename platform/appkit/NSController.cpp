/*
 * Implements two key-value controllers. NSUserDefaultsController offers a DefaultsValues proxy
 * under its single key "values", so the path "values.KEY" reads and writes the setting KEY. The
 * first observation of such a path makes observationAdded watch KEY alone in the store, and
 * settingChanged then announces "values.KEY", hopping to the main thread when needed.
 * NSArrayController keeps a list and a selection index, announcing arrangedObjects on each content
 * change.
 */
#include "appkit/NSController.h"

#include "foundation/NSUserDefaults.h"
#include "foundation/RunLoop.h"

NS_DEFINE_RUNTIME_CLASS(NSUserDefaultsController, NSObject)
NS_DEFINE_RUNTIME_CLASS(NSArrayController, NSObject)

namespace {

constexpr const char* kValues = "values";

// The object behind "values": every key is a setting.
class DefaultsValues : public NSObject {
 public:
  explicit DefaultsValues(NSUserDefaults& defaults) : defaults_(defaults) {}
  // Every key counts as present, so any "values.KEY" path resolves here even for a setting never
  // written; reading an absent one yields a nil KVValue.
  bool hasKey(const std::string&) const override { return true; }
  KVValue valueForKey(const std::string& key) const override {
    auto v = defaults_.objectForKey(key);
    return v ? KVValue::fromPlist(*v) : KVValue();
  }
  bool setValueForKey(const KVValue& value, const std::string& key) override {
    // Writing nil removes the setting instead of storing an empty value; a value with no plist
    // form is refused and the store is left as it was.
    if (value.isNil()) {
      defaults_.removeObjectForKey(key);
      return true;
    }
    auto plist = value.toPlist();
    if (!plist) return false;
    defaults_.setObject(std::move(*plist), key);
    return true;
  }

 private:
  NSUserDefaults& defaults_;
};

}  // namespace

const std::shared_ptr<NSUserDefaultsController>& NSUserDefaultsController::sharedUserDefaultsController() {
  // Heap-allocated and never deleted, so the returned reference is never destroyed, even while
  // other statics are torn down at exit.
  static auto* shared = new std::shared_ptr<NSUserDefaultsController>(
      std::make_shared<NSUserDefaultsController>(NSUserDefaults::standardUserDefaults()));
  return *shared;
}

NSUserDefaultsController::NSUserDefaultsController()
    : NSUserDefaultsController(NSUserDefaults::standardUserDefaults()) {}

NSUserDefaultsController::NSUserDefaultsController(NSUserDefaults& defaults)
    : defaults_(&defaults), values_(std::make_shared<DefaultsValues>(defaults)), alive_(std::make_shared<bool>(true)) {
  isa = runtimeClass();
}

NSUserDefaultsController::~NSUserDefaultsController() {
  *alive_ = false;
  for (auto token : tokens_) defaults_->removeObserver(token);
}

bool NSUserDefaultsController::hasKey(const std::string& key) const { return key == kValues; }

KVValue NSUserDefaultsController::valueForKey(const std::string& key) const {
  if (key == kValues) return values_;
  return NSObject::valueForKey(key);
}

bool NSUserDefaultsController::setValueForKey(const KVValue& value, const std::string& key) {
  if (key == kValues) return false;
  return NSObject::setValueForKey(value, key);
}

// The store is watched only for the settings somebody observes: watching every key would make
// every write compare the whole store.
void NSUserDefaultsController::observationAdded(const std::string& keyPath) {
  const std::string prefix = std::string(kValues) + ".";
  // Example: "values.Font.size" passes the prefix check, leaves "Font.size", and is cut at the
  // first dot to watch "Font"; a later observer of any "values.Font..." path finds it already in
  // watched_ and registers nothing.
  if (keyPath.compare(0, prefix.size(), prefix) != 0) return;
  std::string key = keyPath.substr(prefix.size());
  key = key.substr(0, key.find('.'));
  if (key.empty() || !watched_.insert(key).second) return;
  // On the main thread the callback announces at once; otherwise it queues the announcement, which
  // runs only if the weakly held flag still says the controller is alive.
  std::weak_ptr<bool> alive = alive_;
  tokens_.push_back(defaults_->addObserverForKey(key, [this, alive](const std::string& changed) {
    if (NSRunLoop::isMainThread()) {
      settingChanged(changed);
      return;
    }
    dispatch_async_main([this, alive, changed] {
      if (auto a = alive.lock(); a && *a) settingChanged(changed);
    });
  }));
}

void NSUserDefaultsController::settingChanged(const std::string& key) {
  // The store has already changed, so observers get the new value only.
  didChangeValueForKey(std::string(kValues) + "." + key);
}

// ---- NSArrayController ----------------------------------------------------------------------

NSArrayController::NSArrayController() { isa = runtimeClass(); }

// "content" reads the same list as "arrangedObjects"; writing a value that is not a list empties
// it.
const KVPropertyTable& NSArrayController::keyValueProperties() const {
  static const KVPropertyTable table(
      &NSObject::keyValueProperties(),
      {
          {"arrangedObjects", KVReadOnly<NSArrayController>(KVKind::Any, [](const NSArrayController& c) { return c.arrangedObjects(); })},
          {"content", KVReadWrite<NSArrayController>(KVKind::Any, [](const NSArrayController& c) { return c.arrangedObjects(); },
                                                     [](NSArrayController& c, const KVValue& x) {
                                                       const KVArray* a = x.get<KVArray>();
                                                       c.setContent(a ? *a : KVArray{});
                                                     })},
          {"selectionIndex", KVReadWrite<NSArrayController>(KVKind::Integer, [](const NSArrayController& c) { return c.selectionIndex(); },
                                                            [](NSArrayController& c, const KVValue& x) { c.setSelectionIndex(x.integerValue()); })},
      });
  return table;
}

std::vector<std::string> NSArrayController::exposedBindings() const { return {NSContentArrayBinding, "selectionIndex"}; }

void NSArrayController::setContent(KVArray content) {
  willChangeValueForKey("arrangedObjects");
  content_ = std::move(content);
  // A selection past the new end becomes -1 (none): selection 4 with a new three-element list
  // gives -1, while selection 1 stays.
  if (selection_ >= static_cast<std::int64_t>(content_.size())) selection_ = -1;
  didChangeValueForKey("arrangedObjects");
}

void NSArrayController::setSelectionIndex(std::int64_t index) {
  // Indices below -1 or at or past the end are ignored; -1 clears the selection.
  if (index < -1 || index >= static_cast<std::int64_t>(content_.size())) return;
  setAndAnnounce("selectionIndex", selection_, index);
}

void NSArrayController::bindingValueDidChange(const std::string& binding, const KVValue& value) {
  if (binding == NSContentArrayBinding) {
    const KVArray* a = value.get<KVArray>();
    setContent(a ? *a : KVArray{});
  } else {
    NSObject::bindingValueDidChange(binding, value);
  }
}
