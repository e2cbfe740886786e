/*
 * Unit tests for the runtime check its selector interning, class table, metaclasses, message
 * dispatch, method tables, ivar descriptions and application pointer, one behaviour per test.
 * Helpers in the anonymous namespace create uniquely named classes and supply free functions as
 * implementations with the (RTObject*, SEL, ...) shape that msgSend calls. Most tests follow the
 * same order: create classes, register selectors, add methods or ivars, build an RTObject of the
 * class, then dispatch or query the tables. Signature checks rely on the C++ function type given
 * to msgSend matching the type the implementation was added with.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "runtime/Runtime.h"

namespace {

// Each test makes classes of its own, as the class table is process-wide.
std::string uniqueName(const char* stem) {
  // The atomic counter gives each call its own suffix even across threads: the first call with
  // stem "Base" yields "Base_0" and the next "Base_1", because fetch_add returns the value before
  // the increment.
  static std::atomic<int> counter{0};
  return std::string(stem) + "_" + std::to_string(counter.fetch_add(1));
}

// A null super falls back to the root class. EXPECT_NE only records a failure, so a caller can
// still receive nullptr and fail at a later assertion.
RTClass* makeClass(const char* stem, RTClass* super = nullptr) {
  RTClass* cls = objc_createClass(super ? super : RTRootClass(), uniqueName(stem).c_str());
  EXPECT_NE(cls, nullptr);
  return cls;
}

// Each implementation returns a distinct value, so a test can tell which implementation a dispatch
// actually ran.
std::string answerA(RTObject*, SEL) { return "A"; }
std::string answerB(RTObject*, SEL) { return "B"; }
std::string answerC(RTObject*, SEL) { return "C"; }
int answerInt(RTObject*, SEL) { return 7; }
// The counter bump is the only side effect, which lets a test show whether a refused call ran the
// implementation.
std::string echo(RTObject*, SEL, const std::string& text, std::uint64_t* counter) {
  ++*counter;
  return text + "!";
}

// Dispatches with a std::string() signature. A method whose implementation returns another type is
// refused with std::logic_error instead of being called.
std::string describe(RTObject* obj, SEL sel) { return msgSend<std::string()>(obj, sel); }

// Returns the text of a std::logic_error, or a sentinel when nothing was thrown, so the later find
// checks fail and print it. Exceptions of other types propagate out of the test.
template <class F>
std::string thrownMessage(F&& f) {
  try {
    f();
  } catch (const std::logic_error& e) {
    return e.what();
  }
  return "<no exception>";
}

}  // namespace

// A name copied into a different buffer gives the same SEL pointer, so selectors compare by
// identity. A longer name that shares a prefix is a different selector.
TEST(Selectors, AreInternedPerName) {
  SEL a = sel_registerName("imageForMailAddress:");
  EXPECT_EQ(a, sel_registerName(std::string("imageForMailAddress:").c_str()));
  EXPECT_EQ(a, RT_SEL("imageForMailAddress:"));
  EXPECT_NE(a, sel_registerName("imageForMailAddress:fetchState:"));
  EXPECT_STREQ(sel_getName(a), "imageForMailAddress:");
}

// The "MF"-prefixed lookup confirms that names must match exactly. After disposal the name no
// longer resolves, but the class object keeps answering queries.
TEST(ClassTable, FindsRegisteredClassesByExactName) {
  const std::string name = uniqueName("Registered");
  RTClass* cls = objc_createClass(RTRootClass(), name.c_str());
  ASSERT_NE(cls, nullptr);
  EXPECT_EQ(objc_getClass(name.c_str()), cls);
  EXPECT_EQ(NSClassFromString(name), cls);
  EXPECT_STREQ(class_getName(cls), name.c_str());
  EXPECT_EQ(objc_createClass(RTRootClass(), name.c_str()), nullptr) << "a name is taken once";
  EXPECT_EQ(NSClassFromString("MF" + name), nullptr);
  EXPECT_EQ(objc_getClass("NSObject"), RTRootClass());

  objc_disposeClassPair(cls);
  EXPECT_EQ(NSClassFromString(name), nullptr);
  EXPECT_STREQ(class_getName(cls), name.c_str()) << "a disposed class stays usable by holders";
}

// object_getClass on a class yields its metaclass, which has the same name. Reparenting returns
// the old superclass and also moves the metaclass under the new superclass's metaclass.
TEST(ClassTable, ClassObjectsHaveAMetaclassThatFollowsTheSuperclass) {
  RTClass* base = makeClass("Base");
  RTClass* other = makeClass("Other");
  RTClass* sub = makeClass("Sub", base);
  RTClass* meta = object_getClass(sub);
  ASSERT_NE(meta, nullptr);
  EXPECT_TRUE(class_isMetaClass(meta));
  EXPECT_FALSE(class_isMetaClass(sub));
  EXPECT_STREQ(class_getName(meta), class_getName(sub));
  EXPECT_EQ(class_getSuperclass(sub), base);
  EXPECT_EQ(class_getSuperclass(meta), object_getClass(base));

  EXPECT_EQ(class_setSuperclass(sub, other), base);
  EXPECT_EQ(class_getSuperclass(sub), other);
  EXPECT_EQ(class_getSuperclass(meta), object_getClass(other));
  EXPECT_TRUE(class_isSubclassOf(sub, other));
  EXPECT_FALSE(class_isSubclassOf(sub, base));
  // Making other a subclass of sub, while sub already descends from other, would close a loop, so
  // the call throws.
  EXPECT_THROW(class_setSuperclass(other, sub), std::logic_error) << "a cycle is refused";
}

// Class methods are added to the metaclass. RTRespondsToSelector on an object checks only the
// instance side, and on a class checks only the metaclass side.
TEST(Dispatch, RunsInstanceAndClassMethodsWithInheritance) {
  RTClass* base = makeClass("Base");
  RTClass* sub = makeClass("Sub", base);
  SEL name = sel_registerName("name");
  SEL kind = sel_registerName("kind");
  ASSERT_TRUE(class_addMethod(base, name, &answerA));
  ASSERT_TRUE(class_addMethod(object_getClass(base), kind, &answerC));
  ASSERT_TRUE(class_addMethod(sub, name, &answerB)) << "an inherited method is overridden";

  RTObject baseObj(base), subObj(sub);
  EXPECT_EQ(describe(&baseObj, name), "A");
  EXPECT_EQ(describe(&subObj, name), "B");
  EXPECT_EQ(msgSendClass<std::string()>(sub, kind), "C") << "class methods are inherited";
  EXPECT_TRUE(RTRespondsToSelector(&subObj, name));
  EXPECT_FALSE(RTRespondsToSelector(&subObj, kind)) << "instances do not answer class methods";
  EXPECT_TRUE(RTRespondsToSelector(sub, kind));
  EXPECT_FALSE(RTRespondsToSelector(sub, name)) << "classes do not answer instance methods";
}

// The counter starts at 41 and reaches 42 through the pointer argument. "hi" comes back as "hi!".
TEST(Dispatch, PassesArgumentsThroughByReferenceAndPointer) {
  RTClass* cls = makeClass("Echo");
  SEL sel = sel_registerName("echo:counter:");
  ASSERT_TRUE(class_addMethod(cls, sel, &echo));
  RTObject obj(cls);
  std::uint64_t counter = 41;
  // A literal converts to the declared argument type.
  EXPECT_EQ((msgSend<std::string(const std::string&, std::uint64_t*)>(&obj, sel, "hi", &counter)), "hi!");
  EXPECT_EQ(counter, 42u);
}

// The unknown-selector message must name the selector. The wrong-signature message must include
// the -[... name] form, the requested function-pointer type and the registered return type.
TEST(Dispatch, RefusesUnknownSelectorsAndWrongSignatures) {
  RTClass* cls = makeClass("Strict");
  SEL name = sel_registerName("name");
  ASSERT_TRUE(class_addMethod(cls, name, &answerA));
  RTObject obj(cls);

  std::string unknown = thrownMessage([&] { msgSend<void()>(&obj, sel_registerName("noSuchThing")); });
  EXPECT_NE(unknown.find("noSuchThing"), std::string::npos) << unknown;
  EXPECT_NE(unknown.find("unrecognized selector"), std::string::npos) << unknown;

  std::string wrong = thrownMessage([&] { msgSend<int()>(&obj, name); });
  EXPECT_NE(wrong.find("-["), std::string::npos) << wrong;
  EXPECT_NE(wrong.find(" name]"), std::string::npos) << wrong;
  EXPECT_NE(wrong.find("int (*)(RTObject*, RTSelector const*)"), std::string::npos) << wrong;
  // This spelling is the demangled name libstdc++ gives std::string, so the check depends on that
  // library.
  EXPECT_NE(wrong.find("std::__cxx11::basic_string"), std::string::npos) << wrong;

  // Same return type, different arguments: still refused.
  EXPECT_THROW((msgSend<std::string(int)>(&obj, name, 3)), std::logic_error);
  // By value instead of by reference is a different signature too.
  SEL echoSel = sel_registerName("echo:counter:");
  // Methods are kept per class, so adding the selector already used by the Echo test succeeds
  // here.
  ASSERT_TRUE(class_addMethod(cls, echoSel, &echo));
  std::uint64_t n = 0;
  EXPECT_THROW((msgSend<std::string(std::string, std::uint64_t*)>(&obj, echoSel, "x", &n)), std::logic_error);
  EXPECT_EQ(n, 0u) << "a refused call never runs the implementation";
}

// A message to nullptr does not throw; it returns a value-initialised result: an empty string, 0
// or nullptr.
TEST(Dispatch, MessagesToNilAnswerZero) {
  EXPECT_EQ(msgSend<std::string()>(nullptr, sel_registerName("name")), "");
  EXPECT_EQ(msgSend<int()>(nullptr, sel_registerName("count")), 0);
  EXPECT_EQ(msgSend<RTObject*()>(nullptr, sel_registerName("tableView")), nullptr);
}

// class_addMethod returns false when the class itself already has the selector, and the existing
// implementation stays. It succeeds on a subclass when only the superclass defines the selector.
TEST(Methods, AddingNeverReplacesTheClassOwnMethod) {
  RTClass* base = makeClass("Base");
  RTClass* cls = makeClass("Target", base);
  SEL name = sel_registerName("name");
  ASSERT_TRUE(class_addMethod(base, name, &answerA));
  ASSERT_TRUE(class_addMethod(cls, name, &answerB));
  EXPECT_FALSE(class_addMethod(cls, name, &answerC));
  RTObject obj(cls), baseObj(base);
  EXPECT_EQ(describe(&obj, name), "B");
  EXPECT_EQ(describe(&baseObj, name), "A") << "overriding leaves the superclass alone";
}

// The list holds only methods added to that class, in insertion order, leaving out inherited and
// metaclass entries. An explicit encoding is stored as given; otherwise it is derived from the
// signature.
TEST(Methods, ListOnlyOwnMethodsInOrderWithTheirEncodings) {
  RTClass* base = makeClass("Base");
  RTClass* cls = makeClass("Listed", base);
  ASSERT_TRUE(class_addMethod(base, sel_registerName("inherited"), &answerA));
  ASSERT_TRUE(class_addMethod(cls, sel_registerName("second"), &answerB, "@16@0:8"));
  ASSERT_TRUE(class_addMethod(cls, sel_registerName("echo:counter:"), &echo));
  ASSERT_TRUE(class_addMethod(object_getClass(cls), sel_registerName("classSide"), &answerInt));

  auto methods = class_copyMethodList(cls);
  ASSERT_EQ(methods.size(), 2u);
  EXPECT_STREQ(sel_getName(method_getName(methods[0])), "second");
  EXPECT_STREQ(method_getTypeEncoding(methods[0]), "@16@0:8");
  EXPECT_STREQ(sel_getName(method_getName(methods[1])), "echo:counter:");
  EXPECT_STREQ(method_getTypeEncoding(methods[1]), "@@:@^") << "derived from the C++ signature";
  EXPECT_EQ(method_getImplementation(methods[1]), imp_make(&echo));

  auto classSide = class_copyMethodList(object_getClass(cls));
  ASSERT_EQ(classSide.size(), 1u);
  EXPECT_STREQ(sel_getName(method_getName(classSide[0])), "classSide");
  EXPECT_STREQ(method_getTypeEncoding(classSide[0]), "i@:");
}

// Looking up through the subclass returns the very RTMethod pointer stored on the base, not a
// copy.
TEST(Methods, LookupsFollowInheritanceOnBothSides) {
  RTClass* base = makeClass("Base");
  RTClass* sub = makeClass("Sub", base);
  SEL inst = sel_registerName("instanceThing");
  SEL cls = sel_registerName("classThing");
  ASSERT_TRUE(class_addMethod(base, inst, &answerA));
  ASSERT_TRUE(class_addMethod(object_getClass(base), cls, &answerB));
  EXPECT_NE(class_getInstanceMethod(sub, inst), nullptr);
  EXPECT_EQ(class_getInstanceMethod(sub, cls), nullptr);
  EXPECT_NE(class_getClassMethod(sub, cls), nullptr);
  EXPECT_EQ(class_getClassMethod(sub, inst), nullptr);
  EXPECT_EQ(class_getInstanceMethod(sub, inst), class_getInstanceMethod(base, inst));
}

// Passing nullptr to the exchange leaves both methods unchanged. After first is swapped with
// number, first holds the int implementation, so the string call throws and the int call returns
// 7.
TEST(Methods, ExchangeSwapsImplementationsAndKeepsChecking) {
  RTClass* cls = makeClass("Swapped");
  SEL first = sel_registerName("first");
  SEL second = sel_registerName("second");
  SEL number = sel_registerName("number");
  ASSERT_TRUE(class_addMethod(cls, first, &answerA));
  ASSERT_TRUE(class_addMethod(cls, second, &answerB));
  ASSERT_TRUE(class_addMethod(cls, number, &answerInt));
  RTObject obj(cls);

  method_exchangeImplementations(class_getInstanceMethod(cls, first), class_getInstanceMethod(cls, second));
  EXPECT_EQ(describe(&obj, first), "B");
  EXPECT_EQ(describe(&obj, second), "A");
  method_exchangeImplementations(class_getInstanceMethod(cls, first), nullptr);
  EXPECT_EQ(describe(&obj, first), "B") << "a missing method changes nothing";

  // After exchanging methods of different signatures, the callers' old signatures no longer
  // match and the calls are refused instead of running the wrong function.
  method_exchangeImplementations(class_getInstanceMethod(cls, first), class_getInstanceMethod(cls, number));
  EXPECT_THROW(describe(&obj, first), std::logic_error);
  EXPECT_EQ(msgSend<int()>(&obj, first), 7);
}

// class_replaceMethod adds the method and returns nullptr when it is absent, otherwise it returns
// the previous implementation. method_setImplementation also returns the old implementation.
TEST(Methods, ReplaceAndSetImplementation) {
  RTClass* cls = makeClass("Replaced");
  SEL name = sel_registerName("name");
  EXPECT_EQ(class_replaceMethod(cls, name, imp_make(&answerA), "@@:"), nullptr);
  EXPECT_EQ(class_replaceMethod(cls, name, imp_make(&answerB), "@@:"), imp_make(&answerA));
  RTObject obj(cls);
  EXPECT_EQ(describe(&obj, name), "B");
  EXPECT_EQ(method_setImplementation(class_getInstanceMethod(cls, name), imp_make(&answerC)), imp_make(&answerB));
  EXPECT_EQ(describe(&obj, name), "C");
}

// Odd indices get answerA and even ones answerB, so "m3" must answer "A" and "m4" must answer "B".
TEST(Methods, ManyMethodsStayFindable) {
  // Enough methods to grow the table several times.
  RTClass* cls = makeClass("Large");
  RTObject obj(cls);
  for (int i = 0; i < 300; ++i) {
    ASSERT_TRUE(class_addMethod(cls, sel_registerName(("m" + std::to_string(i)).c_str()),
                                i % 2 ? &answerA : &answerB));
  }
  for (int i = 0; i < 300; ++i) {
    ASSERT_EQ(describe(&obj, sel_registerName(("m" + std::to_string(i)).c_str())), i % 2 ? "A" : "B") << i;
  }
  EXPECT_EQ(class_copyMethodList(cls).size(), 300u);
}

namespace {
// A host-side subclass whose members act as ivar storage. Offsets are measured on a probe instance
// with RTIvarOffset.
struct HostThing : RTObject {
  using RTObject::RTObject;
  std::string label = "host";
  std::shared_ptr<int> shared = std::make_shared<int>(5);
};
}  // namespace

// An ivar added on the base is found through the subclass, yet class_copyIvarList(sub) counts only
// the subclass's own one. object_setIvar writes through to the real member, and reading with a
// mismatched type throws.
TEST(Ivars, DescribeMembersAndCheckTheirType) {
  RTClass* base = makeClass("IvarBase");
  RTClass* sub = makeClass("IvarSub", base);
  HostThing probe(sub);
  ASSERT_TRUE(class_addIvar<std::string>(base, "_label", RTIvarOffset(probe, &HostThing::label)));
  ASSERT_TRUE(class_addIvar<std::shared_ptr<int>>(sub, "_shared", RTIvarOffset(probe, &HostThing::shared), "@"));
  EXPECT_FALSE(class_addIvar<int>(sub, "_label", 0)) << "an inherited name is taken";

  RTIvar* label = class_getInstanceVariable(sub, "_label");
  ASSERT_NE(label, nullptr);
  EXPECT_STREQ(ivar_getName(label), "_label");
  EXPECT_STREQ(ivar_getTypeEncoding(label), "@");
  EXPECT_EQ(ivar_getOffset(label), RTIvarOffset(probe, &HostThing::label));
  EXPECT_EQ(class_getInstanceVariable(sub, "_missing"), nullptr);
  EXPECT_EQ(class_copyIvarList(sub).size(), 1u);

  HostThing thing(sub);
  EXPECT_EQ(object_getIvar<std::string>(&thing, label), "host");
  object_setIvar<std::string>(&thing, label, "changed");
  EXPECT_EQ(thing.label, "changed");
  EXPECT_EQ(*object_getIvar<std::shared_ptr<int>>(&thing, class_getInstanceVariable(sub, "_shared")), 5);
  EXPECT_THROW(object_getIvar<int>(&thing, label), std::logic_error);
}

// The previous application pointer is restored at the end, so later tests see the same global
// state.
TEST(Application, IsSetByTheHost) {
  RTObject app(makeClass("App"));
  RTObject* before = NSApp();
  RTSetApplication(&app);
  EXPECT_EQ(NSApp(), &app);
  RTSetApplication(before);
}
