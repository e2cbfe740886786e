#pragma once
// The root of the interface objects: key-value coding (properties read and written by name),
// key-value observing (observers told before and after a property changes) and bindings (a
// property kept equal to a key path of another object, both ways).
//
// Ownership: objects are held by std::shared_ptr (NSObjectRef). Observing and binding never
// own the other object: an observer or a bound object that goes away takes its registrations
// with it, on both sides, so nothing ever calls into a destroyed object.
//
// Each C++ class describes its keys once, in a KVPropertyTable (getter, setter, kind); the
// table chains to the base class's. Setters announce their change themselves
// (willChangeValueForKey / didChangeValueForKey), so a change made in C++, through
// setValueForKey, or by a binding reaches every observer alike.
//
// Observing: one registration per observer and key path (adding it again changes nothing). A
// registration for "a.b" is told when the object announces "a" or "a.b". The options ask for
// the new value, the old value, an initial call at registration, and a call before the change.
//
// Threads: main thread only, like all interface objects.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "appkit/NSGeometry.h"
#include "foundation/PropertyList.h"
#include "runtime/Runtime.h"

class NSImage;
class NSObject;
using NSImageRef = std::shared_ptr<NSImage>;
using NSObjectRef = std::shared_ptr<NSObject>;

class KVValue;
using KVArray = std::vector<KVValue>;
using KVDict = std::map<std::string, KVValue>;

// A value read or written by key: nothing (nil), a number, a text, a rectangle, a picture, an
// object, or a list or dictionary of values.
class KVValue {
 public:
  using Storage = std::variant<std::monostate, bool, std::int64_t, double, std::string, NSRect,
                               NSImageRef, NSObjectRef, KVArray, KVDict>;
  KVValue() = default;
  KVValue(bool b) : v_(b) {}
  KVValue(int i) : v_(static_cast<std::int64_t>(i)) {}
  KVValue(long i) : v_(static_cast<std::int64_t>(i)) {}
  KVValue(long long i) : v_(static_cast<std::int64_t>(i)) {}
  KVValue(double d) : v_(d) {}
  KVValue(const char* s) : v_(std::string(s)) {}
  KVValue(std::string s) : v_(std::move(s)) {}
  KVValue(NSRect r) : v_(r) {}
  KVValue(NSImageRef image) : v_(std::move(image)) {}
  template <class T, class = std::enable_if_t<std::is_base_of_v<NSObject, T>>>
  KVValue(std::shared_ptr<T> object) : v_(NSObjectRef(std::move(object))) {}
  KVValue(KVArray a) : v_(std::move(a)) {}
  KVValue(KVDict d) : v_(std::move(d)) {}

  bool isNil() const;  // nothing, or an empty picture or object pointer
  template <class T> bool is() const { return std::holds_alternative<T>(v_); }
  template <class T> const T* get() const { return std::get_if<T>(&v_); }
  const Storage& storage() const { return v_; }
  bool operator==(const KVValue& o) const { return v_ == o.v_; }

  // Loose readings: numbers and "YES"/"true"/"1" texts count as true; texts of digits as
  // numbers; numbers print as the platform prints them (1, 0.5); nil reads as false, 0, "".
  bool boolValue() const;
  std::int64_t integerValue() const;
  double doubleValue() const;
  std::string stringValue() const;
  template <class T>
  std::shared_ptr<T> object() const {
    auto p = get<NSObjectRef>();
    return p ? std::dynamic_pointer_cast<T>(*p) : nullptr;
  }

  // Settings values and back (dates and data read as nil; pictures and objects write as nothing).
  static KVValue fromPlist(const PlistValue& value);
  std::optional<PlistValue> toPlist() const;

 private:
  Storage v_;
};

// A list value of objects, built out of line (GCC 12 warns falsely when it inlines the move of
// a list into the variant).
KVValue KVObjectList(const std::vector<NSObjectRef>& objects);
template <class T>
KVValue KVObjectList(const std::vector<std::shared_ptr<T>>& objects) {
  return KVObjectList(std::vector<NSObjectRef>(objects.begin(), objects.end()));
}

// What kind of value a key holds, so a text from an interface file can be read into it.
enum class KVKind { Any, Bool, Integer, Double, String, Rect, Image, Object };

class KVPropertyTable {
 public:
  struct Property {
    std::function<KVValue(const NSObject&)> get;
    std::function<void(NSObject&, const KVValue&)> set;  // empty: read-only
    KVKind kind = KVKind::Any;
  };
  KVPropertyTable(const KVPropertyTable* base, std::vector<std::pair<std::string, Property>> own);
  const Property* find(const std::string& key) const;  // own keys first, then the base's
  std::vector<std::string> keys() const;

 private:
  const KVPropertyTable* base_;
  std::map<std::string, Property> own_;
};

// A property entry for class C from a getter and an optional setter taking a KVValue.
template <class C, class G>
KVPropertyTable::Property KVReadOnly(KVKind kind, G get) {
  return {[get](const NSObject& o) { return KVValue(get(static_cast<const C&>(o))); }, nullptr, kind};
}
template <class C, class G, class S>
KVPropertyTable::Property KVReadWrite(KVKind kind, G get, S set) {
  return {[get](const NSObject& o) { return KVValue(get(static_cast<const C&>(o))); },
          [set](NSObject& o, const KVValue& v) { set(static_cast<C&>(o), v); }, kind};
}

enum NSKeyValueObservingOptions : unsigned {
  NSKeyValueObservingOptionNew = 1,
  NSKeyValueObservingOptionOld = 2,
  NSKeyValueObservingOptionInitial = 4,
  NSKeyValueObservingOptionPrior = 8,
};

enum class NSKeyValueChange { Setting = 1, Insertion = 2, Removal = 3, Replacement = 4 };

struct KVChange {
  NSKeyValueChange kind = NSKeyValueChange::Setting;
  std::optional<KVValue> newValue;  // when asked for (not in a prior call)
  std::optional<KVValue> oldValue;  // when asked for
  bool isPrior = false;             // the call before the change
  std::vector<std::size_t> indexes; // insertion, removal, replacement: the indexes touched
};

// Standard binding names and options.
inline constexpr const char* NSValueBinding = "value";
inline constexpr const char* NSEnabledBinding = "enabled";
inline constexpr const char* NSHiddenBinding = "hidden";
inline constexpr const char* NSTitleBinding = "title";
inline constexpr const char* NSToolTipBinding = "toolTip";
inline constexpr const char* NSContentBinding = "content";
inline constexpr const char* NSContentArrayBinding = "contentArray";
inline constexpr const char* NSDisplayPatternValue1Binding = "displayPatternValue1";
inline constexpr const char* NSDisplayPatternBindingOption = "NSDisplayPattern";
inline constexpr const char* NSNullPlaceholderBindingOption = "NSNullPlaceholder";
inline constexpr const char* NSValueTransformerNameBindingOption = "NSValueTransformerName";
// Value transformers known by name.
inline constexpr const char* NSNegateBooleanTransformerName = "NSNegateBoolean";
inline constexpr const char* NSIsNilTransformerName = "NSIsNil";
inline constexpr const char* NSIsNotNilTransformerName = "NSIsNotNil";

struct NSBindingInfo {
  NSObject* observedObject = nullptr;
  std::string observedKeyPath;
  KVDict options;
};

class NSObject : public RTObject, public std::enable_shared_from_this<NSObject> {
 public:
  NSObject();
  ~NSObject() override;
  NSObject(const NSObject&) = delete;
  NSObject& operator=(const NSObject&) = delete;

  // The runtime class "NSObject" (instances are made with the class message "new").
  static RTClass* runtimeClass();
  // The runtime class name of this object ("NSButton", or a custom class).
  std::string className() const;
  bool isKindOfClass(RTClass* cls) const;

  // ---- Key-value coding ----
  virtual const KVPropertyTable& keyValueProperties() const;
  // Whether `key` can be read (a property or a key the class answers itself).
  virtual bool hasKey(const std::string& key) const;
  virtual KVValue valueForKey(const std::string& key) const;
  // Answers false (and logs) when the key is unknown or read-only.
  virtual bool setValueForKey(const KVValue& value, const std::string& key);
  // "a.b.c": each step reads the next key; a list answers the list of its elements' values.
  KVValue valueForKeyPath(const std::string& keyPath) const;
  bool setValueForKeyPath(const KVValue& value, const std::string& keyPath);
  // The kind of a key, for reading interface files; nullopt when the key is not writable.
  virtual std::optional<KVKind> writableKeyKind(const std::string& key) const;

  // ---- Key-value observing ----
  void addObserver(NSObject* observer, const std::string& keyPath, unsigned options, void* context = nullptr);
  void removeObserver(NSObject* observer, const std::string& keyPath);
  // Observing with a function instead of an observer object; answers a token for removal.
  using ObservationToken = std::uint64_t;
  using ObservationBlock = std::function<void(const std::string& keyPath, NSObject& object, const KVChange& change)>;
  ObservationToken observeKeyPath(const std::string& keyPath, unsigned options, ObservationBlock block);
  void removeObservation(ObservationToken token);
  // Called on an observer registered with addObserver.
  virtual void observeValueForKeyPath(const std::string& keyPath, NSObject* object, const KVChange& change,
                                      void* context);
  void willChangeValueForKey(const std::string& key);
  void didChangeValueForKey(const std::string& key);
  // A change of a list property at `indexes` (insertion, removal, replacement).
  void willChange(NSKeyValueChange kind, std::vector<std::size_t> indexes, const std::string& key);
  void didChange(NSKeyValueChange kind, std::vector<std::size_t> indexes, const std::string& key);
  std::size_t observationCount() const;

  // ---- Bindings ----
  virtual std::vector<std::string> exposedBindings() const;
  // Keeps `binding` equal to `keyPath` of `observable` (which is not owned). An unknown binding
  // or a missing key is logged and binds nothing; binding again replaces the old binding.
  bool bind(const std::string& binding, NSObject* observable, const std::string& keyPath,
            const KVDict& options = {});
  void unbind(const std::string& binding);
  std::optional<NSBindingInfo> infoForBinding(const std::string& binding) const;
  // The current (transformed) value of the observed key path of a bound binding.
  std::optional<KVValue> boundValue(const std::string& binding) const;

  struct KVState;  // observations and bindings, made on first use

 protected:
  // A bound value arrived (at bind time and at every change). The default writes it to the
  // key of the same name.
  virtual void bindingValueDidChange(const std::string& binding, const KVValue& value);
  // The user changed a bound property: write it back through the binding (reverse transform).
  void pushBindingValue(const std::string& binding, const KVValue& value);
  // Told after every announced change of one of this object's keys (peers of views listen here).
  virtual void keyValueDidChange(const std::string& key);
  // Told when somebody starts observing `keyPath` of this object (before an initial call).
  virtual void observationAdded(const std::string& keyPath);
  // The value of a key the property table does not hold; logs and answers nil.
  virtual KVValue valueForUndefinedKey(const std::string& key) const;
  virtual bool setValueForUndefinedKey(const KVValue& value, const std::string& key);
  // Sets `field` to `value` and announces the change of `key`, when it is a change.
  template <class T>
  void setAndAnnounce(const char* key, T& field, T value) {
    if (field == value) return;
    willChangeValueForKey(key);
    field = std::move(value);
    didChangeValueForKey(key);
  }
  // Applies a binding's value transformer (and the null placeholder) to a model value.
  static KVValue transformedBindingValue(const KVValue& value, const KVDict& options);

 private:
  friend struct KVStateAccess;
  KVState& kv() const;
  std::unique_ptr<KVState>& kvSlot() const { return kv_; }
  mutable std::unique_ptr<KVState> kv_;
};

// Registers a runtime class for C++ class T (superclass given) with a class message "new"
// that makes a T whose runtime class is the receiver, so a runtime-only subclass of it is made
// as a T and answers its own methods. Answers the existing class when the name is taken.
RTClass* NSRegisterObjectClass(const char* name, RTClass* superclass, NSObjectRef (*make)());
template <class T>
RTClass* NSRegisterObjectClass(const char* name, RTClass* superclass) {
  return NSRegisterObjectClass(name, superclass, [] { return NSObjectRef(std::make_shared<T>()); });
}
// Makes an instance of a runtime class through its "new"; nullptr when it has none.
NSObjectRef createInstance(RTClass* cls);
SEL NSSelNew();

// Defines Cls::runtimeClass(): the runtime class named like the C++ class, below Super's.
#define NS_DEFINE_RUNTIME_CLASS(Cls, Super)                                                     \
  RTClass* Cls::runtimeClass() {                                                                \
    static RTClass* const cls = NSRegisterObjectClass<Cls>(#Cls, Super::runtimeClass());        \
    return cls;                                                                                 \
  }
