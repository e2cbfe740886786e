// The preference pane: the shared instance and what the host asks, forgetting pictures
// (clearCache and the settings observer), the list of personal addresses with its refresh
// timer, and setting a new picture of one's own (file, picture taker, contact card) up to its
// upload, against a small host of runtime objects, a private HOME, a manual clock and a
// recording server standing in for the picture service.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "HostClasses.h"
#include "SlapdServer.h"
#include "PictureServiceUploads.h"
#include "../sources/SourceTestSupport.h"
#include "appkit/IKPictureTaker.h"
#include "appkit/NSControl.h"
#include "appkit/NSController.h"
#include "appkit/WindowToolkit.h"
#include "contacts/ABAddressBook.h"
#include "foundation/NSAppleEventDescriptor.h"
#include "host/MRVBundle.h"
#include "host/MRVMailApp.h"
#include "host/MRVSourceTable.h"
#include "prefs/MRVDirectorySheet.h"
#include "prefs/MRVPreferenceModule.h"
#include "sources/MRVAvatarsIoLoader.h"
#include "util/MRVPluginBundle.h"
#include "util/NSData+VLAdditions.h"
#include "util/NSString+VLAdditions.h"

using namespace sourcetest;
namespace fs = std::filesystem;

namespace {

// ---- A host of runtime objects: an application with accounts and one message viewer ----

// One object stands for a viewer, its table manager and its table view; it counts reloads.
struct FakeViewer : RTObject {
  // Registered once on first use. tableManager and tableView both answer the object itself, so a
  // walk from viewer to table manager to table view ends here, and reloadData lands on the
  // counter.
  static RTClass* runtimeClass() {
    static RTClass* const cls = [] {
      RTClass* c = objc_createClass(RTRootClass(), "TestPaneViewer");
      class_addMethod(c, MRVHost::selTableManager(), +[](RTObject* self, SEL) { return self; });
      class_addMethod(c, MRVHost::selTableView(), +[](RTObject* self, SEL) { return self; });
      class_addMethod(c, MRVHost::selReloadData(), +[](RTObject* self, SEL) { ++static_cast<FakeViewer*>(self)->reloads; });
      return c;
    }();
    return cls;
  }
  // Each instance uses the shared class, so the runtime dispatches the added methods to it.
  FakeViewer() : RTObject(runtimeClass()) {}
  // How many times reloadData reached this object; tests reset it before counting.
  int reloads = 0;
};

// An account that answers firstEmailAddress with whatever it was made with, including nullopt for
// an account without an address.
struct FakeAccount : RTObject {
  static RTClass* runtimeClass() {
    static RTClass* const cls = [] {
      RTClass* c = objc_createClass(RTRootClass(), "TestPaneAccount");
      class_addMethod(c, MRVHost::selFirstEmailAddress(),
                      +[](RTObject* self, SEL) { return static_cast<FakeAccount*>(self)->address; });
      return c;
    }();
    return cls;
  }
  explicit FakeAccount(std::optional<std::string> a) : RTObject(runtimeClass()), address(std::move(a)) {}
  std::optional<std::string> address;
};

// An application object whose runtime class is chosen by its constructor. It owns the viewer and
// the accounts and hands them out through the runtime.
struct FakeApp : RTObject {
  // A host that answers `accounts`, an older one that does not, and one that also names the
  // place where the user adds addresses.
  static RTClass* runtimeClass(bool withAccounts, bool namesPlace = false) {
    // The base class answers only messageViewers, always with the app's single viewer.
    static RTClass* const plain = [] {
      RTClass* c = objc_createClass(RTRootClass(), "TestPaneAppWithoutAccounts");
      class_addMethod(c, MRVHost::selMessageViewers(), +[](RTObject* self, SEL) {
        return std::vector<RTObject*>{&static_cast<FakeApp*>(self)->viewer};
      });
      return c;
    }();
    // Adds accounts, returning plain pointers to the owned accounts in the order they were added.
    static RTClass* const full = [] {
      RTClass* c = objc_createClass(plain, "TestPaneApp");
      class_addMethod(c, MRVHost::selAccounts(), +[](RTObject* self, SEL) {
        std::vector<RTObject*> out;
        for (auto& a : static_cast<FakeApp*>(self)->accounts) out.push_back(a.get());
        return out;
      });
      return c;
    }();
    // Adds the name of the place where addresses are added, returning accountsPlace as stored,
    // even when it is empty.
    static RTClass* const naming = [] {
      RTClass* c = objc_createClass(full, "TestPaneAppNamingItsAccounts");
      class_addMethod(c, MRVHost::selAccountsPreferencesName(),
                      +[](RTObject* self, SEL) { return static_cast<FakeApp*>(self)->accountsPlace; });
      return c;
    }();
    // A host that names its place always has accounts too, so namesPlace picks the deepest class
    // whatever withAccounts says.
    return namesPlace ? naming : withAccounts ? full : plain;
  }
  // Constructing an app registers it as the runtime's application. A test that makes its own
  // FakeApp therefore takes that role from the fixture's.
  explicit FakeApp(bool withAccounts = true) : RTObject(runtimeClass(withAccounts)) { RTSetApplication(this); }
  // A host whose addresses are added in the place named `place`.
  explicit FakeApp(std::string place) : RTObject(runtimeClass(true, true)), accountsPlace(std::move(place)) {
    RTSetApplication(this);
  }
  // Clears the registration, so the runtime holds no pointer to a destroyed app.
  ~FakeApp() override { RTSetApplication(nullptr); }
  // Accounts are held on the heap, so their addresses stay put while the vector grows; accounts
  // hands out exactly those pointers.
  void addAccount(std::optional<std::string> address) {
    accounts.push_back(std::make_unique<FakeAccount>(std::move(address)));
  }
  // One viewer is enough: every reload the pane triggers is counted on it.
  FakeViewer viewer;
  std::vector<std::unique_ptr<FakeAccount>> accounts;
  std::string accountsPlace;
};

// The sources Forget All forgets (every source a lookup starts), from the table.
std::vector<const MRVSourceRow*> forgottenSources() {
  // Pointers into the source table, kept in table order.
  std::vector<const MRVSourceRow*> rows;
  for (const MRVSourceRow& row : MRVSourceTable())
    if (row.forgottenByForgetAll) rows.push_back(&row);
  return rows;
}

std::string oneLine(std::string text) {
  // Removes every CR and LF, for example from base64 text broken into lines, so the text fits on
  // the single PHOTO line of a vCard.
  std::erase_if(text, [](char c) { return c == '\r' || c == '\n'; });
  return text;
}

std::string addressFor(std::int32_t priority) { return "p" + std::to_string(priority) + "@example.com"; }

// The priorities of those sources, in ascending order.
std::vector<std::int32_t> allPriorities() {
  std::vector<std::int32_t> out;
  for (const MRVSourceRow* row : forgottenSources()) out.push_back(row->priority);
  std::sort(out.begin(), out.end());
  return out;
}

class PreferenceModuleTest : public SourceFixture {
 protected:
  // The base fixture comes first. Then the plug-in and the host classes load, and AvatarsIo is
  // pointed at the recording server under the client id "clientA". That id becomes the first
  // segment of each request path.
  void SetUp() override {
    SourceFixture::SetUp();
    MRVPluginLoad();
    mailhost::registerHostClasses();
    defaults().setObject(PlistValue(server_.baseURL()), kMRVAvatarsIoURLKey);
    defaults().setObject(PlistValue("clientA"), kMRVAvatarsIoClientIdAKey);
  }
  void TearDown() override {
    // The pane is dropped before the base fixture tears down the state it uses.
    pane_.reset();
    SourceFixture::TearDown();
  }

  // Every source has tried one address of its own and cached it; the registry holds one
  // picture per priority 0...7.
  void fillEverySource() {
    // One 4 by 4 picture of a single colour serves every source and the registry.
    NSImageRef picture = imageWithPixels(4, 4, std::vector<std::uint32_t>(16, 0xff336699u));
    for (const MRVSourceRow* row : forgottenSources()) {
      MRVAvatarLoader& loader = MRVSharedLoader(*row);
      const std::string address = addressFor(row->priority);
      // An empty avatar in checkedAvatars marks the address as tried without a picture.
      loader.checkedAvatars().setAvatar(address, MRVAvatar::emptyAvatarForEmail(address));
      // The cache holds the picture under the same address, for the loader's usual cache interval.
      loader.cache()->setImage(picture, address, MRVAvatarLoader::kAvatarCacheInterval);
    }
    // Each registry entry carries its source's priority, so after forgetting, the priorities left
    // name exactly the sources that were kept.
    for (std::int32_t p : allPriorities())
      MRVAvatarLoader::allAvatars().setAvatar(addressFor(p), MRVAvatar::avatarWithImage(picture, addressFor(p), p));
  }
  // Whether the source still knows its address: tried, cached or registered.
  static bool remembers(const MRVSourceRow& row) {
    // True while any of the three traces remains; forgetting must clear all three before this
    // turns false.
    const std::string address = addressFor(row.priority);
    MRVAvatarLoader& loader = MRVSharedLoader(row);
    return loader.hasTriedEmail(address) || loader.cache()->hasCacheForKey(address) ||
           MRVAvatarLoader::allAvatars().contains(address);
  }
  // The priority of every registered picture, sorted for comparison with allPriorities.
  static std::vector<std::int32_t> registeredPriorities() {
    std::vector<std::int32_t> out;
    for (const auto& email : MRVAvatarLoader::allAvatars().allEmails())
      out.push_back(MRVAvatarLoader::allAvatars().avatarForEmail(email)->priority());
    std::sort(out.begin(), out.end());
    return out;
  }
  // Only the addresses, in list order, so lists compare as plain strings.
  static std::vector<std::string> emailsOf(const std::vector<MRVAvatarRef>& list) {
    std::vector<std::string> out;
    for (const auto& e : list) out.push_back(e->email());
    return out;
  }

  // Created on first use. A test resets pane_ to get a new pane that reads the current host
  // afresh.
  MRVPreferenceModule& pane() {
    if (!pane_) pane_ = MRVPreferenceModule::create();
    return *pane_;
  }

  // Time moves only when a test advances it, so timers fire exactly when a test says so.
  ScopedManualClock clock_;
  // The default host with accounts, registered as the application for each test.
  FakeApp app_;
  std::shared_ptr<MRVPreferenceModule> pane_;
};

// ---- The shared instance and what the host asks ----

TEST_F(PreferenceModuleTest, TheSharedPaneIsOneHostPreferencesModuleReachableThroughTheRuntime) {
  // Two calls give one object, and the class method reached through the runtime gives the same
  // one.
  MRVPreferenceModule& shared = MRVPreferenceModule::sharedInstance();
  EXPECT_EQ(&MRVPreferenceModule::sharedInstance(), &shared);
  RTClass* cls = objc_getClass(kMRVPreferenceModuleClass);
  ASSERT_NE(cls, nullptr);
  EXPECT_EQ(msgSendClass(cls, MRVSelSharedInstance()), &shared);
  // The class is a subclass of NSPreferencesModule. The calls below are sent through the runtime,
  // as the host sends them.
  EXPECT_TRUE(class_isSubclassOf(cls, objc_getClass("NSPreferencesModule")));

  namespace prefs = MRVHost::prefs;
  EXPECT_EQ(msgSend(&shared, prefs::selPreferencesNibName()), "MiroviaPreferenceView");
  EXPECT_FALSE(msgSend(&shared, prefs::selIsResizable()));
  EXPECT_TRUE(msgSend(&shared, prefs::selPreferencesWindowShouldClose()));
  // The icon does not depend on the name asked for: any other name yields the same image.
  NSImageRef icon = msgSend(&shared, prefs::selImageForPreferenceNamed(), std::string("Mirovia"));
  ASSERT_TRUE(icon);
  EXPECT_EQ(msgSend(&shared, prefs::selImageForPreferenceNamed(), std::string("anything else")), icon);
}

TEST_F(PreferenceModuleTest, TheVersionTextIsTheShortVersionAndTheBuildInBrackets) {
  auto bundle = MRVPluginBundle();
  ASSERT_TRUE(bundle);
  // For example, a short version "2.1" and a build "312" give "2.1 (312)".
  const std::string expected = *bundle->objectForInfoDictionaryKey("CFBundleShortVersionString") + " (" +
                               *bundle->objectForInfoDictionaryKey("CFBundleVersion") + ")";
  EXPECT_EQ(pane().pluginVersion(), expected);
  EXPECT_EQ(pane().valueForKey("pluginVersion").stringValue(), expected);
}

// ---- Forgetting pictures ----

TEST_F(PreferenceModuleTest, ClearCacheForgetsEverySourcesPicturesAndReloadsTheListsOnce) {
  fillEverySource();
  // Forget All, called with no sender.
  pane().clearCache(nullptr);

  EXPECT_EQ(MRVAvatarLoader::allAvatars().count(), 0u);
  for (const MRVSourceRow* row : forgottenSources()) {
    EXPECT_EQ(MRVSharedLoader(*row).checkedAvatars().count(), 0u) << row->name;
    EXPECT_FALSE(MRVSharedLoader(*row).cache()->hasCacheForKey(addressFor(row->priority))) << row->name;
  }
  // One reload for the whole clear, not one per source.
  EXPECT_EQ(app_.viewer.reloads, 1);

  // Nothing to forget: it still completes and reloads once more.
  pane().clearCache(nullptr);
  EXPECT_EQ(app_.viewer.reloads, 2);
}

// Whatever forgets pictures forgets every source a lookup starts.
TEST_F(PreferenceModuleTest, EverySourceALookupStartsIsForgottenByEveryWayOfForgetting) {
  // Showing the pane starts the settings observer that the two switch ways rely on.
  pane().willBeDisplayed();
  RTObject mailApp(MRVMailAppClass());
  // Flipping whatever the current value is always makes a change, so the observer fires whether
  // the switch was on or off.
  auto toggle = [this](const char* key) { defaults().setBool(!defaults().boolForKey(key), key); };
  struct Way {
    std::string name;
    std::function<void(const MRVSourceRow&)> forget;
  };
  const std::vector<Way> ways = {
      {"Forget All", [this](const MRVSourceRow&) { pane().clearCache(nullptr); }},
      {"mirovia://refresh",
       [&mailApp](const MRVSourceRow&) {
         NSAppleEventDescriptor event = NSAppleEventDescriptor::getURLEvent("mirovia://refresh");
         NSAppleEventDescriptor reply;
         msgSend(&mailApp, MRVHost::selMrvHandleGURLAppleEvent(), &event, &reply);
       }},
      {"the badge switch", [&toggle](const MRVSourceRow&) { toggle(kMRVShowBadgeKey); }},
      {"its own switch", [&toggle](const MRVSourceRow& row) { toggle(row.switchKey); }},
  };
  std::size_t started = 0;
  // Only sources a lookup starts are checked, and each must be forgotten by every way that applies
  // to it.
  for (const MRVSourceRow& row : MRVSourceTable()) {
    if (!row.startedByLookup) continue;
    ++started;
    for (const Way& way : ways) {
      // Sources without a switch of their own skip that way.
      if (way.name == "its own switch" && row.switchKey == nullptr) continue;
      SCOPED_TRACE(std::string(row.name) + ", " + way.name);
      // Refilled before every way, so each way starts from a source that remembers its address.
      fillEverySource();
      ASSERT_TRUE(remembers(row));
      way.forget(row);
      // Forgetting may be queued on the main run loop, so the check waits until no blocks are
      // pending.
      ASSERT_TRUE(pumpMainUntil([] { return !NSRunLoop::hasPendingBlocks(); }));
      EXPECT_FALSE(remembers(row));
    }
  }
  // At least eight lookup-started sources must have been checked, so a table that yields none
  // cannot pass.
  EXPECT_GE(started, 8u);
}

TEST_F(PreferenceModuleTest, ASwitchedSettingForgetsExactlyItsSourcesPicturesAndReloadsTheLists) {
  struct Case {
    const char* key;
    std::vector<const char*> forgotten;  // the sources whose pictures and caches go
    int reloads;
  };
  std::vector<const char*> everySource;
  // Every Forget All source by name, used as the badge case's list.
  for (const MRVSourceRow* row : forgottenSources()) everySource.push_back(row->name);
  const std::vector<Case> cases = {
      {"MRVUseFlickr", {"Flickr"}, 1},
      {"MRVUseGooglePlus", {"Google+"}, 1},
      {"MRVUseFacebook", {"Facebook"}, 1},
      {"MRVUseGravatar", {"Gravatar"}, 1},
      {"MRVUseLibravatar", {"Libravatar"}, 1},
      {"MRVUseAvatarsIo", {"AvatarsIo"}, 1},
      {"MRVUseDirectory", {"Directory"}, 1},
      {"MRVUseBIMI", {"BIMI"}, 1},
      {"MRVUseCompany", {"Company icon"}, 1},
      {"MRVAllowLowRes", {"Company icon"}, 1},
      // Badges are drawn into the pictures: everything goes, and the lists reload inside
      // clearCache and again at the end.
      {"MRVShowBadge", everySource, 2},
  };
  // However often the pane is shown, each setting is observed once.
  for (int i = 0; i < 3; ++i) pane().willBeDisplayed();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    fillEverySource();
    // Reloads are counted per case.
    app_.viewer.reloads = 0;
    // Flipping the setting, whatever its value, makes the observer fire.
    defaults().setBool(!defaults().boolForKey(c.key), c.key);
    ASSERT_TRUE(pumpMainUntil([] { return !NSRunLoop::hasPendingBlocks(); }));

    // For example, flipping MRVUseFlickr forgets only Flickr's priority. The registry must then
    // hold every other priority, and only Flickr's cache and checked list are empty.
    std::vector<std::int32_t> forgotten;
    for (const char* name : c.forgotten) forgotten.push_back(MRVSourceRowNamed(name).priority);
    std::vector<std::int32_t> left;
    for (std::int32_t p : allPriorities())
      if (std::find(forgotten.begin(), forgotten.end(), p) == forgotten.end()) left.push_back(p);
    EXPECT_EQ(registeredPriorities(), left);
    for (const MRVSourceRow* row : forgottenSources()) {
      MRVAvatarLoader& loader = MRVSharedLoader(*row);
      bool gone = std::find(forgotten.begin(), forgotten.end(), row->priority) != forgotten.end();
      EXPECT_EQ(loader.cache()->hasCacheForKey(addressFor(row->priority)), !gone) << row->name;
      // A forgotten source's checked list is empty; a kept one still holds the address it tried.
      EXPECT_EQ(loader.checkedAvatars().count() == 0, gone) << row->name;
    }
    // One reload per case, and two for the badge setting.
    EXPECT_EQ(app_.viewer.reloads, c.reloads);
  }
}

TEST_F(PreferenceModuleTest, ANoticeForAnyOtherKeyPathOnlyReloadsTheLists) {
  fillEverySource();
  // Sent directly, with a key path outside the observed switches. The registry and caches stay
  // whole, and the lists reload once.
  pane().observeValueForKeyPath("values.MRVGravatarURL", nullptr, KVChange{}, nullptr);
  EXPECT_EQ(registeredPriorities(), allPriorities());
  for (const MRVSourceRow* row : forgottenSources())
    EXPECT_TRUE(MRVSharedLoader(*row).cache()->hasCacheForKey(addressFor(row->priority))) << row->name;
  EXPECT_EQ(app_.viewer.reloads, 1);
}

// ---- The Directory… sheet ----

NSControl* sheetControl(MRVDirectorySheet& sheet, const char* identifier) {
  // nullptr when no view has the identifier or the view is not a control.
  return dynamic_cast<NSControl*>(sheet.window()->contentView()->viewWithIdentifier(identifier));
}
void typeInto(MRVDirectorySheet& sheet, const char* identifier, const std::string& text) {
  NSControl* field = sheetControl(sheet, identifier);
  ASSERT_NE(field, nullptr) << identifier;
  // Sets the value directly; nothing goes through a field editor.
  field->setStringValue(text);
}
void tick(MRVDirectorySheet& sheet, const char* identifier, bool on) {
  auto* box = dynamic_cast<NSButton*>(sheetControl(sheet, identifier));
  ASSERT_NE(box, nullptr) << identifier;
  // Sets the check box without clicking, so no action is sent.
  box->setState(on ? NSOnState : NSOffState);
}

// Test says in words what a real directory answered.
TEST_F(PreferenceModuleTest, TheDirectorySheetsTestSaysWhatTheDirectoryAnswered) {
  // No secret store here: the sheet's password is the only one.
  ScopedEnvironment noBus({{"DBUS_SESSION_BUS_ADDRESS", std::nullopt}});
  // Two people, so an anonymous search that works reports "2 people".
  SlapdServer server({{"ada", {"ada@example.com"}, std::nullopt, std::nullopt},
                      {"bob", {"bob@example.com"}, std::nullopt, std::nullopt}});
  ASSERT_TRUE(server.running()) << server.error();
  // The sheet is made when shown and kept by the pane, so the test can drive it.
  pane().showDirectorySheet(nullptr);
  std::shared_ptr<MRVDirectorySheet> sheet = pane().directorySheet();
  ASSERT_TRUE(sheet);
  ASSERT_TRUE(sheet->window());
  struct Case {
    const char* name;
    std::string url, bindName, password;
    bool allowPlain;
    const char* answer;  // a part of what the sheet says
  };
  // The wrong-password and plain-LDAP cases differ only in allowPlain and the password. "nobody
  // there" uses a free port, and the last case leaves the address empty.
  const std::vector<Case> cases = {
      {"anonymous", server.url(), "", "", false, "it found 2 people"},
      {"the right password, allowed in the clear", server.url(), SlapdServer::kAdminDN, SlapdServer::kAdminPassword,
       true, "it found 2 people"},
      {"a wrong password", server.url(), SlapdServer::kAdminDN, "wrong", true, "refused the bind"},
      {"a password over plain LDAP", server.url(), SlapdServer::kAdminDN, SlapdServer::kAdminPassword, false,
       "the connection is not encrypted"},
      {"nobody there", "ldap://127.0.0.1:" + std::to_string(SlapdServer::freePort()), "", "", false,
       "could not be reached"},
      {"no server", "", "", "", false, "Enter the server address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    typeInto(*sheet, "server", c.url);
    typeInto(*sheet, "base", SlapdServer::kBaseDN);
    typeInto(*sheet, "bindName", c.bindName);
    typeInto(*sheet, "password", c.password);
    tick(*sheet, "allowPlainBind", c.allowPlain);
    sheet->test(nullptr);
    // The test runs in the background; this waits, with a limit of 15, until the sheet stops
    // testing.
    ASSERT_TRUE(pumpMainUntil([&] { return !sheet->isTesting(); }, 15));
    EXPECT_NE(sheet->answer().find(c.answer), std::string::npos) << sheet->answer();
    // In every case, the answer never repeats the admin password.
    EXPECT_EQ(sheet->answer().find(SlapdServer::kAdminPassword), std::string::npos);
  }
}

TEST_F(PreferenceModuleTest, SavingTheDirectorySheetWritesTheSettingsAndForgetsTheDirectorysPictures) {
  // Without a session bus there is no secret store, so a typed password cannot be kept.
  ScopedEnvironment noBus({{"DBUS_SESSION_BUS_ADDRESS", std::nullopt}});
  // Every source remembers its address, so the save's forgetting can be checked source by source.
  fillEverySource();
  pane().showDirectorySheet(nullptr);
  std::shared_ptr<MRVDirectorySheet> sheet = pane().directorySheet();
  ASSERT_TRUE(sheet);
  typeInto(*sheet, "server", "ldaps://directory.example.com");
  typeInto(*sheet, "base", "ou=people,dc=example,dc=com");
  typeInto(*sheet, "bindName", "cn=mail,dc=example,dc=com");
  tick(*sheet, "startTLS", true);

  // A typed password needs the secret store; without one nothing is written.
  typeInto(*sheet, "password", "typed-secret");
  // A refused save writes none of the settings and leaves the Directory pictures remembered.
  sheet->save(nullptr);
  EXPECT_NE(sheet->answer().find("the secret store refused it"), std::string::npos) << sheet->answer();
  EXPECT_NE(defaults().stringForKey("MRVDirectoryURL"), std::optional<std::string>("ldaps://directory.example.com"));
  EXPECT_TRUE(remembers(MRVSourceRowNamed("Directory")));

  typeInto(*sheet, "password", "");
  // With no password there is nothing for the store. The save writes each field to its setting,
  // the ticked startTLS included, and forgets only the Directory source.
  sheet->save(nullptr);
  EXPECT_EQ(defaults().stringForKey("MRVDirectoryURL"), std::optional<std::string>("ldaps://directory.example.com"));
  EXPECT_EQ(defaults().stringForKey("MRVDirectoryBaseDN"), std::optional<std::string>("ou=people,dc=example,dc=com"));
  EXPECT_EQ(defaults().stringForKey("MRVDirectoryBindDN"), std::optional<std::string>("cn=mail,dc=example,dc=com"));
  EXPECT_TRUE(defaults().boolForKey("MRVDirectoryStartTLS"));
  EXPECT_FALSE(defaults().boolForKey("MRVDirectoryAllowPlainBind"));
  // No password is kept in the settings, whether the key is absent or empty.
  EXPECT_EQ(defaults().stringForKey("MRVDirectoryBindPassword").value_or(""), "");
  EXPECT_FALSE(remembers(MRVSourceRowNamed("Directory")));
  // Another source's pictures are kept.
  EXPECT_TRUE(remembers(MRVSourceRowNamed("Gravatar")));

  // Shown again, it shows what was saved.
  pane().showDirectorySheet(nullptr);
  // Showing the sheet again refills its fields from the settings; the password field stays empty.
  EXPECT_EQ(sheetControl(*pane().directorySheet(), "server")->stringValue(), "ldaps://directory.example.com");
  EXPECT_EQ(sheetControl(*pane().directorySheet(), "password")->stringValue(), "");
}

TEST_F(PreferenceModuleTest, TheListsReloadFourSecondsAfterThePaneIsMade) {
  // Before the shared pane's own timers (made by an earlier test at the fixture's start time).
  clock_.set(1.7e9);
  // Making the pane starts its four-second timer at the time just set.
  pane();
  // At 3.9 seconds, one run-loop pass must not reload yet.
  clock_.advance(3.9);
  NSRunLoop::runOnce();
  EXPECT_EQ(app_.viewer.reloads, 0);
  // At 4.1 seconds in total the timer is due, and the lists reload once.
  clock_.advance(0.2);
  EXPECT_TRUE(pumpMainUntil([&] { return app_.viewer.reloads == 1; }));
}

// ---- The personal list ----

TEST_F(PreferenceModuleTest, ThePersonalListHasOneEntryPerAccountAddressInAccountOrder) {
  struct Case {
    const char* name;
    bool hostHasAccounts;
    std::vector<std::optional<std::string>> accounts;
    std::optional<std::string> newsletterBefore;
    std::vector<std::string> entries;
    std::optional<std::string> newsletterAfter;
  };
  const std::vector<Case> cases = {
      {"no accounts", true, {}, std::nullopt, {}, std::nullopt},
      {"a host without accounts", false, {}, std::nullopt, {}, std::nullopt},
      {"accounts without addresses, duplicates, odd addresses",
       true,
       {std::nullopt, "me@example.org", "", "Me@example.org", "me@example.org", "../a/b@example.org"},
       std::nullopt,
       {"me@example.org", "Me@example.org", "../a/b@example.org"},
       "me@example.org"},
      {"a newsletter address already set", true, {"me@example.org"}, "old@example.org", {"me@example.org"},
       "old@example.org"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new pane per case, reading this case's host.
    pane_.reset();
    // Cleared, so each case starts without a newsletter address unless it sets one.
    defaults().removeObjectForKey(kMRVNewsletterEmailKey);
    if (c.newsletterBefore) defaults().setObject(PlistValue(*c.newsletterBefore), kMRVNewsletterEmailKey);
    // This case's host takes the application role from the fixture's.
    FakeApp app(c.hostHasAccounts);
    for (const auto& a : c.accounts) app.addAccount(a);

    auto list = pane().personalAvatarArray();
    EXPECT_EQ(emailsOf(list), c.entries);
    for (const auto& e : list) {
      // -1 marks an entry for which no picture has been found yet.
      EXPECT_EQ(e->priority(), -1);
      EXPECT_TRUE(e->image());  // the placeholder
    }
    EXPECT_EQ(defaults().stringForKey(kMRVNewsletterEmailKey), c.newsletterAfter);
    // The refresh timer stops as soon as a pass ends with every address at a picture.
    EXPECT_EQ(pane().hasAllAvatars(), c.entries.empty());
    EXPECT_EQ(pane().personalAvatarUpdateTimer()->isValid(), !c.entries.empty());
    // The interface reads the same list by key.
    const KVValue rows = pane().valueForKeyPath("personalAvatarArray.email");
    ASSERT_TRUE(rows.get<KVArray>());
    EXPECT_EQ(rows.get<KVArray>()->size(), c.entries.size());
  }
}

TEST_F(PreferenceModuleTest, AnEmptyPersonalListSaysWhereTheHostTakesTheUsersAddresses) {
  struct Case {
    const char* name;
    std::optional<std::string> place;  // what the host calls it; none: the host does not say
    const char* language;
    std::string hint;
  };
  const std::vector<Case> cases = {
      {"the host's place", "Identities", "en", "Add your addresses in Identities."},
      {"in German", "Identities", "de", "Fügen Sie Ihre Adressen unter „Identities“ hinzu."},
      {"a host naming no place", std::nullopt, "en", "Add your addresses in your mail program's account settings."},
      {"a host naming an empty place", "", "de",
       "Fügen Sie Ihre Adressen in den Kontoeinstellungen Ihres Mail-Programms hinzu."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // LC_ALL is cleared, so LANGUAGE alone picks the language.
    ScopedEnvironment language({{"LANGUAGE", std::string(c.language)}, {"LC_ALL", std::nullopt}});
    pane_.reset();
    // A named place, even an empty one, uses the host that names it; no place uses the default
    // host.
    std::unique_ptr<FakeApp> app = c.place ? std::make_unique<FakeApp>(*c.place) : std::make_unique<FakeApp>();
    // Showing the pane loads its view and fills the hint, because the list starts empty.
    pane().willBeDisplayed();
    ASSERT_TRUE(pane().preferencesView());
    auto* hint = dynamic_cast<NSTextField*>(pane().preferencesView()->viewWithIdentifier("personalEmptyHint"));
    ASSERT_NE(hint, nullptr);
    EXPECT_FALSE(hint->isHidden());
    // A named place is quoted in the text; with no name or an empty one, the generic
    // account-settings wording is used.
    EXPECT_EQ(hint->stringValue(), c.hint);

    // The first address of the user's own replaces the text with the list.
    app->addAccount("me@example.org");
    // Updates the list directly instead of waiting for the timer.
    pane()._updatePersonalImages(nullptr);
    EXPECT_TRUE(hint->isHidden());
  }
}

TEST_F(PreferenceModuleTest, TheRefreshTimerAddsNewAccountsUntilEveryAddressHasAPicture) {
  // One account without a picture, so the list has one entry and the refresh timer runs.
  app_.addAccount("first@example.org");
  ASSERT_EQ(pane().personalAvatarArray().size(), 1u);
  ASSERT_TRUE(pane().personalAvatarUpdateTimer()->isValid());

  app_.addAccount("second@example.org");
  // One interval later, the timer's pass picks up the second account and appends it after the
  // first.
  clock_.advance(MRVPreferenceModule::kPersonalImagesInterval);
  ASSERT_TRUE(pumpMainUntil([&] { return pane().personalAvatarArray().size() == 2; }));
  EXPECT_EQ(emailsOf(pane().personalAvatarArray()),
            (std::vector<std::string>{"first@example.org", "second@example.org"}));
  // The newsletter address stays the first account's; the second does not replace it.
  EXPECT_EQ(defaults().stringForKey(kMRVNewsletterEmailKey), "first@example.org");

  NSImageRef found = imageWithPixels(2, 2, std::vector<std::uint32_t>(4, 0xff00ff00u));
  // Both addresses get a picture at AvatarsIo's priority, which leaves none at -1.
  pane().didLoadImage(found, "first@example.org", MRVSourceRowNamed("AvatarsIo").priority);
  pane().didLoadImage(found, "second@example.org", MRVSourceRowNamed("AvatarsIo").priority);
  EXPECT_TRUE(pane().hasAllAvatars());
  // Still running until a pass ends with every address known.
  EXPECT_TRUE(pane().personalAvatarUpdateTimer()->isValid());
  // The next pass finds every address with a picture and stops the timer.
  clock_.advance(MRVPreferenceModule::kPersonalImagesInterval);
  ASSERT_TRUE(pumpMainUntil([&] { return !pane().personalAvatarUpdateTimer()->isValid(); }));
}

TEST_F(PreferenceModuleTest, AFoundPictureReplacesOnlyAnEntryOfLowerPriorityAndEveryReportIsAnnounced) {
  app_.addAccount("a@example.org");
  app_.addAccount("b@example.org");
  // Counts notices for personalAvatarArray. Every didLoadImage must send exactly one, whether or
  // not anything changed.
  int announcements = 0;
  auto token = pane().observeKeyPath("personalAvatarArray", 0,
                                     [&](const std::string&, NSObject&, const KVChange&) { ++announcements; });
  NSImageRef first = imageWithPixels(2, 2, std::vector<std::uint32_t>(4, 0xff0000ffu));
  NSImageRef second = imageWithPixels(2, 2, std::vector<std::uint32_t>(4, 0xffff0000u));

  struct Step {
    const char* email;
    NSImageRef image;
    std::int32_t priority;
    NSImageRef expected;
    std::int32_t expectedPriority;
  };
  // Entries start at -1, so a first picture of any priority replaces the placeholder, and later
  // pictures replace it only with a strictly higher priority. The last step names an address not
  // in the list: it is still announced, no entry matches, and its expected values go unchecked.
  const std::vector<Step> steps = {
      {"a@example.org", first, 5, first, 5},    // -1 -> 5
      {"a@example.org", second, 5, first, 5},   // equal: kept
      {"a@example.org", second, 4, first, 5},   // lower: kept
      {"b@example.org", second, 0, second, 0},  // any known picture beats -1
      {"nobody@example.org", second, 7, nullptr, 0},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(std::string(s.email) + " " + std::to_string(s.priority));
    int before = announcements;
    pane().didLoadImage(s.image, s.email, s.priority);
    EXPECT_EQ(announcements, before + 1);
    for (const auto& e : pane().personalAvatarArray()) {
      if (e->email() != s.email) continue;
      EXPECT_EQ(e->image(), s.expected);
      EXPECT_EQ(e->priority(), s.expectedPriority);
    }
  }
  pane().removeObservation(token);
}

TEST_F(PreferenceModuleTest, ContactPhotosAreAskedOnlyForAddressesWithoutAPictureAndUnknownTagsAreIgnored) {
  // The address book reads vCards from this folder, which the MRVAddressBookPath setting names.
  const std::string contacts = home_.path() + "/contacts";
  fs::create_directories(contacts);
  defaults().setObject(PlistValue(contacts), "MRVAddressBookPath");
  ABAddressBook::sharedAddressBook().setRescanInterval(0);
  std::ofstream(contacts + "/me.vcf") << "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Me\r\nEMAIL:ME@Example.org\r\n"
                                         "EMAIL:known@example.org\r\nPHOTO;ENCODING=b;TYPE=PNG:"
                                      << oneLine(base64EncodedString(pngOf(8, 8, 200, 0, 0)))
                                      << "\r\nEND:VCARD\r\n";
  app_.addAccount("me@example.org");
  app_.addAccount("nocard@example.org");
  app_.addAccount("known@example.org");
  pane().didLoadImage(imageWithPixels(2, 2, std::vector<std::uint32_t>(4, 0xff00ff00u)), "known@example.org", 5);

  int announcements = 0;
  auto token = pane().observeKeyPath("personalAvatarArray", 0,
                                     [&](const std::string&, NSObject&, const KVChange&) { ++announcements; });
  // Data under a tag that no load handed out is dropped without a notice.
  pane().consumeImageData(pngOf(8, 8, 0, 0, 200), 424242);
  EXPECT_EQ(announcements, 0);

  pane().usePhotosFromAddressbook(nullptr);
  auto tags = pane().loadingTags();
  ASSERT_EQ(tags.size(), 1u);  // the card matches case-insensitively; no card, no load
  EXPECT_EQ(tags.begin()->second, "me@example.org");
  ASSERT_TRUE(pumpMainUntil([&] { return pane().loadingTags().empty(); }));
  EXPECT_EQ(announcements, 1);
  pane().removeObservation(token);
}

TEST_F(PreferenceModuleTest, AFinishedUploadShowsThePlaceholderAndAsksTheServiceAgain) {
  app_.addAccount("me@example.org");
  // Settling waits for the first AvatarsIo lookup for the account.
  ASSERT_TRUE(settle(pane().avatarsIoLoader()));
  // The request path is the client id followed by the address's MD5, as MD5Email gives it.
  const std::string path = "/clientA/" + MD5Email("me@example.org");
  auto asked = [&] {
    std::size_t n = 0;
    // Counts only requests for this address at medium size.
    for (const auto& r : server_.requests()) n += r.path == path && r.query == "size=medium";
    return n;
  };
  ASSERT_EQ(asked(), 1u);
  NSImageRef published = imageWithPixels(2, 2, std::vector<std::uint32_t>(4, 0xff00ff00u));
  // A found picture at priority 5 marks the address as having one.
  pane().didLoadImage(published, "me@example.org", 5);

  // Asking again without an upload in between is refused: the address was tried.
  pane()._updatePersonalImages(nullptr);
  ASSERT_TRUE(settle(pane().avatarsIoLoader()));
  EXPECT_EQ(asked(), 1u);

  // Reporting an upload puts the entry back to -1 with the placeholder and lets the loader ask for
  // the address again.
  pane().avatarsIoLoader().didUploadImageForEmail("me@example.org", 5);
  MRVAvatarRef entry = pane().personalAvatarArray().at(0);
  EXPECT_EQ(entry->priority(), -1);
  ASSERT_TRUE(entry->image());  // the placeholder
  EXPECT_NE(entry->image(), published);
  ASSERT_TRUE(settle(pane().avatarsIoLoader()));
  // The second request for the same address, made only after the upload.
  EXPECT_EQ(asked(), 2u);
}

}  // namespace

// ---- Setting a new picture: the three ways, the upload, and bad files ----

namespace {

// The one address whose picture these tests set.
constexpr const char* kMe = "me@example.org";

// A private runtime folder for the pane's picture files, and the service's upload routes: the
// token (transfer branch), the storage, the completion, and the published pictures.
class PersonalPictureTest : public PreferenceModuleTest {
 protected:
  // The private folder is made owner-only and named by XDG_RUNTIME_DIR before the base fixture
  // starts.
  void SetUp() override {
    runtimeDir_ = home_.path() + "/run";
    fs::create_directories(runtimeDir_);
    fs::permissions(runtimeDir_, fs::perms::owner_all, fs::perm_options::replace);
    env_ = std::make_unique<ScopedEnvironment>(ScopedEnvironment::Values{{"XDG_RUNTIME_DIR", runtimeDir_}});
    PreferenceModuleTest::SetUp();
    // An access token is set, so uploads can start.
    defaults().setObject(PlistValue("token"), kMRVAvatarsIoAccessTokenKey);
    // Every address has a published picture: a green one once anything was stored, else red.
    stored_ = servePictureUploads(server_, [](httplib::Response& res, bool stored) {
      answerWith(res, stored ? pngOf(12, 12, 0, 200, 0) : pngOf(12, 12, 200, 0, 0));
    });
  }
  void TearDown() override {
    // The environment is restored only after the base tear-down has dropped the pane.
    PreferenceModuleTest::TearDown();
    env_.reset();
  }

  // The pane shown with one account, its published picture found (AvatarsIo's priority), and its row
  // selected in the pane's table, as the user does before pressing a button.
  MRVAvatarRef paneWithMyAddress() {
    app_.addAccount(kMe);
    pane().willBeDisplayed();
    EXPECT_TRUE(settle(pane().avatarsIoLoader()));
    MRVAvatarRef entry = pane().personalAvatarArray().at(0);
    // The published red picture was found, at AvatarsIo's priority.
    EXPECT_EQ(entry->priority(), MRVSourceRowNamed("AvatarsIo").priority);
    // The table is looked up by identifier in the pane's view. A missing view or table leaves
    // table_ null, which the expectation below reports.
    table_ = pane().preferencesView() ? dynamic_cast<NSTableView*>(pane().preferencesView()->viewWithIdentifier("personalTable")) : nullptr;
    EXPECT_NE(table_, nullptr);
    // Selecting row 0 makes kMe the address the buttons act on.
    if (table_) table_->selectRow(0);
    return entry;
  }

  // Recorded requests with this method whose path starts with prefix; rfind at position 0 is a
  // prefix test.
  std::vector<RecordedRequest> requests(const std::string& method, const std::string& prefix) const {
    std::vector<RecordedRequest> out;
    for (const auto& r : server_.requests())
      if (r.method == method && r.path.rfind(prefix, 0) == 0) out.push_back(r);
    return out;
  }
  std::string writeFile(const std::string& name, const NSData& bytes) const {
    // Files go under the temporary home, and the full path is returned for dialog answers.
    const std::string path = home_.path() + "/" + name;
    EXPECT_TRUE(NSDataWriteToFile(bytes, path, true));
    return path;
  }

  std::string runtimeDir_;
  std::unique_ptr<ScopedEnvironment> env_;
  std::shared_ptr<std::atomic<bool>> stored_;
  NSTableView* table_ = nullptr;
};

// The first four bytes of a TIFF: "II*\0" for little-endian order or "MM\0*" for big-endian.
bool isTIFF(const std::string& bytes) { return bytes.rfind(std::string("II*\0", 4), 0) == 0 || bytes.rfind(std::string("MM\0*", 4), 0) == 0; }

}  // namespace

TEST_F(PersonalPictureTest, EachWayOfSettingAPictureUploadsItAndTheNewPictureComesBack) {
  // A blue PNG of 300 by 240, not square, so the size of what the pane sends can be checked
  // against it.
  const NSData portrait = pngOf(300, 240, 0, 0, 200);
  struct Case {
    const char* name;
    std::function<void(const std::string& file)> start;
    bool madeByThePane;  // a TIFF named like the address in the private folder, removed afterwards
  };
  const std::vector<Case> cases = {
      {"a chosen file",
       [this](const std::string& file) {
         // The open panel is answered with the file, then the button's action runs.
         dialogs::answerDialog("Open", dialogs::DialogAnswer{"Open", false, file});
         pane().selectPersonalAvatar(nullptr);
       },
       false},
      {"the picture taker",
       [this](const std::string& file) {
         // The picture taker is answered with its Set button and the file.
         dialogs::answerDialog(IKPictureTaker::kTitle, dialogs::DialogAnswer{IKPictureTaker::kSetButton, false, file});
         pane().launchPictureTaker(nullptr);
       },
       true},
      {"the contact card",
       [this](const std::string& file) {
         // The card's photo is only used for an address still without a picture.
         pane().personalAvatarArray().at(0)->setPriority(-1);
         const std::string contacts = home_.path() + "/contacts";
         fs::create_directories(contacts);
         defaults().setObject(PlistValue(contacts), "MRVAddressBookPath");
         ABAddressBook::sharedAddressBook().setRescanInterval(0);
         // The card's photo is the bytes of the same portrait file.
         auto bytes = NSDataWithContentsOfFile(file).value_or(NSData{});
         std::ofstream(contacts + "/me.vcf") << "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Me\r\nEMAIL:me@example.org\r\n"
                                                "PHOTO;ENCODING=b;TYPE=PNG:"
                                             << oneLine(base64EncodedString(bytes)) << "\r\nEND:VCARD\r\n";
         pane().usePhotosFromAddressbook(nullptr);
         // Waits for the address book load to finish.
         ASSERT_TRUE(pumpMainUntil([&] { return pane().loadingTags().empty(); }));
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new pane, no accounts and no recorded requests. stored_ starts false, so
    // the first picture served is red.
    pane_.reset();
    app_.accounts.clear();
    server_.clearRequests();
    *stored_ = false;
    MRVAvatarRef entry = paneWithMyAddress();
    const std::string file = writeFile("portrait.png", portrait);

    c.start(file);
    ASSERT_TRUE(settle(pane().avatarsIoLoader()));

    // The upload must show at least one token request, exactly one storage upload, and one
    // completion of the token tok1.
    auto tokens = requests("POST", "/v1/token");
    ASSERT_GE(tokens.size(), 1u);
    // The token request's JSON body names the file being uploaded.
    const auto announced = nlohmann::json::parse(tokens.front().body);
    auto puts = requests("PUT", "/storage/");
    ASSERT_EQ(puts.size(), 1u);
    EXPECT_EQ(requests("POST", "/v1/token/tok1/complete").size(), 1u);
    if (c.madeByThePane) {
      // A picture made by the pane is announced under the address, sent as TIFF, and comes out at
      // 200 by 200 pixels from the 300 by 240 source.
      EXPECT_EQ(announced["data"]["filename"], kMe);
      EXPECT_TRUE(isTIFF(puts.front().body));
      NSImageRef sent = NSImage::imageWithData(NSData(puts.front().body.begin(), puts.front().body.end()));
      ASSERT_TRUE(sent);
      EXPECT_EQ(sent->representations().at(0)->pixelsWide, 200);
      EXPECT_EQ(sent->representations().at(0)->pixelsHigh, 200);
      // Written only for the upload, into the private folder, and gone once it has ended.
      EXPECT_TRUE(fs::is_empty(runtimeDir_ + "/mirovia"));
    } else {
      // A chosen file keeps its own name and goes up byte for byte.
      EXPECT_EQ(announced["data"]["filename"], "portrait.png");
      EXPECT_EQ(puts.front().body, std::string(portrait.begin(), portrait.end()));
      EXPECT_TRUE(fs::exists(file));  // the user's own file is kept
    }
    // The finished upload made the loader ask again, and the new (green) picture arrived.
    EXPECT_EQ(entry->priority(), MRVSourceRowNamed("AvatarsIo").priority);
    ASSERT_TRUE(entry->image());
    // The middle pixel is green, the colour served only after a store, so the picture is the new
    // one.
    const int middle = entry->image()->representations().at(0)->pixelsWide / 2;
    EXPECT_EQ(pixel(*entry->image(), middle, middle).g, 200u);
  }
}

TEST_F(PersonalPictureTest, ThePictureTakerStartsFromTheKnownPictureAndACancelChangesNothing) {
  MRVAvatarRef entry = paneWithMyAddress();
  NSImageRef published = entry->image();
  // The picture taker will be cancelled.
  dialogs::answerDialog(IKPictureTaker::kTitle, dialogs::DialogAnswer{IKPictureTaker::kCancelButton, false, ""});
  pane().launchPictureTaker(nullptr);
  // The taker opens with the current picture and a 200-pixel limit on its output.
  EXPECT_EQ(IKPictureTaker::pictureTaker()->inputImage(), published);
  EXPECT_EQ(IKPictureTaker::pictureTaker()->outputImageMaxSize(), 200);
  ASSERT_TRUE(settle(pane().avatarsIoLoader()));
  // The cancel leaves the entry, its picture and the service alone, and no token is asked for.
  EXPECT_EQ(entry->priority(), MRVSourceRowNamed("AvatarsIo").priority);
  EXPECT_EQ(entry->image(), published);
  EXPECT_TRUE(requests("POST", "/v1/token").empty());

  // An entry still waiting for a picture starts from an empty well.
  entry->setPriority(-1);
  // Priority -1 counts as no picture, so the taker gets no input image.
  pane().launchPictureTaker(nullptr);
  EXPECT_EQ(IKPictureTaker::pictureTaker()->inputImage(), nullptr);

  // Without a selected row the buttons open nothing.
  dialogs::answerDialog(IKPictureTaker::kTitle, dialogs::DialogAnswer{IKPictureTaker::kSetButton, false,
                                                                   writeFile("p.png", pngOf(8, 8, 1, 2, 3))});
  // With no row selected, neither button opens anything, so the queued answer is still there to
  // take afterwards.
  table_->selectRow(-1);
  pane().launchPictureTaker(nullptr);
  pane().selectPersonalAvatar(nullptr);
  EXPECT_TRUE(dialogs::takeDialogAnswer(IKPictureTaker::kTitle).has_value());  // still unused
  EXPECT_TRUE(requests("POST", "/v1/token").empty());
}

TEST_F(PersonalPictureTest, BadChosenFilesLeaveThePaneUsable) {
  MRVAvatarRef entry = paneWithMyAddress();
  // A named pipe with a picture's extension; opening it for reading waits until a writer appears.
  const std::string fifo = home_.path() + "/pipe.png";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string huge = home_.path() + "/huge.png";
  { std::ofstream(huge).close(); }
  fs::resize_file(huge, 200u * 1024 * 1024);  // sparse: 200 MB announced, no disk used
  const std::string unreadable = writeFile("locked.png", pngOf(8, 8, 1, 2, 3));
  // No permission bits at all.
  fs::permissions(unreadable, fs::perms::none, fs::perm_options::replace);
  // Root can read the file anyway, in which case the upload goes ahead as it would for a good
  // file.
  const bool rootReadsAnything = ::access(unreadable.c_str(), R_OK) == 0;

  struct Case {
    const char* name;
    std::string file;
    bool announced;  // the upload got as far as asking the service for a token
  };
  // The FIFO and the oversized file stop before any token request, while a text file with a .png
  // name is still sent.
  const std::vector<Case> cases = {
      {"a FIFO", fifo, false},
      {"200 MB", huge, false},
      {"an unreadable file", unreadable, rootReadsAnything},
      // Files go up as they are; the service, not the pane, judges their content.
      {"not an image", writeFile("notes.png", dataFromString("just some text\n")), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.clearRequests();
    dialogs::answerDialog("Open", dialogs::DialogAnswer{"Open", false, c.file});
    pane().selectPersonalAvatar(nullptr);
    // Settling gets a limit of 20, wider than the other waits.
    ASSERT_TRUE(settle(pane().avatarsIoLoader(), 20));
    // announced says whether any token request was made.
    EXPECT_EQ(!requests("POST", "/v1/token").empty(), c.announced);
  }

  // The pane still sets a good picture afterwards.
  server_.clearRequests();
  // A good file after the bad ones still uploads once and brings a picture back at AvatarsIo's
  // priority.
  dialogs::answerDialog("Open", dialogs::DialogAnswer{"Open", false, writeFile("good.png", pngOf(20, 20, 9, 9, 9))});
  pane().selectPersonalAvatar(nullptr);
  ASSERT_TRUE(settle(pane().avatarsIoLoader()));
  EXPECT_EQ(requests("PUT", "/storage/").size(), 1u);
  EXPECT_EQ(entry->priority(), MRVSourceRowNamed("AvatarsIo").priority);
}
