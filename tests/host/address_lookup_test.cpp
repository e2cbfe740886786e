/*
 * Checks the plug-in's answers to the host address manager's three picture lookups. Each test gets
 * a fresh runtime class whose host methods are recording fakes, with the plug-in's methods added
 * and exchanged for the three lookups, so a message to a host lookup selector runs the plug-in,
 * which in turn consults the fake host. The plug-in's source table is swapped for seven rows whose
 * process-wide loaders log every start into gStarts. SetUp resets the registry, the loaders'
 * checked addresses, the log and the four switches before each test.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "TestEnvironment.h"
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

// ---- A host address manager, defined here through the runtime --------------------------------

struct FakeAddressManager : RTObject {
  using RTObject::RTObject;
  // What every fake host lookup returns; tests set it before each request.
  NSImageRef hostAnswer;
  std::vector<std::string> hostCalls;   // the host's own lookups, with their arguments
  // The fetch-state pointer the last full or fetch-state lookup received, used to check the
  // plug-in passes on the caller's own pointer.
  std::uint64_t* seenFetchState = nullptr;
  std::vector<std::string> cacheCalls;  // the two cache operations, with their arguments
  // The image from the last call of either cache method.
  NSImageRef cachedPicture;
};

// Valid because manager_ is a FakeAddressManager and the runtime passes it as self.
FakeAddressManager& fake(RTObject* self) { return *static_cast<FakeAddressManager*>(self); }

NSImageRef hostFull(RTObject* self, SEL, const std::string& address, const std::string& name,
                    std::uint64_t size, bool selected, std::uint64_t* fetchState) {
  fake(self).hostCalls.push_back("full " + address + " " + name + " " + std::to_string(size) + " " +
                                 (selected ? "selected" : "plain"));
  fake(self).seenFetchState = fetchState;
  return fake(self).hostAnswer;
}
NSImageRef hostFetchState(RTObject* self, SEL, const std::string& address, std::uint64_t* fetchState) {
  fake(self).hostCalls.push_back("fetchState " + address);
  fake(self).seenFetchState = fetchState;
  return fake(self).hostAnswer;
}
NSImageRef hostPlain(RTObject* self, SEL, const std::string& address) {
  fake(self).hostCalls.push_back("plain " + address);
  return fake(self).hostAnswer;
}
void hostSetCachedImage(RTObject* self, SEL, NSImageRef image, const std::string& address,
                        const std::string& name, std::uint64_t size, bool selected) {
  fake(self).cacheCalls.push_back("setCached " + address + " " + name + " " + std::to_string(size) + " " +
                                  (selected ? "selected" : "plain"));
  fake(self).cachedPicture = image;
}
void hostCacheImage(RTObject* self, SEL, NSImageRef image, const std::string& address) {
  fake(self).cacheCalls.push_back("cache " + address);
  fake(self).cachedPicture = image;
}

// A fresh host class with the plug-in's lookups copied on and exchanged, as at start-up.
RTClass* makePatchedHostClass() {
  // Each call gets a new class name, TestAddressManager0, TestAddressManager1 and so on, so no
  // test inherits an earlier test's exchanged methods.
  static std::atomic<int> counter{0};
  RTClass* cls = objc_createClass(RTRootClass(), ("TestAddressManager" + std::to_string(counter++)).c_str());
  class_addMethod(cls, MRVHost::selImageForMailAddressFull(), &hostFull);
  class_addMethod(cls, MRVHost::selImageForMailAddressFetchState(), &hostFetchState);
  class_addMethod(cls, MRVHost::selImageForMailAddress(), &hostPlain);
  class_addMethod(cls, MRVHost::selSetCachedImage(), &hostSetCachedImage);
  class_addMethod(cls, MRVHost::selCacheImage(), &hostCacheImage);
  // The plug-in's methods go on first, as the exchanges below name its Mirovia selectors on this
  // class.
  mrvAddAsCategoryToClass(MRVAddressManagerClass(), cls);
  // Only the three lookups are exchanged; the two cache selectors stay the fakes', so whatever the
  // plug-in pushes into the host cache lands in cacheCalls.
  mrvSwizzleMethod(cls, MRVHost::selImageForMailAddressFull(), MRVHost::selMiroviaImageForMailAddressFull(), false);
  mrvSwizzleMethod(cls, MRVHost::selImageForMailAddressFetchState(),
                   MRVHost::selMiroviaImageForMailAddressFetchState(), false);
  mrvSwizzleMethod(cls, MRVHost::selImageForMailAddress(), MRVHost::selMiroviaImageForMailAddress(), false);
  return cls;
}

// ---- Sources that record their starts -------------------------------------------------------

struct StartRecord {
  std::string source;
  std::string email;
  std::int64_t size;
  bool started;  // what the loader base's start sequence answered
  bool operator==(const StartRecord&) const = default;
};

// Shared log of all seven recording loaders, guarded by gStartsLock; tests read it through
// starts().
std::mutex gStartsLock;
std::vector<StartRecord> gStarts;

// A source that never finds anything and has no cache.
struct NothingSource : MRVAvatarSource {
  std::optional<MRVFoundPicture> lookUp(MRVLookupContext&, std::size_t) const override { return std::nullopt; }
};

class RecordingLoader : public MRVAvatarLoader {
 public:
  explicit RecordingLoader(std::string name)
      : MRVAvatarLoader({"Recording", 0, "RecordingQueue", nullptr, "none", nullptr, true, {}, false, false, nullptr,
                         nullptr},
                        std::make_shared<NothingSource>(), nullptr),
        name_(std::move(name)) {}
  // Lets the base decide first and records its answer, so a loader asked about an address it
  // already tried shows up with started false, as in the forgetting test.
  bool loadImageForEmail(const std::optional<std::string>& email, std::int64_t size) override {
    bool started = MRVAvatarLoader::loadImageForEmail(email, size);
    std::lock_guard<std::mutex> guard(gStartsLock);
    gStarts.push_back({name_, email.value_or("<none>"), size, started});
    return started;
  }

 private:
  std::string name_;
};

// One loader per N, made on first use and never freed, so it keeps its checked addresses across
// tests until SetUp clears them; N indexes names, 0 being addressbook and 6 company.
template <int N>
MRVAvatarLoader& recordingLoader() {
  static const char* const names[] = {"addressbook", "gravatar", "avatarsio", "flickr", "googleplus",
                                      "facebook", "company"};
  static RecordingLoader* const loader = new RecordingLoader(names[N]);
  return *loader;
}

// Rows of the table's shape whose loaders record what they were asked.
MRVSourceRow recordingRow(const char* name, const char* switchKey, MRVAvatarLoader& (*loader)()) {
  return {name, 0, "", "", "", switchKey, false, {}, true, true, nullptr, loader};
}
// Row order is start order: with every switch on, flickr starts before googleplus, facebook and
// company.
const std::vector<MRVSourceRow> kTestSources = {
    recordingRow("addressbook", nullptr, &recordingLoader<0>),
    recordingRow("gravatar", nullptr, &recordingLoader<1>),
    recordingRow("avatarsio", nullptr, &recordingLoader<2>),
    recordingRow("flickr", "MRVUseFlickr", &recordingLoader<3>),
    recordingRow("googleplus", "MRVUseGooglePlus", &recordingLoader<4>),
    recordingRow("facebook", "MRVUseFacebook", &recordingLoader<5>),
    recordingRow("company", "MRVUseCompany", &recordingLoader<6>),
};

enum class Variant { Full, FetchState, Plain };

class AddressLookup : public ::testing::Test {
 protected:
  // Swaps in the recording table and clears each recording loader's checked addresses, since those
  // loaders outlive tests; then empties the registry and the log, turns the four switches off and
  // makes manager_ an instance of a fresh class.
  void SetUp() override {
    MRVSetSourceStartTableForTesting(&kTestSources);
    for (const auto& entry : kTestSources) entry.sharedLoader().clearCheckedAvatars();
    MRVAvatarLoader::allAvatars().removeAllAvatars();
    {
      std::lock_guard<std::mutex> guard(gStartsLock);
      gStarts.clear();
    }
    for (const char* key : {"MRVUseFlickr", "MRVUseGooglePlus", "MRVUseFacebook", "MRVUseCompany"}) {
      NSUserDefaults::standardUserDefaults().setBool(false, key);
    }
    manager_.isa = makePatchedHostClass();
  }
  // Gives the plug-in its own table back and empties the registry so neither carries into later
  // tests.
  void TearDown() override {
    MRVSetSourceStartTableForTesting(nullptr);
    MRVAvatarLoader::allAvatars().removeAllAvatars();
  }

  // Full sends the name "Ann Example" and selected true along with the size; Plain sends neither
  // size nor fetch state.
  NSImageRef request(Variant variant, const std::string& address, std::uint64_t photoSize = 32,
                     std::uint64_t* fetchState = nullptr) {
    switch (variant) {
      case Variant::Full:
        return msgSend<MRVHost::ImageForMailAddressFull>(&manager_, MRVHost::selImageForMailAddressFull(),
                                                         address, "Ann Example", photoSize, true, fetchState);
      case Variant::FetchState:
        return msgSend<MRVHost::ImageForMailAddressFetchState>(
            &manager_, MRVHost::selImageForMailAddressFetchState(), address, fetchState);
      case Variant::Plain:
        return msgSend<MRVHost::ImageForMailAddress>(&manager_, MRVHost::selImageForMailAddress(), address);
    }
    // Reached only for a value outside the three variants.
    return nullptr;
  }

  static std::vector<StartRecord> starts() {
    std::lock_guard<std::mutex> guard(gStartsLock);
    return gStarts;
  }

  ScopedTempHome home_;
  FakeAddressManager manager_;
};

// A new 100×100 image on each call, so pictures can be told apart by object identity.
NSImageRef picture() { return NSImage::imageWithSize(NSMakeSize(100, 100)); }

}  // namespace

// With a registry entry of priority 4, every variant returns the registry's object after asking
// the host once, and starts no source. The picture is resized to 48×48, or 26×26 for a full
// request with photo size 0. Only the full and plain lookups push it into the host cache, and only
// when the host's answer is not that very object.
TEST_F(AddressLookup, RegistryHitAnswersTheRegistryPictureSizedForDisplay) {
  struct Case {
    const char* label;
    Variant variant;
    std::uint64_t photoSize;
    enum { HostNone, HostOther, HostSame } host;
    std::vector<std::string> cacheCalls;
    NSSize size;
    std::string hostCall;
  };
  const std::string a = "ann@example.com";
  const std::vector<Case> cases = {
      {"five arguments, host answers none", Variant::Full, 32, Case::HostNone,
       {"setCached ann@example.com Ann Example 32 selected"}, {48, 48}, "full ann@example.com Ann Example 32 selected"},
      {"five arguments, photo size 0", Variant::Full, 0, Case::HostOther,
       {"setCached ann@example.com Ann Example 0 selected"}, {26, 26}, "full ann@example.com Ann Example 0 selected"},
      {"five arguments, host has the very same picture", Variant::Full, 32, Case::HostSame, {}, {48, 48},
       "full ann@example.com Ann Example 32 selected"},
      {"fetch state, host answers none", Variant::FetchState, 0, Case::HostNone, {}, {48, 48},
       "fetchState ann@example.com"},
      {"fetch state, host answers another picture", Variant::FetchState, 0, Case::HostOther, {}, {48, 48},
       "fetchState ann@example.com"},
      {"one argument, host answers none", Variant::Plain, 0, Case::HostNone, {"cache ann@example.com"}, {48, 48},
       "plain ann@example.com"},
      {"one argument, host has the very same picture", Variant::Plain, 0, Case::HostSame, {}, {48, 48},
       "plain ann@example.com"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    NSImageRef registered = picture();
    MRVAvatarLoader::allAvatars().setAvatar(a, MRVAvatar::avatarWithImage(registered, a, 4));
    manager_.hostCalls.clear();
    manager_.cacheCalls.clear();
    manager_.cachedPicture = nullptr;
    // HostNone gives no picture, HostSame the registered object itself, HostOther a different new
    // picture.
    manager_.hostAnswer = c.host == Case::HostNone ? nullptr : c.host == Case::HostSame ? registered : picture();
    // A marker: the plug-in is expected to hand the pointer to the host and leave the value at 3.
    std::uint64_t fetchState = 3;

    NSImageRef answer = request(c.variant, a, c.photoSize, &fetchState);

    EXPECT_EQ(answer, registered) << "the registry's own object, not a copy";
    EXPECT_EQ(registered->size(), c.size);
    EXPECT_EQ(manager_.hostCalls, std::vector<std::string>{c.hostCall}) << "the host always answers first";
    EXPECT_EQ(manager_.cacheCalls, c.cacheCalls);
    if (!c.cacheCalls.empty()) {
      EXPECT_EQ(manager_.cachedPicture, registered);
    }
    // The plain lookup takes no pointer, so seenFetchState may still hold the previous case's and
    // is not checked.
    if (c.variant != Variant::Plain) {
      EXPECT_EQ(manager_.seenFetchState, &fetchState);
    }
    EXPECT_EQ(fetchState, 3u);
    EXPECT_TRUE(starts().empty()) << "a hit starts no source";
  }
}

// Each request uses a new address, miss0 to miss11 over four cases by three variants, so no loader
// has tried it. The host's answer comes back untouched, nothing is cached, and each enabled source
// starts once, at size 100 whatever size was asked.
TEST_F(AddressLookup, MissAnswersTheHostAndStartsTheEnabledSourcesInOrder) {
  struct Case {
    const char* label;
    std::vector<const char*> settingsOn;
    std::vector<std::string> started;
  };
  const std::vector<Case> cases = {
      {"all switches off", {}, {"addressbook", "gravatar", "avatarsio"}},
      {"company icons on", {"MRVUseCompany"}, {"addressbook", "gravatar", "avatarsio", "company"}},
      {"facebook and flickr on", {"MRVUseFacebook", "MRVUseFlickr"},
       {"addressbook", "gravatar", "avatarsio", "flickr", "facebook"}},
      {"all on", {"MRVUseCompany", "MRVUseGooglePlus", "MRVUseFacebook", "MRVUseFlickr"},
       {"addressbook", "gravatar", "avatarsio", "flickr", "googleplus", "facebook", "company"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    for (Variant variant : {Variant::Full, Variant::FetchState, Variant::Plain}) {
      SCOPED_TRACE(std::string(c.label) + ", variant " + std::to_string(static_cast<int>(variant)));
      for (const char* key : {"MRVUseFlickr", "MRVUseGooglePlus", "MRVUseFacebook", "MRVUseCompany"}) {
        NSUserDefaults::standardUserDefaults().setBool(false, key);
      }
      for (const char* key : c.settingsOn) NSUserDefaults::standardUserDefaults().setBool(true, key);
      const std::string address = "miss" + std::to_string(n++) + "@example.com";
      {
        std::lock_guard<std::mutex> guard(gStartsLock);
        gStarts.clear();
      }
      // n was already raised for the address, so the first request (n 1) gets a host picture, the
      // second (n 2) none, and so on alternately.
      NSImageRef hostPicture = n % 2 ? picture() : nullptr;
      manager_.hostAnswer = hostPicture;
      manager_.cacheCalls.clear();

      EXPECT_EQ(request(variant, address), hostPicture);

      std::vector<StartRecord> expected;
      // Expected in table order, not the order the switches were set: with facebook and flickr on,
      // flickr starts first.
      for (const std::string& source : c.started) expected.push_back({source, address, 100, true});
      EXPECT_EQ(starts(), expected);
      EXPECT_TRUE(manager_.cacheCalls.empty());
      if (hostPicture) {
        EXPECT_EQ(hostPicture->size(), NSMakeSize(100, 100)) << "the host's picture is not resized";
      }
    }
  }
}

// An entry without a picture is a miss: both requests answer the host's nothing, and only the
// first starts the three always-on sources.
TEST_F(AddressLookup, RepeatedMissesStartNothingNewAndEmptyEntriesAreMisses) {
  const std::string address = "bob@example.com";
  // An entry without a picture only marks an address as tried: still a miss.
  MRVAvatarLoader::allAvatars().setAvatar(address, MRVAvatar::emptyAvatarForEmail(address));
  manager_.hostAnswer = nullptr;
  EXPECT_EQ(request(Variant::Full, address), nullptr);
  EXPECT_EQ(request(Variant::Plain, address), nullptr);
  // Every source tried it the first time: the repeat does not even ask them.
  std::vector<StartRecord> expected = {
      {"addressbook", address, 100, true}, {"gravatar", address, 100, true}, {"avatarsio", address, 100, true},
  };
  EXPECT_EQ(starts(), expected);
}

// A source that forgot the address, or was switched on, is asked again by the next miss.
TEST_F(AddressLookup, AMissAfterForgettingOrASwitchAsksTheSourcesAgain) {
  const std::string address = "dora@example.com";
  manager_.hostAnswer = nullptr;
  request(Variant::Full, address);
  request(Variant::Full, address);
  // Three starts from the first miss and none from the second, as every enabled source had tried
  // the address.
  EXPECT_EQ(starts().size(), 3u);

  recordingLoader<1>().clearCheckedAvatars();
  // With gravatar's checked addresses cleared, the miss asks all three enabled loaders again, but
  // only gravatar starts; the other two answer false, as the six records below show.
  request(Variant::Full, address);
  std::vector<StartRecord> expected = {
      {"addressbook", address, 100, true},  {"gravatar", address, 100, true}, {"avatarsio", address, 100, true},
      {"addressbook", address, 100, false}, {"gravatar", address, 100, true}, {"avatarsio", address, 100, false},
  };
  EXPECT_EQ(starts(), expected);

  NSUserDefaults::standardUserDefaults().setBool(true, "MRVUseFlickr");
  request(Variant::Full, address);
  // Turning flickr on makes the next miss add four records, the tenth being flickr's start with
  // true; a further miss adds none.
  ASSERT_EQ(starts().size(), 10u);
  EXPECT_EQ(starts()[9], (StartRecord{"flickr", address, 100, true}));
  request(Variant::Full, address);
  EXPECT_EQ(starts().size(), 10u);
}

// With the host answering nothing, a registry picture of priority 4 is pushed into the host cache
// once; once the host answers with that same object it is not pushed again, and a merged picture
// of priority 7 replaces it both in the answer and in the cache.
TEST_F(AddressLookup, ALaterPictureReplacesTheOneInTheHostCache) {
  const std::string address = "carol@example.com";
  NSImageRef first = picture();
  MRVAvatarLoader::allAvatars().setAvatar(address, MRVAvatar::avatarWithImage(first, address, 4));
  manager_.hostAnswer = nullptr;
  EXPECT_EQ(request(Variant::Plain, address), first);
  manager_.hostAnswer = manager_.cachedPicture;  // the host now answers from its cache

  EXPECT_EQ(request(Variant::Plain, address), first);
  EXPECT_EQ(manager_.cacheCalls.size(), 1u) << "the same object is not pushed again";

  NSImageRef better = picture();
  ASSERT_TRUE(MRVAvatarLoader::allAvatars().mergeImage(better, address, 7));
  EXPECT_EQ(request(Variant::Plain, address), better);
  EXPECT_EQ(manager_.cacheCalls.size(), 2u);
  EXPECT_EQ(manager_.cachedPicture, better);
}
