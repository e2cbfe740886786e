#include "host/MRVMailApp.h"

RTClass* MRVMailAppClass() {
  static RTClass* const cls = [] {
    RTClass* c = objc_createClass(RTRootClass(), kMRVMailAppClass);
    return c ? c : objc_getClass(kMRVMailAppClass);
  }();
  return cls;
}
