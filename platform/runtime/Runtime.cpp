/*
 * Implements the object runtime. A global selector table interns names, a global class table maps
 * names to class and metaclass pairs, and each class keeps a method table that dispatch reads
 * without locks. RTLookupImp walks the receiver's isa and its superclass chain through these
 * tables, and msgSend checks the recorded type of the found IMP before calling it. Adding methods
 * or ivars takes the class's writeLock, registering or disposing of names takes the class table's
 * shared mutex, and swapping implementations takes one process-wide exchange lock. Selectors,
 * methods, IMP records and classes are never freed here, so raw pointers to them are handed out.
 */
#include "runtime/Runtime.h"

#include <cxxabi.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <utility>

// The name is the only content. Identity is the pointer, which sel_registerName makes unique per
// name.
struct RTSelector {
  std::string name;
};

struct RTMethod {
  SEL name = nullptr;
  // Atomic so dispatch can load the implementation without a lock while method_setImplementation
  // or an exchange stores a new one.
  std::atomic<IMP> imp{nullptr};
  std::string types;
};

struct RTIvar {
  std::string name;
  std::string types;
  // Counted in bytes from the RTObject base of an instance. object_ivarPointer matches cppType
  // exactly.
  std::ptrdiff_t offset = 0;
  std::size_t size = 0;
  const std::type_info* cppType = nullptr;
};

namespace {

// A method table that readers probe without locks. Writers (serialised by the class's write
// lock) fill empty slots with release stores; when the table grows, a bigger copy is published
// and the old one is kept, so a reader still probing it sees a consistent, older view.
class MethodTable {
 public:
  // Starts with eight slots. Capacity stays a power of two, so index & mask wraps the probe around
  // the table.
  MethodTable() { publish(8); }

  RTMethod* find(SEL sel) const {
    const Slots* slots = current_.load(std::memory_order_acquire);
    // Probes linearly from the hashed slot, and an empty slot ends the probe with a miss. Growth
    // keeps tables at most half full, so a probe always reaches an empty slot.
    for (std::size_t i = hash(sel) & slots->mask;; i = (i + 1) & slots->mask) {
      RTMethod* m = slots->slots[i].load(std::memory_order_acquire);
      if (m == nullptr) return nullptr;
      if (m->name == sel) return m;
    }
  }

  // Caller holds the class's write lock and has checked that `m->name` is not present.
  void insert(RTMethod* m) {
    Slots* slots = current_.load(std::memory_order_relaxed);
    // Grows before the table would pass half full. At capacity 8, adding a fourth method gives
    // (3+1)*2 = 8, so no growth; adding a fifth gives 10 > 8 and a 16-slot table.
    if ((ordered_.size() + 1) * 2 > slots->mask + 1) {
      slots = publish((slots->mask + 1) * 2);
    }
    // publish has already copied the existing methods. m is placed after that and only then
    // appended to ordered_, so it lands once.
    place(*slots, m);
    ordered_.push_back(m);
  }

  // Insertion order; class_copyMethodList answers a copy of this.
  const std::vector<RTMethod*>& ordered() const { return ordered_; }

 private:
  struct Slots {
    std::size_t mask = 0;
    std::unique_ptr<std::atomic<RTMethod*>[]> slots;
  };

  static std::size_t hash(SEL sel) {
    // Drops the low four bits, which vary little between aligned heap addresses, then multiplies
    // and shifts to spread the rest. The caller's mask keeps the low bits of the result.
    auto v = reinterpret_cast<std::uintptr_t>(sel);
    return static_cast<std::size_t>((v >> 4) * 0x9E3779B97F4A7C15ull >> 7);
  }

  static void place(Slots& slots, RTMethod* m) {
    for (std::size_t i = hash(m->name) & slots.mask;; i = (i + 1) & slots.mask) {
      // A relaxed load is enough because only the writer, under the class lock, stores slots. The
      // release store makes the method's fields visible to a reader that acquires the slot.
      if (slots.slots[i].load(std::memory_order_relaxed) == nullptr) {
        slots.slots[i].store(m, std::memory_order_release);
        return;
      }
    }
  }

  Slots* publish(std::size_t capacity) {
    auto fresh = std::make_unique<Slots>();
    fresh->mask = capacity - 1;
    fresh->slots = std::make_unique<std::atomic<RTMethod*>[]>(capacity);
    // Every slot is null before the methods are placed again.
    for (std::size_t i = 0; i < capacity; ++i) fresh->slots[i].store(nullptr, std::memory_order_relaxed);
    for (RTMethod* m : ordered_) place(*fresh, m);
    Slots* raw = fresh.get();
    all_.push_back(std::move(fresh));
    // The release comes after all the placing, so a reader that acquires the new pointer sees a
    // full table. A reader still holding the old table keeps probing it, because all_ owns it.
    current_.store(raw, std::memory_order_release);
    return raw;
  }

  std::atomic<Slots*> current_{nullptr};
  std::vector<std::unique_ptr<Slots>> all_;  // every table ever published, kept for readers
  std::vector<RTMethod*> ordered_;
};

}  // namespace

struct RTClass::Impl {
  std::string name;
  bool isMeta = false;
  // Atomic because class_setSuperclass can swap it while other threads walk the chain. Metaclasses
  // leave it null and get theirs through superOf.
  std::atomic<RTClass*> superclass{nullptr};  // non-meta classes only
  RTClass* metaclass = nullptr;               // non-meta: its class side
  RTClass* instanceClass = nullptr;           // meta: the class it belongs to

  std::mutex writeLock;  // method and ivar additions
  MethodTable methods;
  // Owns the methods; the method table only points at them.
  std::vector<std::unique_ptr<RTMethod>> ownedMethods;
  std::vector<std::unique_ptr<RTIvar>> ivars;
};

namespace {

struct SelectorTable {
  std::mutex lock;
  // Keys view the name stored inside the owned RTSelector. That string lives in a heap object that
  // is never moved or freed, so the view stays valid.
  std::unordered_map<std::string_view, std::unique_ptr<RTSelector>> byName;
};
SelectorTable& selectors() {
  static auto* table = new SelectorTable();  // never destroyed: selectors live for the process
  return *table;
}

struct ImpTable {
  std::mutex lock;
  // One record per pair of function address and C++ type. The same function interned twice gives
  // the same IMP, while one address under two types gives two records.
  std::map<std::pair<std::uintptr_t, std::type_index>, std::unique_ptr<RTImp>> records;
};
ImpTable& imps() {
  static auto* table = new ImpTable();
  return *table;
}

// One lock covers writes to any method's imp, so sets and swaps from different threads never
// interleave. Dispatch does not take it.
std::mutex& exchangeLock() {
  static auto* lock = new std::mutex();
  return *lock;
}

RTClass* makeClassPair(RTClass* superclass, const char* name) {
  auto* cls = new RTClass();
  auto* meta = new RTClass();
  cls->impl = new RTClass::Impl();
  meta->impl = new RTClass::Impl();
  cls->impl->name = name;
  meta->impl->name = name;
  meta->impl->isMeta = true;
  meta->impl->instanceClass = cls;
  cls->impl->metaclass = meta;
  cls->impl->superclass.store(superclass, std::memory_order_release);
  // Class messages go to the class object, whose isa is the metaclass, so they find the
  // metaclass's methods.
  cls->isa = meta;
  // A metaclass has no isa, so RTLookupImp finds nothing for a message sent to a metaclass itself.
  meta->isa = nullptr;
  return cls;
}

struct ClassTable {
  std::shared_mutex lock;
  std::unordered_map<std::string, RTClass*> byName;
  std::vector<RTClass*> disposed;  // still reachable: holders may keep using them
  RTClass* root = nullptr;
  ClassTable() {
    // NSObject is made with the table, so it exists before any lookup and objc_createClass cannot
    // reuse its name.
    root = makeClassPair(nullptr, "NSObject");
    byName.emplace("NSObject", root);
  }
};
ClassTable& classes() {
  static auto* table = new ClassTable();  // classes outlive every static destructor
  return *table;
}

// A metaclass's superclass is derived each time from its class's superclass. With B inheriting
// from A, B's metaclass answers A's metaclass, so changing B's superclass moves the class side
// too.
RTClass* superOf(const RTClass* cls) {
  if (!cls->impl->isMeta) return cls->impl->superclass.load(std::memory_order_acquire);
  RTClass* super = cls->impl->instanceClass->impl->superclass.load(std::memory_order_acquire);
  return super ? super->impl->metaclass : nullptr;
}

RTMethod* findWithInheritance(const RTClass* cls, SEL sel) {
  // Bounded so that a superclass cycle made by mistake ends instead of spinning.
  int depth = 0;
  // Searches the nearest class first, so a subclass's method shadows the superclass's.
  for (const RTClass* c = cls; c != nullptr && depth < 1000; c = superOf(c), ++depth) {
    if (RTMethod* m = c->impl->methods.find(sel)) return m;
  }
  return nullptr;
}

// Builds e.g. "-[Foo bar:]" for an instance and "+[Foo bar:]" when the receiver is a class object,
// with "<no class>" as the name for a null receiver.
std::string describeCall(const RTObject* self, SEL sel) {
  const RTClass* cls = self ? self->isa : nullptr;
  bool classMessage = cls && cls->impl->isMeta;
  std::string out = classMessage ? "+[" : "-[";
  out += cls ? cls->impl->name : std::string("<no class>");
  out += ' ';
  out += sel_getName(sel);
  out += ']';
  return out;
}

}  // namespace

RTObject::~RTObject() = default;
RTClass::~RTClass() { delete impl; }

// ---- Selectors ------------------------------------------------------------------------------

SEL sel_registerName(const char* name) {
  // A null name is interned as the empty name, so the answer is never null.
  if (name == nullptr) name = "";
  SelectorTable& table = selectors();
  std::lock_guard<std::mutex> guard(table.lock);
  // Looks up by view before anything is allocated; a hit returns the existing pointer.
  auto it = table.byName.find(std::string_view(name));
  if (it != table.byName.end()) return it->second.get();
  auto sel = std::make_unique<RTSelector>();
  sel->name = name;
  SEL raw = sel.get();
  // The key views sel->name, not the caller's buffer.
  table.byName.emplace(std::string_view(sel->name), std::move(sel));
  return raw;
}

SEL sel_getUid(const char* name) { return sel_registerName(name); }

const char* sel_getName(SEL sel) { return sel ? sel->name.c_str() : "<null selector>"; }

// ---- Implementations ------------------------------------------------------------------------

IMP RTInternImp(void (*fn)(), const std::type_info& type) {
  ImpTable& table = imps();
  auto key = std::make_pair(reinterpret_cast<std::uintptr_t>(fn), std::type_index(type));
  std::lock_guard<std::mutex> guard(table.lock);
  // operator[] creates an empty slot on first use, which is filled just below. A record, once
  // made, is never replaced.
  auto& slot = table.records[key];
  if (!slot) slot = std::make_unique<RTImp>(RTImp{fn, &type});
  return slot.get();
}

std::string RTTypeName(const std::type_info& type) {
  int status = 0;
  // The demangler allocates its result with malloc, and it is freed below. On failure the mangled
  // name is used, and free(nullptr) does nothing.
  char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string out = (status == 0 && demangled) ? demangled : type.name();
  std::free(demangled);
  return out;
}

// ---- Classes --------------------------------------------------------------------------------

RTClass* objc_createClass(RTClass* superclass, const char* name) {
  // Empty names, metaclass superclasses and taken names answer null. A null superclass makes a new
  // root class.
  if (name == nullptr || *name == '\0') return nullptr;
  if (superclass && superclass->impl->isMeta) return nullptr;
  ClassTable& table = classes();
  std::unique_lock<std::shared_mutex> guard(table.lock);
  // The check and the insertion happen under one exclusive lock, so two threads cannot both
  // register one name.
  if (table.byName.count(name)) return nullptr;
  RTClass* cls = makeClassPair(superclass, name);
  table.byName.emplace(name, cls);
  return cls;
}

RTClass* objc_getClass(const char* name) {
  if (name == nullptr) return nullptr;
  ClassTable& table = classes();
  // A shared lock lets lookups run together; they wait only for a registration or a disposal.
  std::shared_lock<std::shared_mutex> guard(table.lock);
  auto it = table.byName.find(name);
  return it == table.byName.end() ? nullptr : it->second;
}

RTClass* NSClassFromString(const std::string& name) { return objc_getClass(name.c_str()); }

void objc_disposeClassPair(RTClass* cls) {
  if (cls == nullptr || cls->impl->isMeta) return;
  ClassTable& table = classes();
  std::unique_lock<std::shared_mutex> guard(table.lock);
  auto it = table.byName.find(cls->impl->name);
  // Removes the entry only when it still names this very class. The class and its metaclass stay
  // allocated.
  if (it != table.byName.end() && it->second == cls) {
    table.byName.erase(it);
    table.disposed.push_back(cls);
  }
}

RTClass* RTRootClass() { return classes().root; }

const char* class_getName(RTClass* cls) { return cls ? cls->impl->name.c_str() : "nil"; }

bool class_isMetaClass(RTClass* cls) { return cls && cls->impl->isMeta; }

RTClass* class_getSuperclass(RTClass* cls) { return cls ? superOf(cls) : nullptr; }

RTClass* class_setSuperclass(RTClass* cls, RTClass* newSuper) {
  if (cls == nullptr || cls->impl->isMeta || (newSuper && newSuper->impl->isMeta)) return nullptr;
  // Rejects a cycle. With B a subclass of A, making B the superclass of A finds A in B's chain and
  // throws. Making a class its own superclass throws too.
  if (newSuper && class_isSubclassOf(newSuper, cls)) {
    throw std::logic_error(std::string("class_setSuperclass: making ") + class_getName(newSuper) +
                           " the superclass of " + class_getName(cls) + " would form a cycle");
  }
  // Only the class's pointer changes; its metaclass follows through superOf.
  return cls->impl->superclass.exchange(newSuper, std::memory_order_acq_rel);
}

RTClass* object_getClass(const RTObject* obj) { return obj ? obj->isa : nullptr; }

// cls is not checked. The old class is answered so the caller can restore it.
RTClass* object_setClass(RTObject* obj, RTClass* cls) {
  if (obj == nullptr) return nullptr;
  RTClass* old = obj->isa;
  obj->isa = cls;
  return old;
}

bool class_isSubclassOf(RTClass* cls, RTClass* ancestor) {
  int depth = 0;
  // Uses the same bound as findWithInheritance. A class counts as a subclass of itself.
  for (RTClass* c = cls; c != nullptr && depth < 1000; c = superOf(c), ++depth) {
    if (c == ancestor) return true;
  }
  return false;
}

// ---- Methods --------------------------------------------------------------------------------

bool class_addMethod(RTClass* cls, SEL name, IMP imp, const char* types) {
  if (cls == nullptr || name == nullptr || imp == nullptr) return false;
  RTClass::Impl& impl = *cls->impl;
  // Lookup and insertion happen under one lock, so only one of two concurrent adds of a selector
  // succeeds. Only cls's own table is checked, so an inherited method is shadowed rather than
  // refused.
  std::lock_guard<std::mutex> guard(impl.writeLock);
  if (impl.methods.find(name) != nullptr) return false;
  auto m = std::make_unique<RTMethod>();
  m->name = name;
  // Relaxed is enough: the release store in place() publishes this value along with the method.
  m->imp.store(imp, std::memory_order_relaxed);
  m->types = types ? types : "";
  impl.methods.insert(m.get());
  impl.ownedMethods.push_back(std::move(m));
  return true;
}

IMP class_replaceMethod(RTClass* cls, SEL name, IMP imp, const char* types) {
  if (cls == nullptr || name == nullptr || imp == nullptr) return nullptr;
  {
    // The write lock is dropped before class_addMethod, which takes it again, because std::mutex
    // is not recursive.
    std::lock_guard<std::mutex> guard(cls->impl->writeLock);
    if (RTMethod* own = cls->impl->methods.find(name)) {
      // The locks are taken in this order: the class's writeLock, then the exchange lock.
      std::lock_guard<std::mutex> exchange(exchangeLock());
      return own->imp.exchange(imp, std::memory_order_acq_rel);
    }
  }
  class_addMethod(cls, name, imp, types);
  return nullptr;
}

std::vector<RTMethod*> class_copyMethodList(RTClass* cls) {
  if (cls == nullptr) return {};
  std::lock_guard<std::mutex> guard(cls->impl->writeLock);
  // The vector is copied while the lock is held, so the caller gets a stable snapshot.
  return cls->impl->methods.ordered();
}

RTMethod* class_getInstanceMethod(RTClass* cls, SEL name) {
  if (cls == nullptr || name == nullptr) return nullptr;
  return findWithInheritance(cls, name);
}

RTMethod* class_getClassMethod(RTClass* cls, SEL name) {
  if (cls == nullptr || name == nullptr) return nullptr;
  // Accepts either a class or its metaclass.
  RTClass* meta = cls->impl->isMeta ? cls : cls->impl->metaclass;
  return findWithInheritance(meta, name);
}

bool class_respondsToSelector(RTClass* cls, SEL name) { return class_getInstanceMethod(cls, name) != nullptr; }

IMP class_getMethodImplementation(RTClass* cls, SEL name) {
  RTMethod* m = class_getInstanceMethod(cls, name);
  return m ? m->imp.load(std::memory_order_acquire) : nullptr;
}

SEL method_getName(RTMethod* m) { return m ? m->name : nullptr; }
IMP method_getImplementation(RTMethod* m) { return m ? m->imp.load(std::memory_order_acquire) : nullptr; }
const char* method_getTypeEncoding(RTMethod* m) { return m ? m->types.c_str() : nullptr; }

IMP method_setImplementation(RTMethod* m, IMP imp) {
  if (m == nullptr || imp == nullptr) return nullptr;
  std::lock_guard<std::mutex> guard(exchangeLock());
  return m->imp.exchange(imp, std::memory_order_acq_rel);
}

void method_exchangeImplementations(RTMethod* m1, RTMethod* m2) {
  if (m1 == nullptr || m2 == nullptr || m1 == m2) return;
  std::lock_guard<std::mutex> guard(exchangeLock());
  IMP a = m1->imp.load(std::memory_order_relaxed);
  IMP b = m2->imp.load(std::memory_order_relaxed);
  m1->imp.store(b, std::memory_order_release);
  m2->imp.store(a, std::memory_order_release);
}

bool RTRespondsToSelector(const RTObject* obj, SEL sel) { return RTLookupImp(obj, sel) != nullptr; }

// ---- Instance variables ---------------------------------------------------------------------

bool class_addIvar(RTClass* cls, const char* name, std::ptrdiff_t offset, std::size_t size,
                   const char* types, const std::type_info& cppType) {
  // Metaclasses take no ivars, and a negative offset is refused.
  if (cls == nullptr || cls->impl->isMeta || name == nullptr || offset < 0) return false;
  // Searches the whole chain, so a name a superclass already uses is refused too.
  if (class_getInstanceVariable(cls, name) != nullptr) return false;
  auto ivar = std::make_unique<RTIvar>();
  ivar->name = name;
  ivar->types = types ? types : "";
  ivar->offset = offset;
  ivar->size = size;
  ivar->cppType = &cppType;
  std::lock_guard<std::mutex> guard(cls->impl->writeLock);
  cls->impl->ivars.push_back(std::move(ivar));
  return true;
}

RTIvar* class_getInstanceVariable(RTClass* cls, const char* name) {
  if (name == nullptr) return nullptr;
  int depth = 0;
  for (RTClass* c = cls; c != nullptr && depth < 1000; c = superOf(c), ++depth) {
    // Each class's lock is held only while its own list is scanned. The nearest class with the
    // name wins.
    std::lock_guard<std::mutex> guard(c->impl->writeLock);
    for (auto& ivar : c->impl->ivars) {
      if (ivar->name == name) return ivar.get();
    }
  }
  return nullptr;
}

std::vector<RTIvar*> class_copyIvarList(RTClass* cls) {
  std::vector<RTIvar*> out;
  if (cls == nullptr) return out;
  std::lock_guard<std::mutex> guard(cls->impl->writeLock);
  for (auto& ivar : cls->impl->ivars) out.push_back(ivar.get());
  return out;
}

RTIvar* object_getInstanceVariable(RTObject* obj, const char* name, void** outValue) {
  RTIvar* ivar = obj == nullptr ? nullptr : class_getInstanceVariable(obj->isa, name);
  // The address is obj's RTObject base plus the offset. No type is checked here.
  if (outValue != nullptr) *outValue = ivar ? reinterpret_cast<char*>(obj) + ivar->offset : nullptr;
  return ivar;
}

const char* ivar_getName(RTIvar* ivar) { return ivar ? ivar->name.c_str() : nullptr; }
const char* ivar_getTypeEncoding(RTIvar* ivar) { return ivar ? ivar->types.c_str() : nullptr; }
std::ptrdiff_t ivar_getOffset(RTIvar* ivar) { return ivar ? ivar->offset : 0; }
// A null ivar reports void.
const std::type_info& ivar_getCppType(RTIvar* ivar) { return ivar ? *ivar->cppType : typeid(void); }

void RTThrowIvarMismatch(RTIvar* ivar, const std::type_info& asked) {
  // Builds a message such as "instance variable count has type int, not long".
  throw std::logic_error(std::string("instance variable ") + ivar_getName(ivar) + " has type " +
                         RTTypeName(ivar_getCppType(ivar)) + ", not " + RTTypeName(asked));
}

// ---- The application object -----------------------------------------------------------------

namespace {
// Release on store and acquire on load, so an object set on one thread is fully visible to NSApp()
// on another.
std::atomic<RTObject*> gApplication{nullptr};
}

void RTSetApplication(RTObject* app) { gApplication.store(app, std::memory_order_release); }
RTObject* NSApp() { return gApplication.load(std::memory_order_acquire); }

// ---- Dispatch -------------------------------------------------------------------------------

IMP RTLookupImp(const RTObject* self, SEL sel) {
  // A null receiver, a receiver without isa, or a null selector finds nothing. For a class object,
  // isa is its metaclass, so this finds class methods.
  if (self == nullptr || self->isa == nullptr || sel == nullptr) return nullptr;
  RTMethod* m = findWithInheritance(self->isa, sel);
  return m ? m->imp.load(std::memory_order_acquire) : nullptr;
}

void RTThrowUnrecognizedSelector(const RTObject* self, SEL sel) {
  const bool classMessage = self && self->isa && self->isa->impl->isMeta;
  // Builds a message such as "-[Foo bar]: unrecognized selector sent to instance".
  throw std::logic_error(describeCall(self, sel) + ": unrecognized selector sent to " +
                         (classMessage ? "class" : "instance"));
}

void RTThrowSignatureMismatch(const RTObject* self, SEL sel, IMP imp, const std::type_info& asked) {
  // Reports both demangled function-pointer types, the one the caller asked for and the one the
  // IMP was interned with.
  throw std::logic_error(describeCall(self, sel) + ": called as " + RTTypeName(asked) +
                         " but implemented as " + RTTypeName(*imp->type));
}
