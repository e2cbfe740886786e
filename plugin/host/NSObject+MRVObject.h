#pragma once
// Tying plug-in classes into host classes: copying a method holder's methods onto a host class
// and exchanging two implementations, so the host's selector runs the plug-in's code and the
// plug-in's selector still reaches the host's own implementation.
#include "runtime/Runtime.h"

// Adds the class methods, then the instance methods, that `receiver` itself defines to
// `target` (same selector, implementation and type encoding). A method `target` itself
// already defines stays; an inherited one is overridden for `target`. No target: nothing.
void mrvAddAsCategoryToClass(RTClass* receiver, RTClass* target);

// Exchanges the implementations of `first` and `second` found on `receiver` (class methods
// when `isClassMethod`, else instance methods; inherited ones count). When either is missing
// nothing changes.
void mrvSwizzleMethod(RTClass* receiver, SEL first, SEL second, bool isClassMethod);
