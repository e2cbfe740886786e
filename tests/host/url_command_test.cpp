/*
 * Checks, in a single child process, how the URL handler installed by the plug-in's start-up sorts
 * incoming URL events. runURLTable first creates the host's mail-application class with
 * hostHandleURL as its handler. It then loads and initializes the plug-in and sends one event per
 * table row to an object of that class. Before each row it stores a picture for kAddress and
 * clears the recorders. After each row it checks whether the picture was forgotten, whether the
 * host's handler received the same event and reply exactly once, and that neither the reply nor
 * the event's direct object changed.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "ChildChecks.h"
#include "TestEnvironment.h"
#include "appkit/NSImage.h"
#include "core/MRVAvatar.h"
#include "core/MRVAvatarLoader.h"
#include "foundation/NSAppleEventDescriptor.h"
#include "host/MRVBundle.h"
#include "host/MRVHostInterface.h"
#include "host/MRVMailApp.h"
#include "runtime/Runtime.h"

// URLs opened in the host reach the plug-in's handler first once the start-up has exchanged
// it with the host's. The exchange is process-wide, so the table runs in a fresh process (a
// re-executed death-test child) and reports what it found.

namespace {

// The host's own handler: which events and replies it was given.
std::vector<const NSAppleEventDescriptor*> gHostEvents;
std::vector<const NSAppleEventDescriptor*> gHostReplies;
// Records pointers rather than copies, so a row can check that the host was handed the very
// objects that were sent.
void hostHandleURL(RTObject*, SEL, NSAppleEventDescriptor* event, NSAppleEventDescriptor* reply) {
  gHostEvents.push_back(event);
  gHostReplies.push_back(reply);
}

constexpr const char* kAddress = "dave@example.com";

// True while the shared avatar loader still holds an image for kAddress; after a refresh row it
// must be false.
bool pictureKnown() { return MRVAvatarLoader::allAvatars().imageForEmail(kAddress) != nullptr; }

void runURLTable() {
  // Every file the plug-in writes goes under a private temporary home, with the XDG data and
  // config folders inside it.
  ScopedTempHome home;
  ScopedEnvironment xdg({{"XDG_DATA_HOME", home.path() + "/data"}, {"XDG_CONFIG_HOME", home.path() + "/config"}});
  // The host class and its own handler must exist before the plug-in loads and initializes,
  // because the start-up exchanges the handler it finds on that class; these steps must keep this
  // order.
  RTClass* mailApp = objc_createClass(RTRootClass(), MRVHost::kMailAppClass);
  class_addMethod(mailApp, MRVHost::selHandleGURLAppleEvent(), &hostHandleURL);
  MRVPluginLoad();
  msgSendClass<MRVHost::Initialize>(MRVBundleClass(), MRVHost::selInitialize());
  // Messages to this instance go to whatever method the exchange left installed for the selector.
  RTObject app(mailApp);

  struct Case {
    const char* url;  // none: an event without a direct object
    // clears means a refresh is expected to forget the stored pictures; reachesHost means the
    // event must be passed on to the host's handler.
    bool clears;
    bool reachesHost;
  };
  // As the rows show, the scheme matches in any case but the host only as lowercase "refresh". A
  // path, query or fragment still refreshes. A mirovia URL that is not a refresh is swallowed.
  // Every other scheme, text that is not a URL and an event without a URL go to the host.
  const Case cases[] = {
      {"mirovia://refresh", true, false},
      {"MIROVIA://refresh", true, false},
      {"MiRoViA://refresh", true, false},
      {"mirovia://Refresh", false, false},
      {"mirovia://refresh/some/path?force=1", true, false},
      {"mirovia://refresh?x=1#top", true, false},
      {"mirovia://other", false, false},
      {"mirovia:refresh", false, false},
      {"mirovia-x://refresh", false, true},
      {"mailto:dave@example.com", false, true},
      {"https://example.com/refresh", false, true},
      {"not a url", false, true},
      {nullptr, false, true},
  };
  for (const Case& c : cases) {
    const std::string name = c.url ? c.url : "(no direct object)";
    // Stores the picture again on every row, so each row starts with it known and a clear can be
    // detected.
    MRVAvatarLoader::allAvatars().setAvatar(
        kAddress, MRVAvatar::avatarWithImage(NSImage::imageWithSize(NSMakeSize(100, 100)), kAddress, 4));
    gHostEvents.clear();
    gHostReplies.clear();
    // A default descriptor carries no direct object, which covers the null-url row.
    NSAppleEventDescriptor event = c.url ? NSAppleEventDescriptor::getURLEvent(c.url) : NSAppleEventDescriptor();
    NSAppleEventDescriptor reply;

    msgSend(&app, MRVHost::selHandleGURLAppleEvent(), &event, &reply);

    // Passes when whether the picture is still known is the opposite of whether a clear was
    // expected.
    check(pictureKnown() != c.clears, name + (c.clears ? ": the pictures were forgotten" : ": the pictures stay"));
    if (c.reachesHost) {
      // Compares addresses: the forwarded event and reply must be the very objects that were sent,
      // delivered once.
      check(gHostEvents.size() == 1 && gHostEvents[0] == &event && gHostReplies[0] == &reply,
            name + ": the host's handler got the event and the reply once");
    } else {
      check(gHostEvents.empty(), name + ": the host's handler was not called");
    }
    check(!reply.stringValue() && !reply.paramDescriptorForKeyword(keyDirectObject), name + ": the reply is untouched");
    const NSAppleEventDescriptor* direct = event.paramDescriptorForKeyword(keyDirectObject);
    // Compares as an optional string, so an event that lost its string value fails this check.
    check(c.url ? direct && direct->stringValue() == std::optional<std::string>(c.url) : direct == nullptr,
          name + ": the event is unchanged");
  }
  finishChild();
}

}  // namespace

TEST(URLCommand, RefreshForgetsThePicturesAndOtherURLsReachTheHost) {
  // The threadsafe style re-executes the test binary for the child, so the process-wide exchange
  // starts fresh and never reaches other tests.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(runURLTable(), ::testing::ExitedWithCode(0), "");
}
