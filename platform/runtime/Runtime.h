#pragma once
// The object runtime: a process-wide class table, classes with a class side (metaclass) and an
// instance side, methods keyed by interned selectors, method copying and exchanging, instance
// variables described by name, and one checked dispatch function.
//
// Host objects are C++ objects deriving from RTObject; their `isa` names their runtime class.
// A class is itself an RTObject whose `isa` is its metaclass, so class messages are ordinary
// messages sent to the class object.
//
// Every implementation (IMP) carries the exact C++ type of its function. msgSend compares that
// type with the signature the caller names and throws std::logic_error on a mismatch or on an
// unknown selector, so a wrong call is an error report, never undefined behaviour.
//
// Threads: lookups and calls are lock-free and safe on any thread while another thread adds
// methods, exchanges implementations or changes a superclass. Classes, methods and IMP records
// are never freed, so pointers to them stay valid for the process.
//
// Usage:
//   static SEL sel = sel_registerName("imageForMailAddress:");   // or RT_SEL("...")
//   NSImageRef image = msgSend<NSImageRef(const std::string&)>(manager, sel, address);
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

struct RTClass;
struct RTMethod;
struct RTIvar;
struct RTSelector;

// An interned selector: equal names give the same pointer for the whole process.
using SEL = const RTSelector*;

struct RTObject {
  explicit RTObject(RTClass* cls = nullptr) : isa(cls) {}
  virtual ~RTObject();
  RTObject(const RTObject&) = default;
  RTObject& operator=(const RTObject&) = default;

  RTClass* isa;
};
using id = RTObject*;

// ---- Selectors ------------------------------------------------------------------------------

SEL sel_registerName(const char* name);  // interns; never answers nullptr
SEL sel_getUid(const char* name);        // same as sel_registerName
const char* sel_getName(SEL sel);        // nullptr gives "<null selector>"

// A selector interned once at the call site: RT_SEL("reloadData").
#define RT_SEL(literal) ([]() -> SEL { static const SEL rt_sel_ = sel_registerName(literal); return rt_sel_; }())

// ---- Implementations ------------------------------------------------------------------------

// An implementation: a plain function pointer R(*)(RTObject* self, SEL _cmd, A...) with the type
// it was made from. Records are interned per (function, type) and never freed.
struct RTImp {
  void (*fn)();
  const std::type_info* type;
};
using IMP = const RTImp*;

IMP RTInternImp(void (*fn)(), const std::type_info& type);

template <class R, class... A>
IMP imp_make(R (*fn)(RTObject*, SEL, A...)) {
  return RTInternImp(reinterpret_cast<void (*)()>(fn), typeid(R (*)(RTObject*, SEL, A...)));
}

// The readable (demangled) name of a type, for error messages.
std::string RTTypeName(const std::type_info& type);

// ---- Type encodings -------------------------------------------------------------------------
// A short encoding of a C++ signature in the platform's style: return type, then self '@',
// _cmd ':', then the arguments. Used when a method is added without an explicit encoding.
namespace rt_detail {
template <class T>
constexpr char encodingChar() {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, void>) return 'v';
  else if constexpr (std::is_same_v<U, bool>) return 'B';
  else if constexpr (std::is_same_v<U, char> || std::is_same_v<U, signed char>) return 'c';
  else if constexpr (std::is_same_v<U, unsigned char>) return 'C';
  else if constexpr (std::is_same_v<U, std::int16_t>) return 's';
  else if constexpr (std::is_same_v<U, std::uint16_t>) return 'S';
  else if constexpr (std::is_same_v<U, std::int32_t>) return 'i';
  else if constexpr (std::is_same_v<U, std::uint32_t>) return 'I';
  else if constexpr (std::is_same_v<U, long> || std::is_same_v<U, long long>) return 'q';
  else if constexpr (std::is_same_v<U, unsigned long> || std::is_same_v<U, unsigned long long>) return 'Q';
  else if constexpr (std::is_same_v<U, float>) return 'f';
  else if constexpr (std::is_same_v<U, double>) return 'd';
  else if constexpr (std::is_same_v<U, SEL>) return ':';
  else if constexpr (std::is_same_v<U, const char*> || std::is_same_v<U, char*>) return '*';
  else if constexpr (std::is_pointer_v<U> && std::is_class_v<std::remove_pointer_t<U>>) return '@';  // objects (may be incomplete here)
  else if constexpr (std::is_pointer_v<U>) return '^';
  else return '@';  // strings, shared pictures, containers: object-like values
}
}  // namespace rt_detail

template <class R, class... A>
std::string RTTypeEncoding(R (*)(RTObject*, SEL, A...)) {
  return std::string{rt_detail::encodingChar<R>(), '@', ':', rt_detail::encodingChar<A>()...};
}

// ---- Classes --------------------------------------------------------------------------------

// Creates and registers a class (and its metaclass). Answers nullptr when the name is taken.
RTClass* objc_createClass(RTClass* superclass, const char* name);
// The class with exactly that name, or nullptr. Never creates one.
RTClass* objc_getClass(const char* name);
RTClass* NSClassFromString(const std::string& name);
// Removes a class from the name table (its object stays valid; later lookups by name miss).
void objc_disposeClassPair(RTClass* cls);
// The root class "NSObject", created on first use; plug-in classes declared on NSObject use it.
RTClass* RTRootClass();

const char* class_getName(RTClass* cls);  // a metaclass has its class's name
bool class_isMetaClass(RTClass* cls);
RTClass* class_getSuperclass(RTClass* cls);  // of a metaclass: the superclass's metaclass
// Sets the superclass of a (non-meta) class; its metaclass follows. Answers the old superclass.
RTClass* class_setSuperclass(RTClass* cls, RTClass* newSuper);
// The class side of a class object (its metaclass); of an ordinary object, its class.
RTClass* object_getClass(const RTObject* obj);
RTClass* object_setClass(RTObject* obj, RTClass* cls);
// True when `cls` is `ancestor` or inherits from it.
bool class_isSubclassOf(RTClass* cls, RTClass* ancestor);

// ---- Methods --------------------------------------------------------------------------------

// Adds a method to `cls` (use object_getClass(cls) for a class method). Never replaces a method
// that `cls` itself defines (answers false then); overrides an inherited one.
bool class_addMethod(RTClass* cls, SEL name, IMP imp, const char* types);
template <class R, class... A>
bool class_addMethod(RTClass* cls, SEL name, R (*fn)(RTObject*, SEL, A...), const char* types = nullptr) {
  const std::string encoding = types ? std::string(types) : RTTypeEncoding(fn);
  return class_addMethod(cls, name, imp_make(fn), encoding.c_str());
}

// A selector that carries the signature of its methods (return and argument types, without
// self and _cmd). Defining a method under it with a function of another signature, or sending
// it with another signature, does not compile. It converts to a plain SEL where one is asked.
template <class Sig>
struct RTTypedSEL {
  SEL sel;
  operator SEL() const { return sel; }
};
template <class Sig>
struct RTImpOf;
template <class R, class... A>
struct RTImpOf<R(A...)> {
  using type = R (*)(RTObject*, SEL, A...);
};
template <class Sig, class F>
bool class_addMethod(RTClass* cls, RTTypedSEL<Sig> name, F fn) {
  static_assert(std::is_convertible_v<F, typename RTImpOf<Sig>::type>,
                "the implementation's signature differs from the selector's");
  return class_addMethod(cls, name.sel, static_cast<typename RTImpOf<Sig>::type>(fn));
}

// Adds the method, or replaces the implementation of the one `cls` itself defines. Answers the
// previous implementation of `cls`'s own method, or nullptr.
IMP class_replaceMethod(RTClass* cls, SEL name, IMP imp, const char* types);

// The methods `cls` itself defines (not inherited ones), in the order they were added.
std::vector<RTMethod*> class_copyMethodList(RTClass* cls);
// Lookups with inheritance; nullptr when no class in the chain defines the selector.
RTMethod* class_getInstanceMethod(RTClass* cls, SEL name);
RTMethod* class_getClassMethod(RTClass* cls, SEL name);
bool class_respondsToSelector(RTClass* cls, SEL name);
// The implementation an instance of `cls` runs for `name`, or nullptr.
IMP class_getMethodImplementation(RTClass* cls, SEL name);

SEL method_getName(RTMethod* m);
IMP method_getImplementation(RTMethod* m);
const char* method_getTypeEncoding(RTMethod* m);
IMP method_setImplementation(RTMethod* m, IMP imp);  // answers the old one
void method_exchangeImplementations(RTMethod* m1, RTMethod* m2);

// Whether the object (a class object: its class side) has an implementation for `sel`.
bool RTRespondsToSelector(const RTObject* obj, SEL sel);

// ---- Instance variables ---------------------------------------------------------------------
// An instance variable describes a C++ member of the host object: its name, type encoding,
// byte offset from the RTObject base of the object, and its exact C++ type (checked on access).

bool class_addIvar(RTClass* cls, const char* name, std::ptrdiff_t offset, std::size_t size,
                   const char* types, const std::type_info& cppType);
template <class T>
bool class_addIvar(RTClass* cls, const char* name, std::ptrdiff_t offset, const char* types = nullptr) {
  const char enc[2] = {rt_detail::encodingChar<T>(), 0};
  return class_addIvar(cls, name, offset, sizeof(T), types ? types : enc, typeid(T));
}
// The offset of a member from the RTObject base, measured on a live instance.
template <class C, class T>
std::ptrdiff_t RTIvarOffset(const C& instance, T C::*member) {
  static_assert(std::is_base_of_v<RTObject, C>);
  const RTObject* base = &instance;
  return reinterpret_cast<const char*>(&(instance.*member)) - reinterpret_cast<const char*>(base);
}

// Looks in the class and its superclasses; nullptr when not found.
RTIvar* class_getInstanceVariable(RTClass* cls, const char* name);
std::vector<RTIvar*> class_copyIvarList(RTClass* cls);  // own ones only
// The instance variable `name` of the object's class (or a superclass), or nullptr (also for a
// null object). With `outValue`, it receives the variable's address inside the object (null
// when not found): variables here are C++ members of any type, so no copy of the value is made.
RTIvar* object_getInstanceVariable(RTObject* obj, const char* name, void** outValue = nullptr);
const char* ivar_getName(RTIvar* ivar);
const char* ivar_getTypeEncoding(RTIvar* ivar);
std::ptrdiff_t ivar_getOffset(RTIvar* ivar);
const std::type_info& ivar_getCppType(RTIvar* ivar);

// Typed access to an instance variable: throws std::logic_error when T is not the ivar's type.
[[noreturn]] void RTThrowIvarMismatch(RTIvar* ivar, const std::type_info& asked);
template <class T>
T* object_ivarPointer(RTObject* obj, RTIvar* ivar) {
  if (ivar_getCppType(ivar) != typeid(T)) RTThrowIvarMismatch(ivar, typeid(T));
  return reinterpret_cast<T*>(reinterpret_cast<char*>(obj) + ivar_getOffset(ivar));
}
template <class T>
T object_getIvar(RTObject* obj, RTIvar* ivar) { return *object_ivarPointer<T>(obj, ivar); }
template <class T>
void object_setIvar(RTObject* obj, RTIvar* ivar, T value) { *object_ivarPointer<T>(obj, ivar) = std::move(value); }

// ---- The application object -----------------------------------------------------------------
// The host sets its application object at start; the plug-in reaches it through NSApp().
void RTSetApplication(RTObject* app);
RTObject* NSApp();

// ---- Dispatch -------------------------------------------------------------------------------

// The implementation `self` runs for `sel` (class objects: their class methods), or nullptr.
IMP RTLookupImp(const RTObject* self, SEL sel);
[[noreturn]] void RTThrowUnrecognizedSelector(const RTObject* self, SEL sel);
[[noreturn]] void RTThrowSignatureMismatch(const RTObject* self, SEL sel, IMP imp, const std::type_info& asked);

template <class Sig>
struct RTMsg;
template <class R, class... A>
struct RTMsg<R(A...)> {
  using Fn = R (*)(RTObject*, SEL, A...);
  static R send(RTObject* self, SEL sel, A... args) {
    if (self == nullptr) {
      // A message to nil does nothing and answers a zero value.
      if constexpr (std::is_void_v<R>) return;
      else return R{};
    }
    IMP imp = RTLookupImp(self, sel);
    if (imp == nullptr) RTThrowUnrecognizedSelector(self, sel);
    if (*imp->type != typeid(Fn)) RTThrowSignatureMismatch(self, sel, imp, typeid(Fn));
    return reinterpret_cast<Fn>(imp->fn)(self, sel, std::forward<A>(args)...);
  }
};

// Sends `sel` to `self` with the C++ signature `Sig` (return and argument types, without self
// and _cmd), e.g. msgSend<void(RTObject*)>(app, sel, sender). Arguments convert to Sig's types.
template <class Sig, class... Args>
decltype(auto) msgSend(RTObject* self, SEL sel, Args&&... args) {
  return RTMsg<Sig>::send(self, sel, std::forward<Args>(args)...);
}
// The same with a typed selector: msgSend(manager, selImageForMailAddress(), address). An
// explicit signature must be the selector's own.
template <class Sig = void, class S, class... Args>
decltype(auto) msgSend(RTObject* self, RTTypedSEL<S> sel, Args&&... args) {
  static_assert(std::is_void_v<Sig> || std::is_same_v<Sig, S>, "the signature differs from the selector's");
  return RTMsg<S>::send(self, sel.sel, std::forward<Args>(args)...);
}
// A class message: the same dispatch on the class object.
template <class Sig, class... Args>
decltype(auto) msgSendClass(RTClass* cls, SEL sel, Args&&... args);
template <class Sig = void, class S, class... Args>
decltype(auto) msgSendClass(RTClass* cls, RTTypedSEL<S> sel, Args&&... args);

// ---- Class objects --------------------------------------------------------------------------
// Declared after RTObject so class objects can receive messages; the tables are internal.
struct RTClass : RTObject {
  RTClass() = default;
  RTClass(const RTClass&) = delete;
  RTClass& operator=(const RTClass&) = delete;
  ~RTClass() override;
  struct Impl;
  Impl* impl = nullptr;
};

template <class Sig, class... Args>
decltype(auto) msgSendClass(RTClass* cls, SEL sel, Args&&... args) {
  return RTMsg<Sig>::send(cls, sel, std::forward<Args>(args)...);
}
template <class Sig, class S, class... Args>
decltype(auto) msgSendClass(RTClass* cls, RTTypedSEL<S> sel, Args&&... args) {
  static_assert(std::is_void_v<Sig> || std::is_same_v<Sig, S>, "the signature differs from the selector's");
  return RTMsg<S>::send(cls, sel.sel, std::forward<Args>(args)...);
}
