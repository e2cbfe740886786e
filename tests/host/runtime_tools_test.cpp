/*
 * Tests the helpers the plug-in uses on the host's runtime. MRVClassFromString finds classes,
 * falling back to MF- and MC-prefixed names and remembering hits. mrvAddAsCategoryToClass copies
 * methods; mrvSwizzleMethod exchanges implementations; MRVBundle answers the host's questions. All
 * tests share one process and one class table, so class names get numbered suffixes from
 * uniqueName. Each implementation answers a fixed string or number, so a result shows which one
 * ran.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "TestEnvironment.h"
#include "host/MRVBundle.h"
#include "host/MRVClassFromString.h"
#include "host/MRVHostInterface.h"
#include "host/NSObject+MRVObject.h"
#include "runtime/Runtime.h"

namespace {

// For example, the first call with "AddressManager" gives "AddressManager0", and the next call
// with any stem gets suffix 1.
std::string uniqueName(const char* stem) {
  static std::atomic<int> counter{0};
  return std::string(stem) + std::to_string(counter.fetch_add(1));
}

std::string answerReceiver(RTObject*, SEL) { return "receiver"; }
std::string answerTarget(RTObject*, SEL) { return "target"; }
std::string answerTargetBase(RTObject*, SEL) { return "target base"; }
int answerClassSide(RTObject*, SEL) { return 11; }
int answerOtherClassSide(RTObject*, SEL) { return 22; }

// Sends a string-returning message with no arguments, looked up by selector name.
std::string call(RTObject* obj, const char* sel) { return msgSend<std::string()>(obj, sel_registerName(sel)); }

}  // namespace

TEST(MRVClassFromString, FallsBackToPrefixedNamesAndRemembersThemUnderTheAskedName) {
  LogCapture log;
  const std::string mf = uniqueName("AddressManager");
  const std::string mc = uniqueName("Message");
  const std::string both = uniqueName("Store");
  RTClass* mfClass = objc_createClass(RTRootClass(), ("MF" + mf).c_str());
  RTClass* mcClass = objc_createClass(RTRootClass(), ("MC" + mc).c_str());
  RTClass* exact = objc_createClass(RTRootClass(), both.c_str());
  RTClass* prefixed = objc_createClass(RTRootClass(), ("MF" + both).c_str());
  ASSERT_TRUE(mfClass && mcClass && exact && prefixed);

  EXPECT_EQ(MRVClassFromString(mf), mfClass);
  EXPECT_EQ(MRVClassFromString(mc), mcClass);
  // Both the plain name and its MF-prefixed form exist, and the plain one wins.
  EXPECT_EQ(MRVClassFromString(both), exact) << "the exact name comes before the prefixes";
  // A name that already carries the prefix is found directly.
  EXPECT_EQ(MRVClassFromString("MF" + mf), mfClass);

  // The next call answers from the remembered classes, not from the runtime.
  objc_disposeClassPair(mfClass);
  // With the class disposed, the runtime no longer knows it, so the next hit can only come from
  // what MRVClassFromString remembered under the asked name.
  ASSERT_EQ(NSClassFromString("MF" + mf), nullptr);
  EXPECT_EQ(MRVClassFromString(mf), mfClass);
  // Hits, cached or not, log nothing.
  EXPECT_TRUE(log.lines().empty());
}

TEST(MRVClassFromString, LogsAMissingClassEveryTimeAndFindsItOnceItExists) {
  LogCapture log;
  const std::string name = uniqueName("Missing");
  const std::string warning = "WARNING: Could not find a class for " + name;
  // Each miss logs its own warning, so two misses give two identical lines.
  EXPECT_EQ(MRVClassFromString(name), nullptr);
  EXPECT_EQ(MRVClassFromString(name), nullptr);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{warning, warning}));

  RTClass* late = objc_createClass(RTRootClass(), ("MC" + name).c_str());
  // The MC-prefixed class added after the misses is found, so misses are not cached; this hit logs
  // no third line.
  EXPECT_EQ(MRVClassFromString(name), late) << "a miss is not remembered";
  EXPECT_EQ(log.lines().size(), 2u);
}

TEST(MethodCopying, AddsOwnMethodsOfBothSidesButKeepsTheTargetsOwn) {
  RTClass* holder = objc_createClass(RTRootClass(), uniqueName("Holder").c_str());
  RTClass* holderBase = objc_createClass(RTRootClass(), uniqueName("HolderBase").c_str());
  class_setSuperclass(holder, holderBase);
  RTClass* targetBase = objc_createClass(RTRootClass(), uniqueName("TargetBase").c_str());
  RTClass* target = objc_createClass(targetBase, uniqueName("Target").c_str());
  ASSERT_TRUE(holder && holderBase && targetBase && target);

  class_addMethod(holder, sel_registerName("shared"), &answerReceiver);
  // The explicit encoding is checked after copying, which shows the copied method keeps the
  // holder's encoding.
  class_addMethod(holder, sel_registerName("inherited"), &answerReceiver, "@16@0:8");
  class_addMethod(holder, sel_registerName("fresh"), &answerReceiver);
  class_addMethod(object_getClass(holder), sel_registerName("classSide"), &answerClassSide);
  // This method belongs to holder's superclass, so it must not be copied.
  class_addMethod(holderBase, sel_registerName("fromHolderBase"), &answerReceiver);
  class_addMethod(target, sel_registerName("shared"), &answerTarget);
  class_addMethod(targetBase, sel_registerName("inherited"), &answerTargetBase);

  mrvAddAsCategoryToClass(holder, target);

  RTObject obj(target), baseObj(targetBase);
  EXPECT_EQ(call(&obj, "shared"), "target") << "the target's own method stays";
  EXPECT_EQ(call(&obj, "inherited"), "receiver") << "an inherited method is overridden";
  // baseObj is a TargetBase instance, which still answers its own implementation.
  EXPECT_EQ(call(&baseObj, "inherited"), "target base") << "only for the target";
  EXPECT_EQ(call(&obj, "fresh"), "receiver");
  // The class-side method was copied onto target's metaclass.
  EXPECT_EQ(msgSendClass<int()>(target, sel_registerName("classSide")), 11);
  EXPECT_FALSE(RTRespondsToSelector(&obj, sel_registerName("fromHolderBase"))) << "only the receiver's own methods";
  EXPECT_STREQ(method_getTypeEncoding(class_getInstanceMethod(target, sel_registerName("inherited"))), "@16@0:8");

  // A null target must be tolerated.
  mrvAddAsCategoryToClass(holder, nullptr);  // a missing target adds nothing
}

TEST(MethodExchange, SwapsPresentMethodsAndIgnoresAMissingOne) {
  RTClass* base = objc_createClass(RTRootClass(), uniqueName("SwizzleBase").c_str());
  RTClass* cls = objc_createClass(base, uniqueName("Swizzle").c_str());
  ASSERT_TRUE(base && cls);
  class_addMethod(cls, sel_registerName("hostLookup"), &answerTarget);
  class_addMethod(base, sel_registerName("pluginLookup"), &answerReceiver);
  class_addMethod(object_getClass(cls), sel_registerName("hostShared"), &answerClassSide);
  class_addMethod(object_getClass(cls), sel_registerName("pluginShared"), &answerOtherClassSide);
  RTObject obj(cls);

  // When either selector is missing, nothing changes, in either argument order.
  mrvSwizzleMethod(cls, sel_registerName("hostLookup"), sel_registerName("noSuchMethod"), false);
  mrvSwizzleMethod(cls, sel_registerName("noSuchMethod"), sel_registerName("hostLookup"), false);
  // With false only instance methods are searched, and these are class methods, so nothing is
  // found.
  mrvSwizzleMethod(cls, sel_registerName("hostShared"), sel_registerName("pluginShared"), false);
  EXPECT_EQ(call(&obj, "hostLookup"), "target");
  EXPECT_EQ(msgSendClass<int()>(cls, sel_registerName("hostShared")), 11) << "instance side asked: nothing found";

  // With true the class-side methods are found and swapped: hostShared now answers 22 and
  // pluginShared 11.
  mrvSwizzleMethod(cls, sel_registerName("hostShared"), sel_registerName("pluginShared"), true);
  EXPECT_EQ(msgSendClass<int()>(cls, sel_registerName("hostShared")), 22);
  EXPECT_EQ(msgSendClass<int()>(cls, sel_registerName("pluginShared")), 11);

  // pluginLookup exists only on the superclass, yet it is found through inheritance and exchanged
  // for cls.
  mrvSwizzleMethod(cls, sel_registerName("hostLookup"), sel_registerName("pluginLookup"), false);
  EXPECT_EQ(call(&obj, "hostLookup"), "receiver");
  EXPECT_EQ(call(&obj, "pluginLookup"), "target") << "the inherited method is found and exchanged";

  // A null class must be tolerated.
  mrvSwizzleMethod(nullptr, sel_registerName("hostLookup"), sel_registerName("pluginLookup"), false);
}

TEST(MRVBundle, AnswersTheHostsQuestions) {
  MRVPluginLoad();
  RTClass* bundle = NSClassFromString("MRVBundle");
  ASSERT_NE(bundle, nullptr);
  EXPECT_EQ(bundle, MRVBundleClass());
  // Each answer is read from MRVBundle's class side after MRVPluginLoad has registered the
  // classes.
  EXPECT_TRUE(msgSendClass<MRVHost::HasPreferencesPanel>(bundle, MRVHost::selHasPreferencesPanel()));
  EXPECT_EQ(msgSendClass<MRVHost::PreferencesOwnerClassName>(bundle, MRVHost::selPreferencesOwnerClassName()),
            "MRVPreferenceModule");
  EXPECT_EQ(msgSendClass<MRVHost::PreferencesPanelName>(bundle, MRVHost::selPreferencesPanelName()), "Mirovia");
  EXPECT_NE(NSClassFromString("MRVAddressManager"), nullptr);
  EXPECT_NE(NSClassFromString("MRVMailApp"), nullptr);
  EXPECT_TRUE(RTRespondsToSelector(bundle, MRVHost::selInitialize()));
}
