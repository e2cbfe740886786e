/*
 * Tests the plug-in's start-up, which runs when initialize is sent to MRVBundle. Each scenario
 * runs in a child process that records results with check and ends with finishChild, and its test
 * expects exit code 0. runWithHostClasses builds classes under the host's names with recording
 * stubs, then checks the reparenting, the exchanged lookups and URL handler, the preferences hook,
 * the registered defaults, the stored version and the desktop URL handler. runWithoutHostClasses
 * expects one warning per missing class and a start-up that still finishes. runVersionCheck seeds
 * a stored version and checks whether cached pictures are forgotten.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "ChildChecks.h"
#include "TestEnvironment.h"
#include "appkit/NSImage.h"
#include "core/MRVAvatar.h"
#include "core/MRVAvatarLoader.h"
#include "foundation/NSUserDefaults.h"
#include "host/MRVAddressManager.h"
#include "host/MRVBundle.h"
#include "host/MRVHostInterface.h"
#include "host/MRVMailApp.h"
#include "host/MRVPreferences.h"
#include "runtime/Runtime.h"
#include "util/MRVPluginBundle.h"

// The start-up runs once per process and patches process-wide classes, so each scenario runs
// in a fresh process of its own (a re-executed death-test child) and reports what it found.

namespace {

// Counts registerBundle sends and keeps the receiver, so the test can tell the message reached
// MRVBundle itself and went out only once.
int gRegisterCalls = 0;
RTObject* gRegisteredReceiver = nullptr;
void hostRegisterBundle(RTObject* cls, SEL) {
  ++gRegisterCalls;
  gRegisteredReceiver = cls;
}

// The picture the host's own lookups answer. It is a different image from the registered avatar,
// so a returned image shows which implementation ran.
NSImageRef gHostPicture;
// The host's implementations of the three lookup selectors ignore their arguments and all answer
// gHostPicture.
NSImageRef hostPlain(RTObject*, SEL, const std::string&) { return gHostPicture; }
NSImageRef hostFetchState(RTObject*, SEL, const std::string&, std::uint64_t*) { return gHostPicture; }
NSImageRef hostFull(RTObject*, SEL, const std::string&, const std::string&, std::uint64_t, bool, std::uint64_t*) {
  return gHostPicture;
}
// These exist only so MFAddressManager answers the cache selectors; they record nothing.
void hostCacheImage(RTObject*, SEL, NSImageRef, const std::string&) {}
void hostSetCachedImage(RTObject*, SEL, NSImageRef, const std::string&, const std::string&, std::uint64_t, bool) {}

// Counts URL events that reach the host's handler.
int gURLEvents = 0;
void hostHandleURL(RTObject*, SEL, NSAppleEventDescriptor*, NSAppleEventDescriptor*) { ++gURLEvents; }

// When the start-up asks for the preferences controller, the defaults are registered and the
// version check has not run yet.
int gSharedPreferencesCalls = 0;
bool gDefaultsBeforePreferences = false;
bool gVersionBeforePreferences = false;
// Reading both keys at call time shows the order: a set MRVGravatarURL means the defaults are
// registered, and an unset VLMRVVersion means the version was not stored yet. It answers nullptr
// because this scenario has no controller.
RTObject* hostSharedPreferences(RTObject*, SEL) {
  ++gSharedPreferencesCalls;
  gDefaultsBeforePreferences = NSUserDefaults::standardUserDefaults().stringForKey("MRVGravatarURL").has_value();
  gVersionBeforePreferences = NSUserDefaults::standardUserDefaults().stringForKey("VLMRVVersion").has_value();
  return nullptr;
}

// Counts whole-line matches only, so a log line that merely contains the text does not count.
int count(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<int>(std::count(lines.begin(), lines.end(), line));
}

// The class message initialize is what runs the plug-in's start-up.
void sendInitialize(RTClass* cls) { msgSendClass<MRVHost::Initialize>(cls, MRVHost::selInitialize()); }

// Answers an empty string when there is no bundle or no CFBundleVersion. runWithHostClasses
// rejects an empty result, so two empty strings cannot pass the comparison.
std::string bundleVersion() {
  auto bundle = MRVPluginBundle();
  return bundle ? bundle->objectForInfoDictionaryKey("CFBundleVersion").value_or("") : "";
}

// The start-up may make the host the desktop's URL handler: only ever in the private HOME.
struct PrivateDesktop {
  ScopedTempHome home;
  // Both XDG directories point inside the temporary HOME, so the desktop entry and the
  // mimeapps.list written by the start-up stay there. xdg is declared after home so it can use
  // home's path, and it is destroyed first.
  ScopedEnvironment xdg{{{"XDG_DATA_HOME", home.path() + "/data"}, {"XDG_CONFIG_HOME", home.path() + "/config"}}};
};

// Creates the classes under the host's names before MRVPluginLoad and initialize run, because the
// start-up finds them by name.
void runWithHostClasses() {
  PrivateDesktop desktop;
  LogCapture log;
  // registerBundle is a class method, so it is added to the metaclass that object_getClass
  // returns.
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
  // mailhost as `make install` leaves it: the desktop entry named after the host's identifier.
  std::filesystem::create_directories(desktop.home.path() + "/data/applications");
  // The file name matches the entry that mimeapps.list is later expected to name for mirovia:
  // URLs.
  std::ofstream(desktop.home.path() + "/data/applications/com.apple.mail.desktop")
      << "[Desktop Entry]\nType=Application\nName=mailhost\nExec=true open-url %u\n";
  RTClass* preferences = objc_createClass(RTRootClass(), "NSPreferences");
  // Like registerBundle, sharedPreferences is class-side and goes on the metaclass.
  class_addMethod(object_getClass(preferences), MRVHost::selSharedPreferences(), &hostSharedPreferences);

  MRVPluginLoad();
  RTClass* bundle = NSClassFromString("MRVBundle");
  check(bundle != nullptr, "MRVBundle is registered by the entry point");
  check(class_getSuperclass(bundle) == RTRootClass(), "MRVBundle is declared on NSObject");

  // The whole start-up happens inside this one send; every check after it inspects its effects.
  sendInitialize(bundle);

  check(class_getSuperclass(bundle) == mailBundle, "MRVBundle became a subclass of MVMailBundle");
  check(gRegisterCalls == 1 && gRegisteredReceiver == bundle, "registerBundle was sent to MRVBundle once");

  // The host's selectors now run the plug-in's lookups; the plug-in's reach the host's own.
  const std::string address = "dave@example.com";
  // The 100×100 registered avatar and the 10×10 host picture are different objects, so each
  // comparison tells plug-in and host apart.
  NSImageRef registered = NSImage::imageWithSize(NSMakeSize(100, 100));
  MRVAvatarLoader::allAvatars().setAvatar(address, MRVAvatar::avatarWithImage(registered, address, 7));
  gHostPicture = NSImage::imageWithSize(NSMakeSize(10, 10));
  // A plain instance of the host manager class receives the lookup messages.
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
  // After the exchange, the mirovia selector holds the host's original implementation, so it
  // answers gHostPicture.
  check(msgSend<MRVHost::ImageForMailAddress>(&managerObj, MRVHost::selMiroviaImageForMailAddress(), address) ==
            gHostPicture,
        "imageForMailAddress_mirovia: runs the host's own lookup");

  // The URL handler runs the plug-in's first, which hands an event without a URL on.
  check(class_getInstanceMethod(mailApp, MRVHost::selMrvHandleGURLAppleEvent()) != nullptr,
        "the URL handler was copied onto MailApp");
  RTObject app(mailApp);
  // Both descriptors are null, so the plug-in's handler finds no URL and passes the event to the
  // host's, which raises gURLEvents to 1.
  msgSend<MRVHost::HandleGURLAppleEvent>(&app, MRVHost::selHandleGURLAppleEvent(), nullptr, nullptr);
  check(gURLEvents == 1, "the host's URL handler runs behind the plug-in's");
  check(method_getImplementation(class_getInstanceMethod(mailApp, MRVHost::selHandleGURLAppleEvent())) ==
            method_getImplementation(class_getInstanceMethod(MRVMailAppClass(), MRVHost::selMrvHandleGURLAppleEvent())),
        "handleGURLAppleEvent:replyEvent: runs the plug-in's handler");

  // The start-up asked for the preferences controller once, through the plug-in's hook.
  check(gSharedPreferencesCalls == 1, "sharedPreferences was asked once, reaching the host's own");
  // These flags were set inside hostSharedPreferences, at the moment the start-up asked for the
  // controller.
  check(gDefaultsBeforePreferences && !gVersionBeforePreferences,
        "the controller is asked for after the defaults and before the version check");
  check(class_getClassMethod(preferences, MRVHost::selMiroviaSharedPreferences()) != nullptr &&
            class_getInstanceMethod(preferences, MRVHost::selMiroviaClosePreferences()) != nullptr,
        "the preferences hook was copied onto NSPreferences");
  check(method_getImplementation(class_getClassMethod(preferences, MRVHost::selSharedPreferences())) ==
            method_getImplementation(class_getClassMethod(MRVPreferencesClass(), MRVHost::selMiroviaSharedPreferences())),
        "sharedPreferences runs the plug-in's hook");

  NSUserDefaults& defaults = NSUserDefaults::standardUserDefaults();
  check(defaults.stringForKey("MRVGravatarURL") == std::optional<std::string>("https://www.gravatar.com"),
        "MRVGravatarURL registered");
  check(defaults.stringForKey("MRVAddressBookPath") == std::optional<std::string>("~/.local/share/contacts"),
        "MRVAddressBookPath registered");
  check(defaults.boolForKey("MRVUseCompany") && !defaults.boolForKey("MRVShowBadge"), "switches registered");
  check(!bundleVersion().empty() && defaults.stringForKey("VLMRVVersion") == bundleVersion(),
        "the bundle version was stored");
  // The whole file is read into one string and searched for the handler line.
  std::ifstream list(desktop.home.path() + "/config/mimeapps.list");
  check(std::string(std::istreambuf_iterator<char>(list), {}).find("x-scheme-handler/mirovia=com.apple.mail.desktop") !=
            std::string::npos,
        "the host became the desktop's handler of mirovia: URLs");

  // A second initialize, also through a subclass, does nothing.
  RTClass* subclass = objc_createClass(bundle, "MRVBundleSubclass");
  // Both sends must do nothing. A second exchange would swap the lookups back, so the lookup check
  // below would then get gHostPicture.
  sendInitialize(bundle);
  sendInitialize(subclass);
  check(gRegisterCalls == 1, "registerBundle is not sent again");
  check(msgSend<MRVHost::ImageForMailAddress>(&managerObj, MRVHost::selImageForMailAddress(), address) == registered,
        "the exchange is not undone");

  std::vector<std::string> lines = log.lines();
  check(count(lines, "Loaded Bundle Mirovia") == 1, "logged the load line once");
  // Each line that contains WARNING fails its own check, which names that line.
  for (const std::string& line : lines) check(line.find("WARNING") == std::string::npos, "unexpected: " + line);
  finishChild();
}

// Only the plug-in's classes exist here, so each host lookup by name misses.
void runWithoutHostClasses() {
  PrivateDesktop desktop;
  LogCapture log;
  MRVPluginLoad();
  RTClass* bundle = NSClassFromString("MRVBundle");
  sendInitialize(bundle);

  check(class_getSuperclass(bundle) == RTRootClass(), "the superclass stays as declared");
  std::vector<std::string> lines = log.lines();
  // The count only has to be at least 1 for each name.
  for (const char* name : {"MVMailBundle", "NSPreferences", "MFAddressManager", "MailApp"}) {
    check(count(lines, std::string("WARNING: Could not find a class for ") + name) >= 1,
          std::string("warning for ") + name);
  }
  // Registering the defaults does not depend on the host classes.
  check(NSUserDefaults::standardUserDefaults().stringForKey("MRVAvatarsIoURL") ==
            std::optional<std::string>("https://avatars.io"),
        "the defaults are still registered");
  check(count(lines, "Loaded Bundle Mirovia") == 1, "the start-up went on to the end");
  finishChild();
}

// The stored version decides whether the pictures of an earlier version are forgotten.
enum class StoredVersion { None, Same, Other };

// A host application with one message list that counts its reloads (forgetting every picture
// ends with one).
int gReloads = 0;
// messageViewers answers the one list part. tableManager returns its receiver, so tableManager and
// tableView both lead back to the list part, and reloadData counts into gReloads. The lambdas
// capture nothing so they convert to function pointers, which is why they reach the instance
// through the static gHost.
struct CountingHost {
  CountingHost() {
    RTClass* appClass = objc_createClass(RTRootClass(), "MailApp");
    RTClass* partClass = objc_createClass(RTRootClass(), "CountingListPart");
    MRVHost::ImpOf<MRVHost::MessageViewers> viewers = [](RTObject*, SEL) {
      return std::vector<RTObject*>{&gHost->listPart};
    };
    MRVHost::ImpOf<MRVHost::TableManager> manager = [](RTObject* self, SEL) { return self; };
    MRVHost::ImpOf<MRVHost::ReloadData> reload = [](RTObject*, SEL) { ++gReloads; };
    class_addMethod(appClass, MRVHost::selMessageViewers(), viewers);
    class_addMethod(partClass, MRVHost::selTableManager(), manager);
    // The same lambda serves tableView, cast to that selector's function type.
    class_addMethod(partClass, MRVHost::selTableView(), static_cast<MRVHost::ImpOf<MRVHost::TableView>>(manager));
    class_addMethod(partClass, MRVHost::selReloadData(), reload);
    app.isa = appClass;
    listPart.isa = partClass;
    gHost = this;
    // Registers app as the application object, so the start-up's reload reaches this list part.
    RTSetApplication(&app);
  }
  RTObject app;
  RTObject listPart;
  // Set by the constructor to the single instance created in runVersionCheck.
  static inline CountingHost* gHost = nullptr;
};

// With None the key stays unset, Same stores the current bundle version, and Other stores "0.9".
// An avatar is cached first so that forgetting it can be seen.
void runVersionCheck(StoredVersion stored) {
  PrivateDesktop desktop;
  NSUserDefaults& defaults = NSUserDefaults::standardUserDefaults();
  if (stored == StoredVersion::Same) defaults.setObject(PlistValue(bundleVersion()), "VLMRVVersion");
  if (stored == StoredVersion::Other) defaults.setObject(PlistValue(std::string("0.9")), "VLMRVVersion");
  const std::string address = "dave@example.com";
  MRVAvatarLoader::allAvatars().setAvatar(
      address, MRVAvatar::avatarWithImage(NSImage::imageWithSize(NSMakeSize(100, 100)), address, 7));

  // The host must exist before initialize, or the start-up would have no message list to reload.
  CountingHost host;
  MRVPluginLoad();
  sendInitialize(NSClassFromString("MRVBundle"));

  const bool cleared = MRVAvatarLoader::allAvatars().imageForEmail(address) == nullptr;
  // Same must keep the picture; None and Other must clear it.
  check(cleared == (stored != StoredVersion::Same), cleared ? "the pictures were forgotten" : "the pictures stay");
  // For example, Other expects gReloads == 1, and Same expects 0.
  check(gReloads == (stored == StoredVersion::Same ? 0 : 1), "the message list was reloaded " + std::to_string(gReloads) + " times");
  // In every case the start-up leaves the current bundle version in the setting.
  check(defaults.stringForKey("VLMRVVersion") == bundleVersion(), "the setting holds the bundle version");
  finishChild();
}

}  // namespace

TEST(Bootstrap, ForgetsThePicturesWhenTheVersionChanged) {
  // The threadsafe style re-executes the test binary for each child, so each run gets a fresh
  // process with unpatched classes.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Three children run in turn; the streamed number (0, 1 or 2) names the case that failed.
  for (StoredVersion stored : {StoredVersion::None, StoredVersion::Same, StoredVersion::Other}) {
    EXPECT_EXIT(runVersionCheck(stored), ::testing::ExitedWithCode(0), "") << "stored version " << static_cast<int>(stored);
  }
}

TEST(Bootstrap, PatchesTheHostOnceAndRegistersTheDefaults) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(runWithHostClasses(), ::testing::ExitedWithCode(0), "");
}

TEST(Bootstrap, GoesOnWhenTheHostClassesAreMissing) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(runWithoutHostClasses(), ::testing::ExitedWithCode(0), "");
}
