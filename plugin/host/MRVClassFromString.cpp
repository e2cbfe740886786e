#include "host/MRVClassFromString.h"

#include <mutex>
#include <unordered_map>

#include "foundation/NSLog.h"

namespace {

struct ClassCache {
  std::recursive_mutex lock;
  std::unordered_map<std::string, RTClass*> classes;
};

// Created on the first call and kept for the process.
ClassCache& classCache() {
  static auto* cache = new ClassCache();
  return *cache;
}

}  // namespace

RTClass* MRVClassFromString(const std::string& name) {
  ClassCache& cache = classCache();
  {
    std::lock_guard<std::recursive_mutex> guard(cache.lock);
    auto it = cache.classes.find(name);
    if (it != cache.classes.end()) return it->second;
  }

  RTClass* cls = NSClassFromString(name);
  if (cls == nullptr) cls = NSClassFromString("MF" + name);
  if (cls == nullptr) cls = NSClassFromString("MC" + name);
  if (cls == nullptr) {
    NSLog("WARNING: Could not find a class for %s", name.c_str());
    return nullptr;
  }

  std::lock_guard<std::recursive_mutex> guard(cache.lock);
  // A racing caller may have stored it first; both found the same class by the same name.
  cache.classes.emplace(name, cls);
  return cls;
}
