#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "runtime/Runtime.h"

namespace {
int one(RTObject*, SEL) { return 1; }
int two(RTObject*, SEL) { return 2; }
int inherited(RTObject*, SEL) { return 3; }
}  // namespace

// Host lookups arrive on any thread while the main thread patches classes at start-up: calls
// must always run one of the two exchanged implementations, find methods added meanwhile, and
// follow a superclass change, without a data race.
TEST(RuntimeConcurrency, CallsWhileAnotherThreadExchangesAddsAndReparents) {
  RTClass* baseA = objc_createClass(RTRootClass(), "ConcurrencyBaseA");
  RTClass* baseB = objc_createClass(RTRootClass(), "ConcurrencyBaseB");
  RTClass* cls = objc_createClass(baseA, "ConcurrencyTarget");
  ASSERT_TRUE(cls && baseA && baseB);
  SEL first = sel_registerName("first");
  SEL second = sel_registerName("second");
  SEL fromBase = sel_registerName("fromBase");
  ASSERT_TRUE(class_addMethod(cls, first, &one));
  ASSERT_TRUE(class_addMethod(cls, second, &two));
  ASSERT_TRUE(class_addMethod(baseA, fromBase, &inherited));
  ASSERT_TRUE(class_addMethod(baseB, fromBase, &inherited));
  RTObject obj(cls);

  constexpr int kCallers = 3;
  constexpr int kRounds = 20000;
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < kCallers; ++t) {
    callers.emplace_back([&] {
      for (int i = 0; i < kRounds || !stop.load(); ++i) {
        int a = msgSend<int()>(&obj, first);
        int b = msgSend<int()>(&obj, second);
        int c = msgSend<int()>(&obj, fromBase);
        if ((a != 1 && a != 2) || (b != 1 && b != 2) || c != 3) bad.fetch_add(1);
        if (i > 4 * kRounds) break;  // bound in case the patcher is slow to finish
      }
    });
  }

  RTMethod* m1 = class_getInstanceMethod(cls, first);
  RTMethod* m2 = class_getInstanceMethod(cls, second);
  for (int i = 0; i < 2000; ++i) {
    method_exchangeImplementations(m1, m2);
    // Grows the class's method table while callers probe it.
    if (i < 200) {
      EXPECT_TRUE(class_addMethod(cls, sel_registerName(("extra" + std::to_string(i)).c_str()), &one));
    }
    if (i % 100 == 0) class_setSuperclass(cls, (i / 100) % 2 ? baseB : baseA);
  }
  stop.store(true);
  for (auto& t : callers) t.join();

  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(msgSend<int()>(&obj, first), 1) << "an even number of exchanges restores the order";
  for (int i = 0; i < 200; ++i) {
    EXPECT_EQ(msgSend<int()>(&obj, sel_registerName(("extra" + std::to_string(i)).c_str())), 1);
  }
}
