/*
 * Ties a method holder's methods into a host class and exchanges pairs of implementations, using
 * runtime calls on each class and its metaclass.
 */
#include "host/NSObject+MRVObject.h"

namespace {

void copyOwnMethods(RTClass* from, RTClass* to) {
  for (RTMethod* m : class_copyMethodList(from)) {
    class_addMethod(to, method_getName(m), method_getImplementation(m), method_getTypeEncoding(m));
  }
}

}  // namespace

void mrvAddAsCategoryToClass(RTClass* receiver, RTClass* target) {
  if (receiver == nullptr || target == nullptr) return;
  // The metaclasses go first, so the class methods are copied before the instance methods.
  copyOwnMethods(object_getClass(receiver), object_getClass(target));
  copyOwnMethods(receiver, target);
}

void mrvSwizzleMethod(RTClass* receiver, SEL first, SEL second, bool isClassMethod) {
  if (receiver == nullptr) return;
  RTMethod* a = isClassMethod ? class_getClassMethod(receiver, first) : class_getInstanceMethod(receiver, first);
  RTMethod* b = isClassMethod ? class_getClassMethod(receiver, second) : class_getInstanceMethod(receiver, second);
  // The exchange happens only when both methods resolve.
  if (a == nullptr || b == nullptr) return;
  method_exchangeImplementations(a, b);
}
