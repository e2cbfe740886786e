#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "TestEnvironment.h"
#include "appkit/NSImage.h"
#include "core/MRVAvatar.h"
#include "core/MRVAvatarLoader.h"
#include "foundation/NSUserDefaults.h"
#include "host/MRVAddressManager.h"
#include "host/MRVBundle.h"
#include "host/MRVHostInterface.h"
#include "runtime/Runtime.h"

// The start-up runs once per process and patches process-wide classes, so each scenario runs
// in a fresh process of its own (a re-executed death-test child) and reports what it found.

namespace {

std::vector<std::string> gFailures;
void check(bool ok, const std::string& what) {
  if (!ok) gFailures.push_back(what);
}
[[noreturn]] void finish() {
  for (const std::string& f : gFailures) std::fprintf(stderr, "FAILED: %s\n", f.c_str());
  std::fflush(stderr);
  std::_Exit(gFailures.empty() ? 0 : 1);
}

int gRegisterCalls = 0;
RTObject* gRegisteredReceiver = nullptr;
void hostRegisterBundle(RTObject* cls, SEL) {
  ++gRegisterCalls;
  gRegisteredReceiver = cls;
}

NSImageRef gHostPicture;
NSImageRef hostPlain(RTObject*, SEL, const std::string&) { return gHostPicture; }
NSImageRef hostFetchState(RTObject*, SEL, const std::string&, std::uint64_t*) { return gHostPicture; }
NSImageRef hostFull(RTObject*, SEL, const std::string&, const std::string&, std::uint64_t, bool, std::uint64_t*) {
  return gHostPicture;
}
void hostCacheImage(RTObject*, SEL, NSImageRef, const std::string&) {}
void hostSetCachedImage(RTObject*, SEL, NSImageRef, const std::string&, const std::string&, std::uint64_t, bool) {}

int gURLEvents = 0;
void hostHandleURL(RTObject*, SEL, NSAppleEventDescriptor*, NSAppleEventDescriptor*) { ++gURLEvents; }

int count(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<int>(std::count(lines.begin(), lines.end(), line));
}

void sendInitialize(RTClass* cls) { msgSendClass<MRVHost::Initialize>(cls, MRVHost::selInitialize()); }

void runWithHostClasses() {
  ScopedTempHome home;
  LogCapture log;
  RTClass* mailBundle = objc_createClass(RTRootClass(), "MVMailBundle");
  class_addMethod(object_getClass(mailBundle), MRVHost::selRegisterBundle(), &hostRegisterBundle);
  RTClass* manager = objc_createClass(RTRootClass(), "MFAddressManager");
  class_addMethod(manager, MRVHost::selImageForMailAddressFull(), &hostFull);
  class_addMethod(manager, MRVHost::selImageForMailAddressFetchState(), &hostFetchState);
  class_addMethod(manager, MRVHost::selImageForMailAddress(), &hostPlain);
  class_addMethod(manager, MRVHost::selCacheImage(), &hostCacheImage);
  class_addMethod(manager, MRVHost::selSetCachedImage(), &hostSetCachedImage);
  RTClass* mailApp = objc_createClass(RTRootClass(), "MailApp");
  class_addMethod(mailApp, MRVHost::selHandleGURLAppleEvent(), &hostHandleURL);

  MRVPluginLoad();
  RTClass* bundle = NSClassFromString("MRVBundle");
  check(bundle != nullptr, "MRVBundle is registered by the entry point");
  check(class_getSuperclass(bundle) == RTRootClass(), "MRVBundle is declared on NSObject");

  sendInitialize(bundle);

  check(class_getSuperclass(bundle) == mailBundle, "MRVBundle became a subclass of MVMailBundle");
  check(gRegisterCalls == 1 && gRegisteredReceiver == bundle, "registerBundle was sent to MRVBundle once");

  // The host's selectors now run the plug-in's lookups; the plug-in's reach the host's own.
  const std::string address = "dave@example.com";
  NSImageRef registered = NSImage::imageWithSize(NSMakeSize(100, 100));
  MRVAvatarLoader::allAvatars().setAvatar(address, MRVAvatar::avatarWithImage(registered, address, 7));
  gHostPicture = NSImage::imageWithSize(NSMakeSize(10, 10));
  RTObject managerObj(manager);
  std::uint64_t state = 0;
  check(msgSend<MRVHost::ImageForMailAddress>(&managerObj, MRVHost::selImageForMailAddress(), address) == registered,
        "imageForMailAddress: runs the plug-in");
  check(msgSend<MRVHost::ImageForMailAddressFetchState>(&managerObj, MRVHost::selImageForMailAddressFetchState(),
                                                        address, &state) == registered,
        "imageForMailAddress:fetchState: runs the plug-in");
  check(msgSend<MRVHost::ImageForMailAddressFull>(&managerObj, MRVHost::selImageForMailAddressFull(), address,
                                                  "Dave", 32, false, &state) == registered,
        "the five-argument lookup runs the plug-in");
  check(msgSend<MRVHost::ImageForMailAddress>(&managerObj, MRVHost::selMiroviaImageForMailAddress(), address) ==
            gHostPicture,
        "imageForMailAddress_mirovia: runs the host's own lookup");

  // Nothing to exchange with yet: the URL handler stays the host's.
  RTObject app(mailApp);
  msgSend<MRVHost::HandleGURLAppleEvent>(&app, MRVHost::selHandleGURLAppleEvent(), nullptr, nullptr);
  check(gURLEvents == 1, "the host's URL handler still runs");
  check(class_copyMethodList(mailApp).size() == 1, "nothing was added to MailApp");

  NSUserDefaults& defaults = NSUserDefaults::standardUserDefaults();
  check(defaults.stringForKey("MRVGravatarURL") == std::optional<std::string>("https://www.gravatar.com"),
        "MRVGravatarURL registered");
  check(defaults.stringForKey("MRVAddressBookPath") == std::optional<std::string>("~/.local/share/contacts"),
        "MRVAddressBookPath registered");
  check(defaults.boolForKey("MRVUseCompany") && !defaults.boolForKey("MRVShowBadge"), "switches registered");

  // A second initialize, also through a subclass, does nothing.
  RTClass* subclass = objc_createClass(bundle, "MRVBundleSubclass");
  sendInitialize(bundle);
  sendInitialize(subclass);
  check(gRegisterCalls == 1, "registerBundle is not sent again");
  check(msgSend<MRVHost::ImageForMailAddress>(&managerObj, MRVHost::selImageForMailAddress(), address) == registered,
        "the exchange is not undone");

  std::vector<std::string> lines = log.lines();
  check(count(lines, "Loaded Bundle Mirovia") == 1, "logged the load line once");
  for (const std::string& line : lines) check(line.find("WARNING") == std::string::npos, "unexpected: " + line);
  finish();
}

void runWithoutHostClasses() {
  ScopedTempHome home;
  LogCapture log;
  MRVPluginLoad();
  RTClass* bundle = NSClassFromString("MRVBundle");
  sendInitialize(bundle);

  check(class_getSuperclass(bundle) == RTRootClass(), "the superclass stays as declared");
  std::vector<std::string> lines = log.lines();
  for (const char* name : {"MVMailBundle", "MFAddressManager", "MailApp"}) {
    check(count(lines, std::string("WARNING: Could not find a class for ") + name) >= 1,
          std::string("warning for ") + name);
  }
  check(NSUserDefaults::standardUserDefaults().stringForKey("MRVAvatarsIoURL") ==
            std::optional<std::string>("https://avatars.io"),
        "the defaults are still registered");
  check(count(lines, "Loaded Bundle Mirovia") == 1, "the start-up went on to the end");
  finish();
}

}  // namespace

TEST(Bootstrap, PatchesTheHostOnceAndRegistersTheDefaults) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(runWithHostClasses(), ::testing::ExitedWithCode(0), "");
}

TEST(Bootstrap, GoesOnWhenTheHostClassesAreMissing) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(runWithoutHostClasses(), ::testing::ExitedWithCode(0), "");
}
