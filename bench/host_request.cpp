// One host picture request through the runtime: dispatch of the host's selector, the host's
// own (trivial) lookup, and the plug-in's replacement.
//   BM_Dispatch               one checked runtime call of a trivial method (for reference)
//   BM_RegistryHit            the registry holds the picture and the host already has it
//   BM_RegistryHitPushToHost  the registry holds the picture, the host answers none (cache push)
//   BM_MissAlreadyTried/0     no picture; the switches at their defaults, each source on already tried it
//   BM_MissAlreadyTried/1     the same with every source of the table switched on
//   BM_RegistryHitWhileMerging  Threads(1) and Threads(2): hits while another thread keeps
//                             merging pictures into the registry, as the main thread does
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "appkit/NSImage.h"
#include "core/MRVAvatar.h"
#include "core/MRVAvatarLoader.h"
#include "foundation/NSUserDefaults.h"
#include "host/MRVAddressManager.h"
#include "host/MRVHostInterface.h"
#include "host/MRVSourceTable.h"
#include "host/NSObject+MRVObject.h"
#include "runtime/Runtime.h"

namespace {

struct HostManager : RTObject {
  using RTObject::RTObject;
  NSImageRef answer;
};

NSImageRef hostFull(RTObject* self, SEL, const std::string&, const std::string&, std::uint64_t, bool,
                    std::uint64_t*) {
  return static_cast<HostManager*>(self)->answer;
}
NSImageRef hostPlain(RTObject* self, SEL, const std::string&) { return static_cast<HostManager*>(self)->answer; }
NSImageRef hostFetchState(RTObject* self, SEL, const std::string&, std::uint64_t*) {
  return static_cast<HostManager*>(self)->answer;
}
void hostSetCachedImage(RTObject*, SEL, NSImageRef, const std::string&, const std::string&, std::uint64_t, bool) {}
void hostCacheImage(RTObject*, SEL, NSImageRef, const std::string&) {}

RTClass* patchedHostClass() {
  static RTClass* const cls = [] {
    RTClass* c = objc_createClass(RTRootClass(), "BenchAddressManager");
    class_addMethod(c, MRVHost::selImageForMailAddressFull(), &hostFull);
    class_addMethod(c, MRVHost::selImageForMailAddressFetchState(), &hostFetchState);
    class_addMethod(c, MRVHost::selImageForMailAddress(), &hostPlain);
    class_addMethod(c, MRVHost::selSetCachedImage(), &hostSetCachedImage);
    class_addMethod(c, MRVHost::selCacheImage(), &hostCacheImage);
    mrvAddAsCategoryToClass(MRVAddressManagerClass(), c);
    mrvSwizzleMethod(c, MRVHost::selImageForMailAddressFull(), MRVHost::selMiroviaImageForMailAddressFull(), false);
    mrvSwizzleMethod(c, MRVHost::selImageForMailAddressFetchState(),
                     MRVHost::selMiroviaImageForMailAddressFetchState(), false);
    mrvSwizzleMethod(c, MRVHost::selImageForMailAddress(), MRVHost::selMiroviaImageForMailAddress(), false);
    return c;
  }();
  return cls;
}

const std::string kHitAddress = "ann.example@example.com";
const std::string kMissAddress = "nobody.known@example.org";

NSImageRef registeredPicture() {
  static NSImageRef picture = [] {
    NSImageRef p = NSImage::imageWithSize(NSMakeSize(100, 100));
    MRVAvatarLoader::allAvatars().setAvatar(kHitAddress, MRVAvatar::avatarWithImage(p, kHitAddress, 4));
    // A registry of realistic size.
    for (int i = 0; i < 2000; ++i) {
      std::string a = "person" + std::to_string(i) + "@example.net";
      MRVAvatarLoader::allAvatars().setAvatar(a, MRVAvatar::avatarWithImage(p, a, 4));
    }
    return p;
  }();
  return picture;
}

NSImageRef fullRequest(HostManager& manager, const std::string& address, std::uint64_t* state) {
  return msgSend<MRVHost::ImageForMailAddressFull>(&manager, MRVHost::selImageForMailAddressFull(), address,
                                                   "Ann Example", 32, false, state);
}

void BM_Dispatch(benchmark::State& state) {
  HostManager manager(patchedHostClass());
  const std::string address = kHitAddress;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        msgSend<MRVHost::ImageForMailAddress>(&manager, MRVHost::selMiroviaImageForMailAddress(), address));
  }
}
BENCHMARK(BM_Dispatch);

void BM_RegistryHit(benchmark::State& state) {
  HostManager manager(patchedHostClass());
  manager.answer = registeredPicture();
  std::uint64_t fetchState = 0;
  for (auto _ : state) benchmark::DoNotOptimize(fullRequest(manager, kHitAddress, &fetchState));
}
BENCHMARK(BM_RegistryHit);

void BM_RegistryHitPushToHost(benchmark::State& state) {
  HostManager manager(patchedHostClass());
  registeredPicture();
  std::uint64_t fetchState = 0;
  for (auto _ : state) benchmark::DoNotOptimize(fullRequest(manager, kHitAddress, &fetchState));
}
BENCHMARK(BM_RegistryHitPushToHost);

// range(0): 1 switches every source of the table on, 0 leaves the switches at their defaults.
void BM_MissAlreadyTried(benchmark::State& state) {
  HostManager manager(patchedHostClass());
  registeredPicture();
  std::size_t started = 0;
  for (const MRVSourceRow& row : MRVSourceTable()) {
    const bool on = row.switchKey == nullptr || state.range(0) == 1 || row.switchDefault;
    if (row.switchKey) NSUserDefaults::standardUserDefaults().setBool(on, row.switchKey);
    started += row.startedByLookup && on ? 1 : 0;
  }
  std::uint64_t fetchState = 0;
  fullRequest(manager, kMissAddress, &fetchState);  // the first miss marks it tried everywhere
  for (auto _ : state) benchmark::DoNotOptimize(fullRequest(manager, kMissAddress, &fetchState));
  state.counters["sources"] = static_cast<double>(started);
}
BENCHMARK(BM_MissAlreadyTried)->Arg(0)->Arg(1);

std::atomic<bool> gMerging{false};
std::thread gMerger;

void BM_RegistryHitWhileMerging(benchmark::State& state) {
  NSImageRef picture = registeredPicture();
  if (state.thread_index() == 0) {
    gMerging.store(true);
    gMerger = std::thread([picture] {
      // The main thread's pace of arriving pictures, far above a real one.
      for (int i = 0; gMerging.load(std::memory_order_relaxed); ++i) {
        std::string a = "person" + std::to_string(i % 2000) + "@example.net";
        MRVAvatarLoader::allAvatars().mergeImage(picture, a, 4);
        if (i % 16 == 0) MRVAvatarLoader::allAvatars().mergeImage(picture, kHitAddress, 4);
        std::this_thread::sleep_for(std::chrono::microseconds(20));
      }
    });
  }
  HostManager manager(patchedHostClass());
  manager.answer = picture;
  std::uint64_t fetchState = 0;
  for (auto _ : state) benchmark::DoNotOptimize(fullRequest(manager, kHitAddress, &fetchState));
  if (state.thread_index() == 0) {
    gMerging.store(false);
    gMerger.join();
  }
}
BENCHMARK(BM_RegistryHitWhileMerging)->Threads(1)->Threads(2)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // Settings reads must not touch the real home folder.
  char dir[] = "/tmp/mrv-bench-home-XXXXXX";
  if (mkdtemp(dir) != nullptr) setenv("HOME", dir, 1);
  // The first miss starts every source: their requests fail at once instead of going out.
  for (const char* proxy : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY"}) setenv(proxy, "http://127.0.0.1:1", 1);
  unsetenv("no_proxy");
  unsetenv("NO_PROXY");
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
