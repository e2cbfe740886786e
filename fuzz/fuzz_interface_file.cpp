// Interface files come from bundles anyone can edit; a damaged one must fail or skip its
// piece, never crash. The owner offers an outlet, an action and a bindable key.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "appkit/NSNib.h"
#include "foundation/NSLog.h"

namespace {

class Owner : public NSObject {
 public:
  Owner() {
    static RTClass* const cls = [] {
      RTClass* c = NSRegisterObjectClass<Owner>("FuzzInterfaceOwner", NSObject::runtimeClass());
      class_addMethod(c, sel_registerName("clearCache:"), +[](RTObject*, SEL, RTObject*) {});
      return c;
    }();
    isa = cls;
  }
  const KVPropertyTable& keyValueProperties() const override {
    static const KVPropertyTable table(
        &NSObject::keyValueProperties(),
        {{"window", KVReadWrite<Owner>(KVKind::Object, [](const Owner& o) { return o.window; },
                                       [](Owner& o, const KVValue& v) { o.window = v.object<NSObject>(); })},
         {"pluginVersion", KVReadOnly<Owner>(KVKind::String, [](const Owner&) { return std::string("1.0 (1)"); })}});
    return table;
  }
  NSObjectRef window;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  setLogSink([](const std::string&) {});
  auto owner = std::make_shared<Owner>();
  std::vector<NSObjectRef> top;
  NSNibLoadData(std::string_view(reinterpret_cast<const char*>(data), size), "fuzz", nullptr, owner.get(), &top);
  return 0;
}
