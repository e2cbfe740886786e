/*
 * Implements the key-value layer under NSObject: conversions of KVValue between kinds and to and
 * from property lists, property tables chained through base classes for valueForKey and
 * setValueForKey, runtime classes linked to C++ factories, and observation and binding.
 * Observations live in a KVState created on demand on the observed object and are mirrored in the
 * observer's `observing` list, so whichever object dies first unregisters from the other.
 * willChange and didChange must come in pairs: each willChange pushes one pending old value per
 * matching observation and didChange pops it. A binding is an observation with the Initial option
 * whose block pushes the transformed value into the bound object.
 */
#include "foundation/NSObject.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "foundation/NSLog.h"

// ---- KVValue --------------------------------------------------------------------------------

bool KVValue::isNil() const {
  // Only the empty state and null image or object references are nil; empty strings, zero and
  // empty collections are not.
  if (is<std::monostate>()) return true;
  if (auto p = get<NSImageRef>()) return *p == nullptr;
  if (auto p = get<NSObjectRef>()) return *p == nullptr;
  return false;
}

bool KVValue::boolValue() const {
  if (auto b = get<bool>()) return *b;
  if (auto i = get<std::int64_t>()) return *i != 0;
  if (auto d = get<double>()) return *d != 0;
  if (auto s = get<std::string>()) {
    // Strings other than these spellings fall to their leading integer: "NO" and "0.5" give 0 and
    // so false, "2" and "1.5" give true.
    if (*s == "YES" || *s == "yes" || *s == "true" || *s == "TRUE" || *s == "Y" || *s == "y") return true;
    return std::strtoll(s->c_str(), nullptr, 10) != 0;
  }
  // A non-null image or object reference is true; arrays, dictionaries and nil are false.
  return !isNil() && (is<NSImageRef>() || is<NSObjectRef>());
}

std::int64_t KVValue::integerValue() const {
  if (auto b = get<bool>()) return *b ? 1 : 0;
  if (auto i = get<std::int64_t>()) return *i;
  // Truncates toward zero: 2.9 gives 2 and -2.9 gives -2.
  if (auto d = get<double>()) return static_cast<std::int64_t>(*d);
  // Parses leading digits only: "42abc" gives 42 and "abc" gives 0.
  if (auto s = get<std::string>()) return std::strtoll(s->c_str(), nullptr, 10);
  return 0;
}

double KVValue::doubleValue() const {
  if (auto b = get<bool>()) return *b ? 1 : 0;
  if (auto i = get<std::int64_t>()) return static_cast<double>(*i);
  if (auto d = get<double>()) return *d;
  if (auto s = get<std::string>()) return std::strtod(s->c_str(), nullptr);
  return 0;
}

std::string KVValue::stringValue() const {
  if (auto s = get<std::string>()) return *s;
  if (auto b = get<bool>()) return *b ? "1" : "0";
  if (auto i = get<std::int64_t>()) return std::to_string(*i);
  if (auto d = get<double>()) {
    char buf[64];
    // Up to 15 significant digits: 0.1 prints as "0.1" and 1e20 as "1e+20"; arrays, dictionaries
    // and references give "".
    std::snprintf(buf, sizeof buf, "%.15g", *d);
    return buf;
  }
  return "";
}

KVValue KVValue::fromPlist(const PlistValue& value) {
  // Converts recursively; any other kind held by the plist's storage becomes nil.
  return std::visit(
      [](const auto& v) -> KVValue {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::int64_t> ||
                      std::is_same_v<T, double> || std::is_same_v<T, std::string>) {
          return KVValue(v);
        } else if constexpr (std::is_same_v<T, PlistArray>) {
          KVArray out;
          out.reserve(v.size());
          for (const auto& e : v) out.push_back(fromPlist(e));
          return out;
        } else if constexpr (std::is_same_v<T, PlistDict>) {
          KVDict out;
          for (const auto& [k, e] : v) out.emplace(k, fromPlist(e));
          return out;
        } else {
          return KVValue();
        }
      },
      value.storage());
}

// Elements with no plist form are dropped from arrays and dictionaries, so [1, object, "a"]
// becomes [1, "a"]; nil, images and objects at the top give nullopt.
std::optional<PlistValue> KVValue::toPlist() const {
  if (auto b = get<bool>()) return PlistValue(*b);
  if (auto i = get<std::int64_t>()) return PlistValue(*i);
  if (auto d = get<double>()) return PlistValue(*d);
  if (auto s = get<std::string>()) return PlistValue(*s);
  if (auto a = get<KVArray>()) {
    PlistArray out;
    for (const auto& e : *a) {
      if (auto p = e.toPlist()) out.push_back(std::move(*p));
    }
    return PlistValue(std::move(out));
  }
  if (auto d = get<KVDict>()) {
    PlistDict out;
    for (const auto& [k, e] : *d) {
      if (auto p = e.toPlist()) out.emplace(k, std::move(*p));
    }
    return PlistValue(std::move(out));
  }
  return std::nullopt;
}

KVValue KVObjectList(const std::vector<NSObjectRef>& objects) {
  KVArray out;
  out.reserve(objects.size());
  // Null references are kept as elements.
  for (const auto& o : objects) out.emplace_back(o);
  return KVValue(std::move(out));
}

// ---- Property tables ------------------------------------------------------------------------

KVPropertyTable::KVPropertyTable(const KVPropertyTable* base, std::vector<std::pair<std::string, Property>> own)
    : base_(base), own_(std::make_move_iterator(own.begin()), std::make_move_iterator(own.end())) {}

const KVPropertyTable::Property* KVPropertyTable::find(const std::string& key) const {
  // Walks from this table up through its bases, so a key defined in a derived table shadows the
  // same key in a base.
  for (const KVPropertyTable* t = this; t != nullptr; t = t->base_) {
    auto it = t->own_.find(key);
    if (it != t->own_.end()) return &it->second;
  }
  return nullptr;
}

std::vector<std::string> KVPropertyTable::keys() const {
  std::vector<std::string> out;
  // Keys of the derived table come first; a base key already listed is skipped.
  for (const KVPropertyTable* t = this; t != nullptr; t = t->base_) {
    for (const auto& [k, p] : t->own_) {
      if (std::find(out.begin(), out.end(), k) == out.end()) out.push_back(k);
    }
  }
  return out;
}

// ---- Runtime classes ------------------------------------------------------------------------

namespace {

struct MakerTable {
  std::mutex mutex;
  std::map<RTClass*, NSObjectRef (*)()> makers;
};

MakerTable& makerTable() {
  static MakerTable* t = new MakerTable;
  return *t;
}

// The nearest ancestor with a registered maker is used, so a class created only in the runtime
// gets the C++ type of its nearest registered superclass.
NSObjectRef (*makerFor(RTClass* cls))() {
  std::lock_guard<std::mutex> lock(makerTable().mutex);
  for (RTClass* c = cls; c != nullptr; c = class_getSuperclass(c)) {
    auto it = makerTable().makers.find(c);
    if (it != makerTable().makers.end()) return it->second;
  }
  return nullptr;
}

// "new" on any class below NSObject: the nearest C++ maker makes the object, which then takes
// the receiver as its class, so a class created only in the runtime answers its own methods.
NSObjectRef newInstance(RTObject* self, SEL) {
  // "new" is a class method, so the receiver is the class itself.
  auto* cls = static_cast<RTClass*>(self);
  auto make = makerFor(cls);
  if (make == nullptr) return nullptr;
  NSObjectRef object = make();
  // Overwriting isa makes method dispatch use the receiver class instead of the class the maker
  // built.
  object->isa = cls;
  return object;
}

bool startsWithPath(const std::string& path, const std::string& key) {
  // The dot right after the key is required, so "frame.x" starts with "frame" but "frameX" does
  // not.
  return path.size() > key.size() && path.compare(0, key.size(), key) == 0 && path[key.size()] == '.';
}

bool pathDependsOn(const std::string& observedPath, const std::string& changedKey) {
  // An observed path depends on a changed key when it is that key or goes through it: "a.b.c"
  // depends on changes to "a", "a.b" and "a.b.c" but not "b".
  return observedPath == changedKey || startsWithPath(observedPath, changedKey);
}

// Everything up to the first dot, or the whole path when there is none.
std::string firstKey(const std::string& keyPath) { return keyPath.substr(0, keyPath.find('.')); }

}  // namespace

SEL NSSelNew() {
  static const SEL sel = sel_registerName("new");
  return sel;
}

RTClass* NSRegisterObjectClass(const char* name, RTClass* superclass, NSObjectRef (*make)()) {
  RTClass* cls = objc_createClass(superclass, name);
  // When the runtime creates no class, the existing class of that name is returned and `make` is
  // not recorded.
  if (cls == nullptr) return objc_getClass(name);
  std::lock_guard<std::mutex> lock(makerTable().mutex);
  makerTable().makers[cls] = make;
  return cls;
}

NSObjectRef createInstance(RTClass* cls) {
  if (cls == nullptr || !RTRespondsToSelector(cls, NSSelNew())) return nullptr;
  // Goes through the "new" message rather than the maker table, so a class-specific "new" is
  // honoured.
  return msgSendClass<NSObjectRef()>(cls, NSSelNew());
}

RTClass* NSObject::runtimeClass() {
  // One-time setup: newInstance becomes a class method of the root's metaclass, so every class
  // below the root answers "new", and the root itself makes plain NSObject instances.
  static RTClass* const cls = [] {
    RTClass* root = RTRootClass();
    class_addMethod(object_getClass(root), NSSelNew(), &newInstance);
    std::lock_guard<std::mutex> lock(makerTable().mutex);
    makerTable().makers[root] = [] { return std::make_shared<NSObject>(); };
    return root;
  }();
  return cls;
}

// ---- Observations and bindings --------------------------------------------------------------

namespace {

struct Observation {
  NSObject::ObservationToken id = 0;
  NSObject* observer = nullptr;  // null for a free function observation
  std::string keyPath;
  unsigned options = 0;
  void* context = nullptr;
  NSObject::ObservationBlock block;  // empty: observer->observeValueForKeyPath
  // A stack of old values, one per willChange not yet matched by a didChange, so nested changes
  // pair up last-in first-out.
  std::vector<std::optional<KVValue>> pendingOld;
  // Deliveries iterate snapshots that still hold removed entries; this flag makes them skip those.
  bool removed = false;
};

struct Binding {
  NSObject* observed = nullptr;
  std::string keyPath;
  KVDict options;
  // The id of the observation registered on `observed` for this binding.
  NSObject::ObservationToken token = 0;
};

std::uint64_t nextObservationId() {
  // Unsynchronized counter, so ids are unique only when registrations stay on one thread.
  static std::uint64_t next = 0;  // main thread only
  return ++next;
}

}  // namespace

struct NSObject::KVState {
  // Mirrors `observing` of the observers: each method-based entry here has a matching (this
  // object, id) pair there.
  std::vector<std::shared_ptr<Observation>> observations;       // who observes this object
  std::vector<std::pair<NSObject*, ObservationToken>> observing;  // what this object observes
  std::map<std::string, Binding> bindings;
};

NSObject::NSObject() : RTObject(runtimeClass()) {}

NSObject::~NSObject() {
  if (!kv_) return;
  // Registrations this object made go with it...
  auto observing = std::move(kv_->observing);
  for (auto& [observed, token] : observing) observed->removeObservation(token);
  // ...and so do the registrations others made on it, with the bindings that rely on them.
  auto observations = std::move(kv_->observations);
  for (auto& o : observations) {
    // Block observations have no observer to clean up, and an observer without state has no
    // entries.
    if (o->observer == nullptr || !o->observer->kv_) continue;
    auto& list = o->observer->kv_->observing;
    list.erase(std::remove_if(list.begin(), list.end(),
                              [&](const auto& e) { return e.first == this && e.second == o->id; }),
               list.end());
    auto& bindings = o->observer->kv_->bindings;
    // Bindings whose observation was on this object are dropped, so the observer never later
    // unbinds through a pointer to a destroyed object.
    for (auto it = bindings.begin(); it != bindings.end();) {
      it = it->second.token == o->id ? bindings.erase(it) : std::next(it);
    }
  }
}

NSObject::KVState& NSObject::kv() const {
  // State is created on first use, so objects that are never observed carry none.
  if (!kv_) kv_ = std::make_unique<KVState>();
  return *kv_;
}

std::string NSObject::className() const { return class_getName(isa); }

bool NSObject::isKindOfClass(RTClass* cls) const { return cls != nullptr && class_isSubclassOf(isa, cls); }

// The base table is empty; subclasses override this with tables chained to their base's table.
const KVPropertyTable& NSObject::keyValueProperties() const {
  static const KVPropertyTable table(nullptr, {});
  return table;
}

bool NSObject::hasKey(const std::string& key) const { return keyValueProperties().find(key) != nullptr; }

KVValue NSObject::valueForKey(const std::string& key) const {
  if (const auto* p = keyValueProperties().find(key)) return p->get(*this);
  return valueForUndefinedKey(key);
}

bool NSObject::setValueForKey(const KVValue& value, const std::string& key) {
  const auto* p = keyValueProperties().find(key);
  // Unknown keys go to setValueForUndefinedKey; known keys without a setter are logged as
  // read-only and answer false.
  if (p == nullptr) return setValueForUndefinedKey(value, key);
  if (!p->set) {
    NSLog("[<%s> setValue:forKey:]: the key %s is read-only", className().c_str(), key.c_str());
    return false;
  }
  p->set(*this, value);
  return true;
}

KVValue NSObject::valueForUndefinedKey(const std::string& key) const {
  NSLog("[<%s> valueForUndefinedKey:]: this class is not key value coding-compliant for the key %s.",
        className().c_str(), key.c_str());
  return KVValue();
}

bool NSObject::setValueForUndefinedKey(const KVValue&, const std::string& key) {
  NSLog("[<%s> setValue:forUndefinedKey:]: this class is not key value coding-compliant for the key %s.",
        className().c_str(), key.c_str());
  return false;
}

namespace {

// Applies the rest of a key path to an intermediate value: an object resolves it itself, an array
// applies it to every element (so "items.name" yields the list of names), a dictionary consumes
// one key at a time ({a: {b: 1}} with "a.b" gives 1), and anything else, or a missing key, gives
// nil.
KVValue valueOfPathIn(const KVValue& from, const std::string& rest) {
  if (auto object = from.get<NSObjectRef>()) {
    return *object ? (*object)->valueForKeyPath(rest) : KVValue();
  }
  if (auto list = from.get<KVArray>()) {
    KVArray out;
    out.reserve(list->size());
    for (const auto& element : *list) out.push_back(valueOfPathIn(element, rest));
    return out;
  }
  if (auto dict = from.get<KVDict>()) {
    std::string key = firstKey(rest);
    auto it = dict->find(key);
    if (it == dict->end()) return KVValue();
    return key.size() == rest.size() ? it->second : valueOfPathIn(it->second, rest.substr(key.size() + 1));
  }
  return KVValue();
}

}  // namespace

KVValue NSObject::valueForKeyPath(const std::string& keyPath) const {
  std::string key = firstKey(keyPath);
  KVValue first = valueForKey(key);
  if (key.size() == keyPath.size()) return first;
  // "a.b" reads "a" on this object, then resolves "b" in that value.
  return valueOfPathIn(first, keyPath.substr(key.size() + 1));
}

bool NSObject::setValueForKeyPath(const KVValue& value, const std::string& keyPath) {
  std::string key = firstKey(keyPath);
  if (key.size() == keyPath.size()) return setValueForKey(value, key);
  // Setting goes only through object references, never into dictionaries or arrays; a nil or
  // non-object intermediate answers false.
  auto next = valueForKey(key).object<NSObject>();
  return next != nullptr && next->setValueForKeyPath(value, keyPath.substr(key.size() + 1));
}

std::optional<KVKind> NSObject::writableKeyKind(const std::string& key) const {
  const auto* p = keyValueProperties().find(key);
  if (p == nullptr || !p->set) return std::nullopt;
  return p->kind;
}

// ---- Observing ------------------------------------------------------------------------------

namespace {

void deliver(NSObject& object, Observation& o, const KVChange& change) {
  // A block takes precedence; otherwise the observer's method gets the change with its context;
  // with neither nothing happens.
  if (o.block) {
    o.block(o.keyPath, object, change);
  } else if (o.observer != nullptr) {
    o.observer->observeValueForKeyPath(o.keyPath, &object, change, o.context);
  }
}

}  // namespace

struct KVStateAccess {
  static NSObject::ObservationToken add(NSObject& observed, NSObject* observer, const std::string& keyPath,
                                        unsigned options, void* context, NSObject::ObservationBlock block) {
    auto o = std::make_shared<Observation>();
    o->id = nextObservationId();
    o->observer = observer;
    o->keyPath = keyPath;
    o->options = options;
    o->context = context;
    o->block = std::move(block);
    // Registered in both directions before any delivery, so an observer removing itself from the
    // initial delivery finds its entries.
    observed.kv().observations.push_back(o);
    if (observer != nullptr) observer->kv().observing.emplace_back(&observed, o->id);
    // The hook runs before the initial delivery, so a subclass can prepare the observed value
    // first.
    observed.observationAdded(keyPath);
    if (options & NSKeyValueObservingOptionInitial) {
      KVChange change;
      // The initial change carries a new value only with the New option; bindings ask only for
      // Initial and re-read the value in their block.
      if (options & NSKeyValueObservingOptionNew) change.newValue = observed.valueForKeyPath(keyPath);
      deliver(observed, *o, change);
    }
    return o->id;
  }
};

void NSObject::addObserver(NSObject* observer, const std::string& keyPath, unsigned options, void* context) {
  if (observer == nullptr) return;
  if (kv_) {
    for (const auto& o : kv_->observations) {
      // A second method-based registration by the same observer for the same path is ignored,
      // keeping the first options and context; block observations are never merged.
      if (!o->removed && o->observer == observer && !o->block && o->keyPath == keyPath) return;
    }
  }
  KVStateAccess::add(*this, observer, keyPath, options, context, nullptr);
}

void NSObject::removeObserver(NSObject* observer, const std::string& keyPath) {
  if (!kv_) return;
  for (const auto& o : kv_->observations) {
    // Removes the first live method-based match only; block observations are removed by token.
    if (!o->removed && o->observer == observer && !o->block && o->keyPath == keyPath) {
      removeObservation(o->id);
      return;
    }
  }
}

NSObject::ObservationToken NSObject::observeKeyPath(const std::string& keyPath, unsigned options,
                                                    ObservationBlock block) {
  return KVStateAccess::add(*this, nullptr, keyPath, options, nullptr, std::move(block));
}

void NSObject::removeObservation(ObservationToken token) {
  if (!kv_) return;
  auto& list = kv_->observations;
  auto it = std::find_if(list.begin(), list.end(), [&](const auto& o) { return o->id == token; });
  if (it == list.end()) return;
  std::shared_ptr<Observation> o = *it;
  // The entry may still sit in a snapshot taken by willChange or didChange; the flag stops
  // delivery to it there.
  o->removed = true;  // a delivery in progress skips it
  list.erase(it);
  // Erases the observer's back-reference so its destruction does not try to remove the observation
  // again.
  if (o->observer != nullptr && o->observer->kv_) {
    auto& back = o->observer->kv_->observing;
    back.erase(std::remove_if(back.begin(), back.end(),
                              [&](const auto& e) { return e.first == this && e.second == token; }),
               back.end());
  }
}

void NSObject::observeValueForKeyPath(const std::string&, NSObject*, const KVChange&, void*) {}

std::size_t NSObject::observationCount() const { return kv_ ? kv_->observations.size() : 0; }

void NSObject::willChangeValueForKey(const std::string& key) { willChange(NSKeyValueChange::Setting, {}, key); }

void NSObject::didChangeValueForKey(const std::string& key) { didChange(NSKeyValueChange::Setting, {}, key); }

void NSObject::willChange(NSKeyValueChange kind, std::vector<std::size_t> indexes, const std::string& key) {
  if (!kv_ || kv_->observations.empty()) return;
  // Iterates a copy, so observers may add or remove observations while being told; ones added now
  // do not get this change.
  auto snapshot = kv_->observations;
  for (const auto& o : snapshot) {
    if (o->removed || !pathDependsOn(o->keyPath, key)) continue;
    std::optional<KVValue> old;
    // The old value is read for the observer's whole path: an observation of "frame.width" told of
    // "frame" gets the old frame.width.
    if (o->options & NSKeyValueObservingOptionOld) old = valueForKeyPath(o->keyPath);
    // Pushed even when Old was not asked for, so every didChange pops the entry from its own
    // willChange.
    o->pendingOld.push_back(old);
    if (o->options & NSKeyValueObservingOptionPrior) {
      KVChange change;
      change.kind = kind;
      change.indexes = indexes;
      change.isPrior = true;
      change.oldValue = old;
      deliver(*this, *o, change);
    }
  }
}

void NSObject::didChange(NSKeyValueChange kind, std::vector<std::size_t> indexes, const std::string& key) {
  if (kv_ && !kv_->observations.empty()) {
    auto snapshot = kv_->observations;
    for (const auto& o : snapshot) {
      if (o->removed || !pathDependsOn(o->keyPath, key)) continue;
      KVChange change;
      change.kind = kind;
      change.indexes = indexes;
      // Pops the most recent pending old value; a didChange with no willChange before it carries
      // none.
      if (!o->pendingOld.empty()) {
        change.oldValue = std::move(o->pendingOld.back());
        o->pendingOld.pop_back();
      }
      if (o->options & NSKeyValueObservingOptionNew) change.newValue = valueForKeyPath(o->keyPath);
      deliver(*this, *o, change);
    }
  }
  // Called even when nobody observes, so subclasses can react to every change.
  keyValueDidChange(key);
}

void NSObject::keyValueDidChange(const std::string&) {}

void NSObject::observationAdded(const std::string&) {}

// ---- Bindings -------------------------------------------------------------------------------

std::vector<std::string> NSObject::exposedBindings() const { return {}; }

bool NSObject::bind(const std::string& binding, NSObject* observable, const std::string& keyPath,
                    const KVDict& options) {
  auto exposed = exposedBindings();
  if (std::find(exposed.begin(), exposed.end(), binding) == exposed.end()) {
    NSLog("[<%s> bind:toObject:withKeyPath:options:]: this class does not expose the binding %s",
          className().c_str(), binding.c_str());
    return false;
  }
  // Only the first key of the path has to exist on the observed object; later keys are resolved
  // when values are read.
  if (observable == nullptr || keyPath.empty() || !observable->hasKey(firstKey(keyPath))) {
    NSLog("[<%s> bind:toObject:withKeyPath:options:]: cannot bind %s to the key path %s of %s",
          className().c_str(), binding.c_str(), keyPath.c_str(),
          observable ? observable->className().c_str() : "nil");
    return false;
  }
  // Rebinding the same name first removes the old observation.
  unbind(binding);
  // The record must exist before registering, because the Initial delivery inside add runs the
  // block, which looks the binding up; the token is filled in only after add returns.
  Binding& b = kv().bindings[binding];
  b.observed = observable;
  b.keyPath = keyPath;
  b.options = options;
  // The binding's own observation: the bound object is told at once and at every change.
  b.token = KVStateAccess::add(*observable, this, keyPath, NSKeyValueObservingOptionInitial, nullptr,
                               [this, binding](const std::string&, NSObject& object, const KVChange&) {
                                 // The change itself is ignored: the block re-reads the binding's
                                 // path, and does nothing once the binding is gone.
                                 auto it = kv().bindings.find(binding);
                                 if (it == kv().bindings.end()) return;
                                 KVValue value = object.valueForKeyPath(it->second.keyPath);
                                 bindingValueDidChange(binding, transformedBindingValue(value, it->second.options));
                               });
  return true;
}

void NSObject::unbind(const std::string& binding) {
  if (!kv_) return;
  auto it = kv_->bindings.find(binding);
  if (it == kv_->bindings.end()) return;
  // Copied before erasing so the observed object and token survive the erase.
  Binding b = it->second;
  kv_->bindings.erase(it);
  b.observed->removeObservation(b.token);
}

std::optional<NSBindingInfo> NSObject::infoForBinding(const std::string& binding) const {
  if (!kv_) return std::nullopt;
  auto it = kv_->bindings.find(binding);
  if (it == kv_->bindings.end()) return std::nullopt;
  return NSBindingInfo{it->second.observed, it->second.keyPath, it->second.options};
}

std::optional<KVValue> NSObject::boundValue(const std::string& binding) const {
  if (!kv_) return std::nullopt;
  auto it = kv_->bindings.find(binding);
  if (it == kv_->bindings.end()) return std::nullopt;
  // Reads the current value each time instead of a stored copy, then transforms it as deliveries
  // do.
  return transformedBindingValue(it->second.observed->valueForKeyPath(it->second.keyPath), it->second.options);
}

void NSObject::bindingValueDidChange(const std::string& binding, const KVValue& value) {
  // By default a binding writes to the key of the same name, and only when that key exists.
  if (hasKey(binding)) setValueForKey(value, binding);
}

KVValue NSObject::transformedBindingValue(const KVValue& value, const KVDict& options) {
  KVValue out = value;
  auto t = options.find(NSValueTransformerNameBindingOption);
  if (t != options.end()) {
    std::string name = t->second.stringValue();
    // The transformer runs first: negation flips boolValue, so "YES" becomes false; IsNil and
    // IsNotNil turn the value into a boolean; unknown names leave it unchanged.
    if (name == NSNegateBooleanTransformerName) out = KVValue(!value.boolValue());
    else if (name == NSIsNilTransformerName) out = KVValue(value.isNil());
    else if (name == NSIsNotNilTransformerName) out = KVValue(!value.isNil());
  }
  // The placeholder replaces only a nil result, so after IsNil it never applies; a nil placeholder
  // is ignored.
  if (out.isNil()) {
    auto p = options.find(NSNullPlaceholderBindingOption);
    if (p != options.end() && !p->second.isNil()) out = p->second;
  }
  return out;
}

void NSObject::pushBindingValue(const std::string& binding, const KVValue& value) {
  if (!kv_) return;
  auto it = kv_->bindings.find(binding);
  if (it == kv_->bindings.end()) return;
  KVValue out = value;
  auto t = it->second.options.find(NSValueTransformerNameBindingOption);
  // Only negation is undone on the way back; any other transformer name leaves the pushed value
  // unchanged.
  if (t != it->second.options.end() && t->second.stringValue() == NSNegateBooleanTransformerName) {
    out = KVValue(!value.boolValue());
  }
  // The target and path are copied out so nothing refers into the bindings map while the set runs
  // observers that may change it.
  NSObject* observed = it->second.observed;
  std::string keyPath = it->second.keyPath;
  observed->setValueForKeyPath(out, keyPath);
}
