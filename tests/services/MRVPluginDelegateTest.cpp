// The services object inside the stand-in host: the welcome dialog and the newsletter window
// that follows it, the daily personal-image reminder (time from the manual clock), and the
// newsletter subscription against a recording server on 127.0.0.1. Dialogs are answered by
// title in advance.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "HostClasses.h"
#include "RecordingServer.h"
#include "TestEnvironment.h"
#include "appkit/NSControl.h"
#include "appkit/WindowToolkit.h"
#include "foundation/NSUserDefaults.h"
#include "foundation/RunLoop.h"
#include "host/MRVBundle.h"
#include "host/MRVHostInterface.h"
#include "host/NSObject+MRVObject.h"
#include "prefs/MRVPreferenceModule.h"
#include "prefs/NSBundle+VLMRVLocalization.h"
#include "services/MRVAlertPanel.h"
#include "services/MRVPluginDelegate.h"

using namespace mailhost;

namespace {

// The same key form as in the client's own tests: its "us7" label sends requests to
// "us7.localhost".
const std::string kKey = "5ad0c3e91b7f42e6a8d3c0f7b2e14a96-us7";

std::size_t shownCount(const std::string& title) {
  const auto titles = dialogs::shownDialogTitles();
  return static_cast<std::size_t>(std::count(titles.begin(), titles.end(), title));
}

void answer(const std::string& title, const std::string& button, bool suppress = false) {
  dialogs::answerDialog(title, dialogs::DialogAnswer{button, suppress, ""});
}

// True if any line contains `text` anywhere, so log lines with a prefix or suffix still match.
bool contains(const std::vector<std::string>& lines, const std::string& text) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

class PluginDelegateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    NSRunLoop::setMainThreadToCurrent();
    registerHostClasses();
    RTSetApplication(&app_);
    NSUserDefaults& defaults = NSUserDefaults::standardUserDefaults();
    // Nothing reaches the outside: the services point at the recording server.
    const std::string local = server_.baseURL();
    // Every external service points at the recording server, so no test reaches the network. The
    // address book is read from the temporary home.
    defaults.setObject(PlistValue("http://localhost:" + std::to_string(server_.port())), kMRVMailChimpAPIHostKey);
    defaults.setObject(PlistValue(kKey), kMRVMailChimpAPIKeyKey);
    for (const char* key : {"MRVAvatarsIoURL", "MRVGravatarURL"}) defaults.setObject(PlistValue(local), key);
    defaults.setObject(PlistValue(home_.path() + "/contacts"), "MRVAddressBookPath");
    // The pane lives for the process; its preferences window starts closed in every test.
    RTObject* pane = &MRVPreferenceModule::sharedInstance();
    PreferencesController& controller = PreferencesController::shared();
    // The controller is shared for the whole process, so the pane and its toolbar item are added
    // only the first time.
    if (!controller.ownerNamed("Mirovia")) {
      // As the preferences hook adds it: the module, then its toolbar item.
      msgSend<MRVHost::prefs::AddPreferenceNamed>(&controller, MRVHost::prefs::selAddPreferenceNamed(),
                                                  std::string("Mirovia"), pane);
      NSToolbar& toolbar = *controller.window->toolbar();
      toolbar.insertItemWithItemIdentifier("Mirovia", static_cast<std::int64_t>(toolbar.items().size()));
    }
    // Each test starts with the preferences window closed, so `preferencesShowPane` reflects only
    // what the test itself did.
    controller.window->orderOut(nullptr);
    // The delegate is created after the defaults are written, so its client takes the key set
    // above.
    delegate_ = MRVPluginDelegate::create();
  }
  void TearDown() override {
    // Creating a delegate changes the class-wide client timeout, as the first test below checks,
    // so it is put back after every test.
    ChimpKit::setTimeout(10);
    RTSetApplication(nullptr);
  }

  // Moves the manual clock and runs what became due.
  void advance(double seconds) {
    clock_.advance(seconds);
    // The manual clock does not move by itself. After a jump, the loop is pumped until no queued
    // block is left and no timer is due at once, for at most 5 seconds.
    pumpMainUntil([] { return !NSRunLoop::hasPendingBlocks() && NSRunLoop::secondsUntilNextTimer() != 0; }, 5);
  }
  bool preferencesShowPane() const {
    const PreferencesController& c = PreferencesController::shared();
    // The pane counts as shown only when the window is visible and "Mirovia" is its selected pane.
    return c.window->isVisible() && c.window->selectedPane() == "Mirovia";
  }

  ScopedEnvironment environment_{ScopedEnvironment::withoutProxies()};
  ScopedTempHome home_;
  ScopedManualClock clock_;
  RecordingServer server_;
  MailApplication app_;
  std::shared_ptr<MRVPluginDelegate> delegate_;
};

// ---- Welcome ----

TEST_F(PluginDelegateTest, TheInterfaceFileConnectsTheNewsletterWindowWithTheAddressAndTheSubscribeButton) {
  ASSERT_NE(delegate_->newsletterWindow(), nullptr);
  EXPECT_FALSE(delegate_->newsletterWindow()->isVisible());
  // Creating the delegate set the client timeout to 15 seconds.
  EXPECT_EQ(ChimpKit::timeout(), 15u);
  EXPECT_EQ(delegate_->chimpKit().apiKey(), kKey);
}

TEST_F(PluginDelegateTest, TheFirstWelcomeIsFollowedByTheNewsletterWindowWhateverTheAnswer) {
  struct Case {
    std::string button;
    bool opensPreferences;
  };
  for (const Case& c : {Case{"Not now", false}, Case{"Yes", true}}) {
    SCOPED_TRACE(c.button);
    // Removing the flag makes each pass behave like a first start.
    NSUserDefaults::standardUserDefaults().removeObjectForKey(kMRVShowedWelcomeKey);
    PreferencesController::shared().window->orderOut(nullptr);
    auto delegate = MRVPluginDelegate::create();
    NSWindowRef window = delegate->newsletterWindow();
    ASSERT_NE(window, nullptr);
    const std::size_t before = shownCount(kMRVWelcomeTitle);

    answer(kMRVWelcomeTitle, c.button);
    delegate->showWelcome();
    EXPECT_EQ(shownCount(kMRVWelcomeTitle), before + 1);
    EXPECT_EQ(preferencesShowPane(), c.opensPreferences);
    // Remembered at once, before the window appears.
    EXPECT_TRUE(NSUserDefaults::standardUserDefaults().boolForKey(kMRVShowedWelcomeKey));
    // At 1.4 seconds the window is still hidden and at 1.5 seconds it is shown, so it is opened by
    // a timer that fires between the two.
    advance(1.4);
    EXPECT_FALSE(window->isVisible());
    advance(0.1);
    EXPECT_TRUE(window->isVisible());
    EXPECT_TRUE(window->isKeyWindow());
    EXPECT_EQ(window->level(), CGWindowLevelForKey(10));
    window->orderOut(nullptr);
  }
}

TEST_F(PluginDelegateTest, WithoutADisplayTheWelcomeWaitsForALaterStart) {
  // With neither display variable set, the window toolkit does not start.
  ScopedEnvironment noDisplay({{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}});
  ASSERT_EQ(windowtoolkit::ifStarted(), nullptr);
  NSUserDefaults::standardUserDefaults().removeObjectForKey(kMRVShowedWelcomeKey);
  const std::size_t before = shownCount(kMRVWelcomeTitle);
  delegate_->showWelcome();
  advance(1.5);
  EXPECT_EQ(shownCount(kMRVWelcomeTitle), before);
  // Nothing was shown and the flag was not written, so a later start with a display still offers
  // the welcome.
  EXPECT_FALSE(NSUserDefaults::standardUserDefaults().boolForKey(kMRVShowedWelcomeKey));
  EXPECT_FALSE(delegate_->newsletterWindow()->isVisible());
}

TEST_F(PluginDelegateTest, LaterStartsOfferTheSiblingPluginInsteadOfTheWelcome) {
  // The offer fetches the sibling's icon from its web site: a dead proxy keeps that here.
  ScopedEnvironment deadProxy({{"https_proxy", "http://127.0.0.1:9"}, {"HTTPS_PROXY", "http://127.0.0.1:9"}});
  NSUserDefaults& defaults = NSUserDefaults::standardUserDefaults();
  defaults.setBool(true, kMRVShowedWelcomeKey);
  const std::size_t welcomes = shownCount(kMRVWelcomeTitle);
  const std::size_t dialogs = dialogs::shownDialogTitles().size();
  answer("More Plugins from Velorim", "Not now");
  delegate_->showWelcome();
  advance(1.5);
  EXPECT_EQ(shownCount(kMRVWelcomeTitle), welcomes);
  EXPECT_FALSE(delegate_->newsletterWindow()->isVisible());
  // The sibling offer asked the user instead (once per process: ctest runs each test alone).
  EXPECT_EQ(dialogs::shownDialogTitles().size(), dialogs + 1);
  EXPECT_TRUE(defaults.objectForKey("VelorimDontAskForPlugins").has_value());
}

TEST_F(PluginDelegateTest, GermanUsersGetTheDialogsAndTheNewsletterWindowInGerman) {
  ScopedEnvironment german({{"LANGUAGE", std::nullopt}, {"LC_ALL", std::nullopt}, {"LC_MESSAGES", std::nullopt},
                            {"LANG", "de_DE.UTF-8"}});
  // The translating load of interface files, as the bootstrap installs it.
  static const bool exchanged = [] {
    MRVPluginLoad();
    mrvSwizzleMethod(NSBundle::runtimeClass(), NSBundle::selLoadNibNamed(), MRVSelMiroviaLoadNibNamed(), false);
    return true;
  }();
  ASSERT_TRUE(exchanged);
  auto delegate = MRVPluginDelegate::create();
  NSWindowRef window = delegate->newsletterWindow();
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(window->title(), "Mirovia-Newsletter");
  std::vector<std::string> buttons;
  for (const NSViewRef& view : window->contentView()->subviews())
    if (auto* button = dynamic_cast<NSButton*>(view.get())) buttons.push_back(button->title());
  // The button titles come from the translated interface file, in the file's order.
  EXPECT_EQ(buttons, (std::vector<std::string>{"Nein, danke", "Abonnieren"}));

  // The German buttons answer (an unknown title would press the default "Ja").
  const std::string welcome = "Willkommen bei Mirovia";
  answer(welcome, "Nicht jetzt");
  delegate->showWelcome();
  EXPECT_EQ(shownCount(welcome), 1u);
  EXPECT_FALSE(preferencesShowPane());

  // The reminder's box is kept under the German title.
  NSUserDefaults::standardUserDefaults().setObject(PlistValue("german@example.org"), kAccountAddressKey);
  MRVPreferenceModule::sharedInstance()._updatePersonalImages(nullptr);
  const std::string reminder = "Mirovia: Erinnerung an Ihr eigenes Bild";
  answer(reminder, "Mein Kontaktbild verwenden", /*suppress=*/true);
  delegate->personalImageReminder();
  EXPECT_EQ(shownCount(reminder), 1u);
  // The box is stored under the German title, and the English title's key stays false.
  EXPECT_TRUE(NSUserDefaults::standardUserDefaults().boolForKey(reminder));
  EXPECT_FALSE(NSUserDefaults::standardUserDefaults().boolForKey(kMRVReminderTitle));
}

// ---- Personal-image reminder ----

class ReminderTest : public PluginDelegateTest {
 protected:
  // The user's accounts get one address of their own that has no picture yet.
  void addAddressWithoutPicture(const std::string& address) {
    // The account address is set and the pane's personal images are rebuilt, so the delegate sees
    // an address that has no picture.
    NSUserDefaults::standardUserDefaults().setObject(PlistValue(address), kAccountAddressKey);
    MRVPreferenceModule::sharedInstance()._updatePersonalImages(nullptr);
    ASSERT_FALSE(delegate_->hasAllAvatars());
  }
  static std::size_t reminders() { return shownCount(kMRVReminderTitle); }
};

TEST_F(ReminderTest, EveryAddressWithAPictureMeansNoReminderNowOrLater) {
  addAddressWithoutPicture("pictured@example.org");
  MRVPreferenceModule& pane = MRVPreferenceModule::sharedInstance();
  for (const MRVAvatarRef& entry : pane.personalAvatarArray())
    pane.didLoadImage(imageWithPixels(4, 4, std::vector<std::uint32_t>(16, 0xFF000000)), entry->email(), 5);
  ASSERT_TRUE(delegate_->hasAllAvatars());

  const std::size_t before = reminders();
  delegate_->personalImageReminder();
  // A full day passes without a reminder, so none was scheduled either.
  advance(86400);
  EXPECT_EQ(reminders(), before);
}

TEST_F(ReminderTest, LaterAsksAgainOneDayLaterAndYesOpensThePane) {
  addAddressWithoutPicture("later@example.org");
  const std::size_t before = reminders();
  answer(kMRVReminderTitle, "Later");
  delegate_->personalImageReminder();
  // "Later" shows the reminder now and leaves the preferences closed.
  EXPECT_EQ(reminders(), before + 1);
  EXPECT_FALSE(preferencesShowPane());

  answer(kMRVReminderTitle, "Yes");
  // The next reminder is due exactly 86400 seconds later: at 86399 seconds it has not appeared,
  // and one more second brings it.
  advance(86399);
  EXPECT_EQ(reminders(), before + 1);
  advance(1);
  EXPECT_EQ(reminders(), before + 2);
  EXPECT_TRUE(preferencesShowPane());

  // "Yes" is no promise either: the day after, the reminder comes again.
  answer(kMRVReminderTitle, "Later");
  advance(86400);
  EXPECT_EQ(reminders(), before + 3);
  // Pressing "Yes" also schedules the next day's reminder. The key stays false because the box was
  // never ticked.
  EXPECT_FALSE(NSUserDefaults::standardUserDefaults().boolForKey(kMRVReminderTitle));
}

TEST_F(ReminderTest, ATickedBoxEndsTheReminders) {
  addAddressWithoutPicture("ticked@example.org");
  const std::size_t before = reminders();
  answer(kMRVReminderTitle, "Later", /*suppress=*/true);
  delegate_->personalImageReminder();
  EXPECT_EQ(reminders(), before + 1);
  EXPECT_TRUE(NSUserDefaults::standardUserDefaults().boolForKey(kMRVReminderTitle));

  // The next run stops without a dialog and schedules nothing: days pass in silence.
  for (int day = 0; day < 3; ++day) advance(86400);
  EXPECT_EQ(reminders(), before + 1);
}

TEST_F(ReminderTest, UseMyContactImageAsksTheAddressBookAndRemindsAgain) {
  const std::string address = "card@example.org";
  // A contact card with a photo for the address.
  {
    std::filesystem::create_directories(home_.path() + "/contacts");
    std::ofstream card(home_.path() + "/contacts/card.vcf");
    // A card whose EMAIL matches the account address and carries an inline PHOTO, placed in the
    // address book directory named in SetUp.
    card << "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Card Owner\r\nEMAIL:" << address
         << "\r\nPHOTO;ENCODING=b;TYPE=PNG:"
            "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg=="
            "\r\nEND:VCARD\r\n";
  }
  addAddressWithoutPicture(address);
  const std::size_t before = reminders();
  answer(kMRVReminderTitle, "Use my Contact Image");
  delegate_->personalImageReminder();
  EXPECT_EQ(reminders(), before + 1);
  // Choosing the contact image starts a load in the pane, and the reminder still comes again the
  // next day.
  EXPECT_FALSE(MRVPreferenceModule::sharedInstance().loadingTags().empty());

  answer(kMRVReminderTitle, "Later");
  advance(86400);
  EXPECT_EQ(reminders(), before + 2);
}

// ---- Newsletter ----

class NewsletterTest : public PluginDelegateTest {
 protected:
  void serve(int status, const std::string& body) {
    // Every API call gets this status and body, as in the client's own tests.
    server_.on("POST", "/1\\.3/", [status, body](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(body, "application/json");
    });
  }
  // Shows the window first, so the tests can check that sending or refusing hides it.
  void showWindow() { delegate_->newsletterWindow()->makeKeyAndOrderFront(nullptr); }
};

TEST_F(NewsletterTest, WithoutAnAddressTheWindowHidesAndNothingIsSent) {
  serve(200, "true");
  NSUserDefaults::standardUserDefaults().removeObjectForKey(kMRVNewsletterEmailKey);
  showWindow();
  LogCapture log;
  // With no address stored, the window is hidden and nothing is sent or logged.
  delegate_->registerNewsletter(nullptr);
  EXPECT_FALSE(delegate_->newsletterWindow()->isVisible());
  EXPECT_FALSE(delegate_->chimpKit().isRunning());
  // The pump always runs the full 0.2 seconds, giving any stray request time to reach the server
  // before the count is checked.
  pumpMainUntil([] { return false; }, 0.2);
  EXPECT_EQ(server_.requestCount(), 0u);
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(NewsletterTest, TheSubscribeButtonSendsOneSubscriptionAndLogsTheAnswerAsASuccess) {
  struct Case {
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {200, "true"},
      {500, R"({"error":"Invalid Mailchimp List ID: 4c1e9a7f62","code":200})"},
  };
  NSUserDefaults::standardUserDefaults().setObject(PlistValue("reader@example.com"), kMRVNewsletterEmailKey);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    // Clearing the record of each pass makes the request count refer to this click only.
    server_.clearRequests();
    serve(c.status, c.body);
    showWindow();
    LogCapture log;
    // The window's own button, as a click sends it.
    NSView* subscribe = nullptr;
    // The button is found by its identifier "subscribe", so the check clicks the control the
    // interface file wired up.
    for (const NSViewRef& view : delegate_->newsletterWindow()->contentView()->subviews())
      if (view->identifier() == "subscribe") subscribe = view.get();
    auto* button = dynamic_cast<NSButton*>(subscribe);
    ASSERT_NE(button, nullptr);
    button->performClick();
    EXPECT_FALSE(delegate_->newsletterWindow()->isVisible());
    // Even status 500 with an error body is logged as a success, in two lines: the status code
    // first, then the body.
    ASSERT_TRUE(pumpMainUntil([&] { return contains(log.lines(), "Response String: "); }));

    const std::vector<std::string> lines = log.lines();
    EXPECT_EQ(lines, (std::vector<std::string>{"HTTP Status Code: " + std::to_string(c.status),
                                               "Response String: " + c.body}));
    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].query, "method=listSubscribe");
    const nlohmann::json sent = nlohmann::json::parse(httplib::detail::decode_url(requests[0].body, false));
    // Every scalar is sent as a string, the flags "false" and "true" included, and only
    // "merge_vars" is a nested object. The list id and the names are fixed.
    const nlohmann::json expected = {
        {"apikey", kKey},           {"id", "4c1e9a7f62"},       {"email_address", "reader@example.com"},
        {"double_optin", "false"},  {"send_welcome", "true"},   {"update_existing", "true"},
        {"merge_vars", {{"FNAME", "First"}, {"LNAME", "Last"}}},
    };
    EXPECT_EQ(sent, expected);
    for (const auto& [key, value] : sent.items())
      EXPECT_TRUE(key == "merge_vars" ? value.is_object() : value.is_string()) << key;
  }
}

TEST_F(NewsletterTest, AKeyThatWouldChooseAnotherHostSendsNothingAndNeverReachesTheLog) {
  const std::string hostile = "0123456789abcdef0123456789abcdef-evil.example#";
  NSUserDefaults::standardUserDefaults().setObject(PlistValue(hostile), kMRVMailChimpAPIKeyKey);
  NSUserDefaults::standardUserDefaults().setObject(PlistValue("reader@example.com"), kMRVNewsletterEmailKey);
  serve(200, "true");
  // A new delegate is created so its client picks up the hostile key written just above.
  auto delegate = MRVPluginDelegate::create();
  LogCapture log;
  delegate->registerNewsletter(nullptr);
  // The failure is logged as "Response Error: ". No request went out, no status line was written,
  // and no line shows the start of the key.
  ASSERT_TRUE(pumpMainUntil([&] { return contains(log.lines(), "Response Error: "); }));
  EXPECT_EQ(server_.requestCount(), 0u);
  for (const std::string& line : log.lines()) {
    EXPECT_EQ(line.find("0123456789abcdef"), std::string::npos) << line;
    EXPECT_EQ(line.find("HTTP Status Code"), std::string::npos) << line;
  }
}

}  // namespace
