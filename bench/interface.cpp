// The plug-in's pane interface file: loading and translating it (German), and one bound setting
// changed with the pane loaded (the settings controller, the check box's binding and its cell).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include "appkit/NSControl.h"
#include "foundation/NSBundle.h"
#include "foundation/NSFileManager.h"
#include "foundation/NSLog.h"
#include "foundation/NSUserDefaults.h"
#include "foundation/RunLoop.h"
#include "host/MRVBundle.h"
#include "host/NSObject+MRVObject.h"
#include "prefs/NSBundle+VLMRVLocalization.h"
#include "util/MRVPluginBundle.h"

namespace {

class Owner : public NSObject {
 public:
  Owner() {
    // Built once; every later Owner reuses the same class.
    static RTClass* const cls = [] {
      RTClass* c = NSRegisterObjectClass<Owner>("BenchPaneOwner", NSObject::runtimeClass());
      auto action = +[](RTObject*, SEL, RTObject*) {};
      class_addMethod(c, sel_registerName("clearCache:"), action);
      class_addMethod(c, sel_registerName("gotoWebsite:"), action);
      return c;
    }();
    isa = cls;
  }
  const KVPropertyTable& keyValueProperties() const override {
    // Chained to NSObject's table, so inherited keys still resolve.
    static const KVPropertyTable table(
        &NSObject::keyValueProperties(),
        {{"pluginVersion", KVReadOnly<Owner>(KVKind::String, [](const Owner&) { return std::string("2.1 (312)"); })}});
    return table;
  }
};

struct Setup {
  // Member initialisers run before the constructor body, so the directory exists before HOME
  // points at it.
  std::string home = NSFileManager::defaultManager().createPrivateTemporaryDirectory("mrv-bench");
  std::shared_ptr<Owner> owner = std::make_shared<Owner>();
  Setup() {
    setenv("HOME", home.c_str(), 1);
    unsetenv("LANGUAGE");
    unsetenv("LC_ALL");
    unsetenv("LC_MESSAGES");
    // LANGUAGE, LC_ALL and LC_MESSAGES take precedence over LANG for messages, so they are cleared
    // to make German win.
    setenv("LANG", "de_DE.UTF-8", 1);
    // Re-read so settings come from the private HOME.
    NSUserDefaults::standardUserDefaults().reload();
    NSRunLoop::setMainThreadToCurrent();
    MRVPluginLoad();
    mrvSwizzleMethod(NSBundle::runtimeClass(), NSBundle::selLoadNibNamed(), MRVSelMiroviaLoadNibNamed(), false);
  }
  std::vector<NSObjectRef> loadPane() {
    std::vector<NSObjectRef> top;
    // Aborts rather than letting a benchmark time a load that failed.
    if (!MRVPluginBundle() || !MRVPluginBundle()->loadNibNamed("MiroviaPreferenceView", owner.get(), &top)) {
      NSLog("the pane interface file did not load");
      std::abort();
    }
    return top;
  }
};

Setup& setup() {
  // Created on first call and never freed, so both benchmarks share one environment.
  static Setup* s = new Setup;
  return *s;
}

void BM_LoadAndLocalisePane(benchmark::State& state) {
  auto& s = setup();
  for (auto _ : state) {
    auto top = s.loadPane();
    benchmark::DoNotOptimize(top);
  }
}
BENCHMARK(BM_LoadAndLocalisePane)->Unit(benchmark::kMillisecond);

void BM_BoundSettingChange(benchmark::State& state) {
  auto& s = setup();
  auto top = s.loadPane();
  // Assumes the second top-level object is the pane's view; at() throws if there are fewer than
  // two.
  auto* badge = dynamic_cast<NSButton*>(std::dynamic_pointer_cast<NSView>(top.at(1))->viewWithIdentifier("showBadge"));
  auto& defaults = NSUserDefaults::standardUserDefaults();
  bool on = false;
  for (auto _ : state) {
    // Flipping each turn makes every setBool a real change; after 10000 turns, on ends false.
    on = !on;
    defaults.setBool(on, "MRVShowBadge");
  }
  if (badge->state() != (on ? NSOnState : NSOffState)) std::abort();  // the check box followed
}
BENCHMARK(BM_BoundSettingChange)->Iterations(10000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
