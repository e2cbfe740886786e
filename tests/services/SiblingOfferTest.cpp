// The offer of sibling plug-ins: which listed plug-in is offered (not loaded in the class
// table), the alert's texts and icon (served by a recording server), the answers and the
// setting that silences the offer, damaged lists, and the once-per-process guard.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "PrivateDesktop.h"
#include "RecordingServer.h"
#include "TestEnvironment.h"
#include "appkit/NSWindow.h"
#include "appkit/NSWorkspace.h"
#include "appkit/WindowToolkit.h"
#include "foundation/NSBundle.h"
#include "foundation/NSData.h"
#include "foundation/NSUserDefaults.h"
#include "foundation/RunLoop.h"
#include "runtime/Runtime.h"
#include "services/VLMailPluginHelper.h"

namespace fs = std::filesystem;

namespace {

// The alert's title. offer() and TearDown queue and take the scripted answer under it, and `shown`
// compares against it, so a different title leaves every answer unused and `shown` false.
const std::string kTitle = "More Plugins from Velorim";

// A sibling as the list names it; `installed` makes its class known to the runtime.
struct Sibling {
  // Names the runtime class, the entry's name and the product page path at once; an empty string
  // yields an entry without a pluginClass key.
  std::string pluginClass;
  bool installed;
};

class SiblingOfferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    usePrivateDesktop();  // no browser of the machine opens a product page
    NSRunLoop::setMainThreadToCurrent();
    windowtoolkit::started();
    // The PNG is read once and captured by value, so every request to /icon.png is served the same
    // bytes.
    NSData png = *NSDataWithContentsOfFile(std::string(MRV_SOURCE_DIR) + "/plugin/resources/Mirovia.png");
    // The dot is escaped so only /icon.png matches; other paths, such as /missing.png in the alert
    // test, reach no route.
    server_.on("GET", "/icon\\.png", [png](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(png.begin(), png.end()), "image/png");
    });
  }
  // Removes an answer no alert consumed, so it cannot answer an alert in the next test.
  void TearDown() override { dialogs::takeDialogAnswer(kTitle); }

  static NSUserDefaults& defaults() { return NSUserDefaults::standardUserDefaults(); }

  static PlistDict entry(const std::string& name, const std::string& description = "A plug-in.") {
    return {{"name", PlistValue(name)},
            {"description", PlistValue(description)},
            {"productURL", PlistValue("https://www.velorim.com/plugins/" + name + "/")}};
  }

  // Writes a list of the siblings (named after their classes) and answers the path.
  std::string writeList(const std::vector<Sibling>& siblings) {
    PlistArray entries;
    for (const Sibling& s : siblings) {
      // The class is created only when absent, so cases and tests can reuse a name such as
      // SiblingOfferA; nothing here removes a class, so a name once installed stays loaded for the
      // rest of the process.
      if (s.installed && !objc_getClass(s.pluginClass.c_str())) objc_createClass(RTRootClass(), s.pluginClass.c_str());
      PlistDict e = entry(s.pluginClass);
      // Without this key the entry has no class to look up, which the first test expects to count
      // as missing.
      if (!s.pluginClass.empty()) e["pluginClass"] = PlistValue(s.pluginClass);
      // Each entry points at the recording server, so an alert fetches its icon locally.
      e["iconURL"] = PlistValue(server_.baseURL() + "/icon.png");
      entries.push_back(PlistValue(std::move(e)));
    }
    // The root dictionary with the VelorimPlugins array is the shape the damaged-list test breaks
    // one part at a time.
    return writeFile(PlistToXML(PlistValue(PlistDict{{"VelorimPlugins", PlistValue(std::move(entries))}})));
  }
  std::string writeFile(const std::string& text) {
    // The counter gives each list its own file, list-1.plist, list-2.plist and so on, so a case
    // never reads an earlier case's list.
    std::string path = home_.path() + "/list-" + std::to_string(++lists_) + ".plist";
    std::ofstream(path) << text;
    return path;
  }

  // Offers from the list, answering the alert (if one comes); answers the product page opened,
  // or "" when none, and whether the alert was shown.
  struct Outcome {
    bool shown;
    std::string opened;
  };
  Outcome offer(const std::string& list, const std::string& button = "Yes", bool tick = false) {
    // Both records keep growing across calls; counting first lets the outcome look only at what
    // this call added.
    const std::size_t shown = dialogs::shownDialogTitles().size();
    const std::size_t opened = NSWorkspace::sharedWorkspace().openedURLs().size();
    // The answer is queued before the call because the alert is shown and answered within
    // offerPluginFromList; taking it afterwards drops it when no alert came.
    dialogs::answerDialog(kTitle, {button, tick, ""});
    VLMailPluginHelper::offerPluginFromList(list);
    dialogs::takeDialogAnswer(kTitle);
    std::vector<std::string> titles = dialogs::shownDialogTitles();
    std::vector<std::string> urls = NSWorkspace::sharedWorkspace().openedURLs();
    // One offer may open at most one page.
    EXPECT_LE(urls.size(), opened + 1);
    // Shown needs a new title that is also the newest one; opened is the newest URL only when the
    // count grew, else "".
    return {titles.size() > shown && titles.back() == kTitle, urls.size() > opened ? urls.back() : ""};
  }

  ScopedEnvironment environment_{ScopedEnvironment::withoutProxies()};
  ScopedTempHome home_;
  RecordingServer server_;
  int lists_ = 0;
};

TEST_F(SiblingOfferTest, OnlyAPluginWhoseClassIsNotLoadedIsOffered) {
  struct Case {
    const char* name;
    std::vector<Sibling> siblings;
    std::string offered;  // "" for no offer
  };
  const std::vector<Case> cases = {
      {"all installed", {{"SiblingOfferA", true}, {"SiblingOfferB", true}}, ""},
      {"one missing", {{"SiblingOfferA", true}, {"SiblingOfferMissing", false}, {"SiblingOfferB", true}},
       "https://www.velorim.com/plugins/SiblingOfferMissing/"},
      {"no class named: counts as missing", {{"SiblingOfferA", true}, {"", false}}, "https://www.velorim.com/plugins//"},
      {"an empty list", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string list = writeList(c.siblings);
    for (int round = 0; round < 5; ++round) {  // the pick is random: the one candidate every time
      Outcome outcome = offer(list);
      EXPECT_EQ(outcome.shown, !c.offered.empty());
      EXPECT_EQ(outcome.opened, c.offered);
    }
  }
}

TEST_F(SiblingOfferTest, EveryMissingPluginCanBeOffered) {
  const std::string list = writeList({{"SiblingOfferX", false}, {"SiblingOfferY", false}});
  std::set<std::string> offered;
  // The loop stops once both pages were seen; if each pick were even, 64 equal picks would have a
  // chance of 2^-63.
  for (int round = 0; round < 64 && offered.size() < 2; ++round) offered.insert(offer(list).opened);
  EXPECT_EQ(offered.size(), 2u) << "64 picks of two never took one of them";
}

TEST_F(SiblingOfferTest, TheCheckBoxIsStoredWhicheverButtonAndSilencesTheOfferForGood) {
  const std::string list = writeList({{"SiblingOfferLonely", false}});
  const std::string page = "https://www.velorim.com/plugins/SiblingOfferLonely/";
  struct Case {
    const char* button;
    bool tick;
    std::string opened;
  };
  const Case cases[] = {{"Yes", false, page}, {"Not now", false, ""}, {"Yes", true, page}, {"Not now", true, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.button) + (c.tick ? " with the box ticked" : ""));
    // Cleared before each case, so the first offer always shows and the count below proves this
    // offer wrote the key.
    defaults().removeObjectForKey(kVLDontAskForPluginsKey);

    Outcome first = offer(list, c.button, c.tick);
    EXPECT_TRUE(first.shown);
    EXPECT_EQ(first.opened, c.opened);
    // Counting in the persistent domain tells a stored false from an absent key, which boolForKey
    // alone reads the same.
    ASSERT_EQ(defaults().persistentDomain().count(kVLDontAskForPluginsKey), 1u) << "written also when unticked";
    EXPECT_EQ(defaults().boolForKey(kVLDontAskForPluginsKey), c.tick);

    Outcome next = offer(list);  // a later start
    // Whichever button was pressed, the alert comes back only when the box was left unticked.
    EXPECT_EQ(next.shown, !c.tick);
  }
}

TEST_F(SiblingOfferTest, TheAlertShowsNameAndDescriptionLiterallyWithTheServedIcon) {
  // Texts with %@, %d, %s and %% must come out unchanged, so they must not be used as format
  // strings.
  PlistDict e = entry("100% Mail %@", "Saves 50%d of your time %s %%.");
  e["iconURL"] = PlistValue(server_.baseURL() + "/icon.png");
  std::shared_ptr<NSAlert> alert = VLMailPluginHelper::alertForPlugin(e);

  EXPECT_EQ(alert->messageText(), kTitle);
  EXPECT_EQ(alert->informativeText(),
            "Velorim offers more great plugins extending Mail's functionality. One of these plugins is '100% Mail "
            "%@':\n\nSaves 50%d of your time %s %%.\n\nDo you want to find our more about this plugin?");
  EXPECT_EQ(alert->buttonTitles(), (std::vector<std::string>{"Yes", "Not now"}));
  EXPECT_EQ(alert->level(), CGWindowLevelForKey(11));
  EXPECT_TRUE(alert->showsSuppressionButton());
  EXPECT_FALSE(alert->suppressionButtonState());
  ASSERT_NE(alert->icon(), nullptr);
  EXPECT_FALSE(alert->icon()->representations().empty());
  // Building one alert fetches its icon exactly once.
  ASSERT_EQ(server_.requestCount(), 1u);
  EXPECT_EQ(server_.requests()[0].path, "/icon.png");

  // An icon that does not load leaves the platform's own.
  for (const std::string& url : {server_.baseURL() + "/missing.png", std::string("not a url"), std::string()}) {
    e["iconURL"] = PlistValue(url);
    EXPECT_EQ(VLMailPluginHelper::alertForPlugin(e)->icon(), nullptr) << url;
  }
}

TEST_F(SiblingOfferTest, ADamagedListOffersNothing) {
  // Each list is damaged one step further in: file, XML, root type, member presence, member type,
  // entry type.
  const std::vector<std::pair<const char*, std::string>> lists = {
      {"missing file", home_.path() + "/nowhere.plist"},
      {"not a property list", writeFile("<plist><dict><key>VelorimPlugins</key><array><dict>")},
      {"root is an array", writeFile(PlistToXML(PlistValue(PlistArray{PlistValue(entry("x"))})))},
      {"no list member", writeFile(PlistToXML(PlistValue(PlistDict{{"Other", PlistValue(1)}})))},
      {"list member not an array", writeFile(PlistToXML(PlistValue(PlistDict{{"VelorimPlugins", PlistValue("x")}})))},
      {"entries not dictionaries",
       writeFile(PlistToXML(PlistValue(PlistDict{{"VelorimPlugins", PlistValue(PlistArray{PlistValue("x"), PlistValue(3)})}})))},
  };
  for (const auto& [name, path] : lists) {
    SCOPED_TRACE(name);
    Outcome outcome = offer(path);
    EXPECT_FALSE(outcome.shown);
    EXPECT_EQ(outcome.opened, "");
  }
}

TEST_F(SiblingOfferTest, OnlyTheFirstCallInAProcessDoesTheWork) {
  // Icons of the real list are not fetched from the maker's site: every load fails at once.
  ScopedEnvironment noNetwork{{{"https_proxy", "http://127.0.0.1:1"}, {"http_proxy", "http://127.0.0.1:1"}}};
  const std::size_t shown = dialogs::shownDialogTitles().size();
  // This first call, ending early, still spends the guard, so the second call shows nothing even
  // with the setting cleared and an answer queued.
  defaults().setBool(true, kVLDontAskForPluginsKey);
  VLMailPluginHelper::checkForVelorimPlugins();  // ends early
  defaults().setBool(false, kVLDontAskForPluginsKey);
  // Queued so that an alert, if the second call did show one, would be answered rather than waited
  // on.
  dialogs::answerDialog(kTitle, {"Not now", false, ""});
  VLMailPluginHelper::checkForVelorimPlugins();
  EXPECT_EQ(dialogs::shownDialogTitles().size(), shown);

  // The bundle's own list would have been offered.
  auto bundle = NSBundle::bundleWithPath(MRV_BUNDLE_PATH);
  ASSERT_TRUE(bundle);
  std::optional<std::string> list = bundle->pathForResource(kVLPluginInfoResource, "plist");
  ASSERT_TRUE(list);
  // Called directly, the list does produce an alert, so the silence above came from the guard and
  // not from an empty list; the answer queued above serves it.
  VLMailPluginHelper::offerPluginFromList(*list);
  ASSERT_EQ(dialogs::shownDialogTitles().size(), shown + 1);
  EXPECT_EQ(dialogs::shownDialogTitles().back(), kTitle);
}

}  // namespace
