// The plug-in's services in the host, on a screen: loading the bundle schedules the welcome
// dialog (2.5 s), the newsletter window follows 1.5 s after the answer, the update check hands
// off at 5 s, and the personal-image reminder comes after 30 minutes (manual clock); on later
// starts the sibling offer takes the welcome's place, and without the plug-in manager the
// update check offers its download. With MIROVIA_SCREENSHOT_DIR set, the tests also save them
// as "plugin-welcome.png", "plugin-newsletter.png", "plugin-reminder.png",
// "plugin-sibling-offer.png", "plugin-update-manager.png" and the first start's dialogs as a
// person meets them, "first-start-1.png" to "first-start-3.png", there (scripts/screenshots
// does this for the README).
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <cstdlib>
#include <sstream>
#include <string>

#include "Commands.h"
#include "HostClasses.h"
#include "TestEnvironment.h"
#include "appkit/NSControl.h"
#include "appkit/WindowToolkit.h"
#include "foundation/NSFileManager.h"
#include "foundation/NSUserDefaults.h"
#include "foundation/RunLoop.h"
#include "gtkui/GtkRealizer.h"
#include "gtkui/GtkUI.h"
#include "prefs/MRVPreferenceModule.h"
#include "services/MRVPluginDelegate+Update.h"
#include "services/MRVPluginDelegate.h"
#include "util/MRVPluginBundle.h"

using namespace mailhost;

namespace {

std::size_t shownCount(const std::string& title) {
  const auto titles = dialogs::shownDialogTitles();
  return static_cast<std::size_t>(std::count(titles.begin(), titles.end(), title));
}

bool containsText(const std::vector<std::string>& texts, const std::string& text) {
  return std::find(texts.begin(), texts.end(), text) != texts.end();
}

TEST(PluginServicesGui, WelcomeNewsletterWindowAndReminderAppearOnTheirTimers) {
  ASSERT_TRUE(gtkui::start()) << "no display; run through tests/support/with-display";
  ScopedTempHome home;
  ScopedManualClock clock;
  NSUserDefaults& defaults = NSUserDefaults::standardUserDefaults();
  // Offline: every service the plug-in could ask is an address that refuses at once.
  const std::string offline = "http://127.0.0.1:9";
  for (const char* key : {"MRVGravatarURL", "MRVAvatarsIoURL", "MRVFlickrAPIURL", "MRVFlickrWebURL",
                          "MRVGoogleProfilesURL", "MRVGooglePlusURL", "MRVFacebookURL", "MRVFacebookGraphURL"})
    defaults.setObject(PlistValue(offline), key);
  defaults.setObject(PlistValue(offline), kMRVMailChimpAPIHostKey);
  defaults.setBool(false, "MRVUseCompany");
  defaults.setObject(PlistValue("me@example.org"), kAccountAddressKey);
  defaults.setObject(PlistValue("me@example.org"), kMRVNewsletterEmailKey);
  // The update check (5 s) finds no plug-in manager here; its alert is not part of this test.
  defaults.setBool(true, "MPTSuppressMissingMPMAlert");

  const char* dir = std::getenv("MIROVIA_SCREENSHOT_DIR");
  const std::string pictures = dir ? dir : "";
  if (!pictures.empty()) {
    dialogs::screenshotDialog(kMRVWelcomeTitle, pictures + "/plugin-welcome.png");
    dialogs::screenshotDialog(kMRVReminderTitle, pictures + "/plugin-reminder.png");
  }
  dialogs::answerDialog(kMRVWelcomeTitle, dialogs::DialogAnswer{"Not now", false, ""});
  // The box is ticked so that nothing stays scheduled after the test.
  dialogs::answerDialog(kMRVReminderTitle, dialogs::DialogAnswer{"Later", true, ""});

  startApplication();
  std::ostringstream err;
  ASSERT_EQ(startBundle(MRV_BUNDLE_PATH, err), std::nullopt) << err.str();
  // The pane keeps the list of the user's own addresses that the reminder asks about.
  MRVPreferenceModule::sharedInstance();
  auto advance = [&](double seconds) {
    clock.advance(seconds);
    gtkui::runUntilIdle(10);
  };

  advance(2.4);
  EXPECT_EQ(shownCount(kMRVWelcomeTitle), 0u);
  advance(0.1);
  EXPECT_EQ(shownCount(kMRVWelcomeTitle), 1u);

  const NSWindowRef& window = MRVPluginDelegate::sharedDelegate().newsletterWindow();
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(gtkui::gtkWindowFor(*window), nullptr);
  advance(1.5);
  GtkWindow* shown = gtkui::gtkWindowFor(*window);
  ASSERT_NE(shown, nullptr);
  EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(shown)));
  const std::vector<std::string> texts = gtkui::visibleTexts(GTK_WIDGET(shown));
  // (Texts that do not edit are drawn by their cells, so the buttons and the address are read.)
  for (const char* text : {"me@example.org", "Subscribe", "No Thanks"}) {
    EXPECT_TRUE(containsText(texts, text)) << text;
  }
  if (!pictures.empty()) {
    EXPECT_TRUE(gtkui::savePNG(GTK_WIDGET(shown), pictures + "/plugin-newsletter.png"));
  }

  GtkWidget* noThanks = gtkui::findButton(GTK_WIDGET(shown), "No Thanks");
  ASSERT_NE(noThanks, nullptr);
  g_signal_emit_by_name(noThanks, "clicked");
  gtkui::runUntilIdle(10);
  EXPECT_FALSE(window->isVisible());

  // The update check runs at 5 s; without the plug-in manager here it says so in the log.
  LogCapture log;
  auto updateChecked = [&] {
    for (const std::string& line : log.lines())
      if (line.find("MPTLaunchCommandForBundle") != std::string::npos) return true;
    return false;
  };
  advance(0.9);
  EXPECT_FALSE(updateChecked());
  advance(0.2);
  EXPECT_TRUE(updateChecked());

  advance(1800 - 5.1 - 0.1);
  EXPECT_EQ(shownCount(kMRVReminderTitle), 0u);
  advance(0.2);
  EXPECT_EQ(shownCount(kMRVReminderTitle), 1u);
  EXPECT_TRUE(defaults.boolForKey(kMRVReminderTitle));
}

TEST(PluginServicesGui, LaterStartsOfferASiblingAndTheMissingManagerItsDownload) {
  ASSERT_TRUE(gtkui::start()) << "no display; run through tests/support/with-display";
  ScopedTempHome home;
  ScopedManualClock clock;
  // The sibling's icon comes from its web site; a dead proxy keeps the test off the network.
  ScopedEnvironment deadProxy({{"https_proxy", "http://127.0.0.1:9"}, {"HTTPS_PROXY", "http://127.0.0.1:9"}});
  NSUserDefaults& defaults = NSUserDefaults::standardUserDefaults();
  const std::string offline = "http://127.0.0.1:9";
  for (const char* key : {"MRVGravatarURL", "MRVAvatarsIoURL", "MRVFlickrAPIURL", "MRVFlickrWebURL",
                          "MRVGoogleProfilesURL", "MRVGooglePlusURL", "MRVFacebookURL", "MRVFacebookGraphURL"})
    defaults.setObject(PlistValue(offline), key);
  defaults.setBool(false, "MRVUseCompany");
  defaults.setBool(true, kMRVShowedWelcomeKey);
  // No plug-in manager anywhere: an empty applications folder and a private desktop.
  defaults.setObject(PlistValue(home.path()), kPlatformLocalApplicationsFolderKey);

  startApplication();
  std::ostringstream err;
  ASSERT_EQ(startBundle(MRV_BUNDLE_PATH, err), std::nullopt) << err.str();
  const std::string siblingTitle = "More Plugins from Velorim";
  auto bundle = MRVPluginBundle();
  ASSERT_NE(bundle, nullptr);
  const std::string managerTitle = MRVMissingManagerAlert(*bundle)->messageText();

  if (const char* dir = std::getenv("MIROVIA_SCREENSHOT_DIR")) {
    dialogs::screenshotDialog(siblingTitle, std::string(dir) + "/plugin-sibling-offer.png");
    dialogs::screenshotDialog(managerTitle, std::string(dir) + "/plugin-update-manager.png");
  }
  dialogs::answerDialog(siblingTitle, dialogs::DialogAnswer{"Not now", false, ""});
  dialogs::answerDialog(managerTitle, dialogs::DialogAnswer{"Cancel", false, ""});
  auto advance = [&](double seconds) {
    clock.advance(seconds);
    gtkui::runUntilIdle(10);
  };

  advance(2.5);
  EXPECT_EQ(shownCount(kMRVWelcomeTitle), 0u);
  EXPECT_EQ(shownCount(siblingTitle), 1u);
  EXPECT_FALSE(defaults.boolForKey("VelorimDontAskForPlugins"));
  advance(2.5);
  EXPECT_EQ(shownCount(managerTitle), 1u);
  EXPECT_FALSE(defaults.boolForKey(kMRVSuppressMissingManagerAlertKey));
}

// A first start as a person meets it: nothing is answered in advance. Each dialog is read when
// it is on the screen, the clock runs on while the person reads (so the next dialogs' timers
// come due), and its button is pressed through the real widget. Dialogs come one at a time,
// in the order of their timers, and the newsletter window blocks no other window.
TEST(PluginServicesGui, FirstStartDialogsComeOneAtATimeAsAPersonAnswersThem) {
  ASSERT_TRUE(gtkui::start()) << "no display; run through tests/support/with-display";
  ScopedTempHome home;
  ScopedManualClock clock;
  NSUserDefaults& defaults = NSUserDefaults::standardUserDefaults();
  for (const char* key : {"MRVGravatarURL", "MRVAvatarsIoURL", "MRVFlickrAPIURL", "MRVFlickrWebURL",
                          "MRVGoogleProfilesURL", "MRVGooglePlusURL", "MRVFacebookURL", "MRVFacebookGraphURL"})
    defaults.setObject(PlistValue("http://127.0.0.1:9"), key);
  defaults.setBool(false, "MRVUseCompany");
  // No plug-in manager here: the update check's alert comes at 5 s, while the welcome waits.
  defaults.setObject(PlistValue(home.path()), kPlatformLocalApplicationsFolderKey);

  startApplication();
  std::ostringstream err;
  ASSERT_EQ(startBundle(MRV_BUNDLE_PATH, err), std::nullopt) << err.str();
  auto bundle = MRVPluginBundle();
  ASSERT_NE(bundle, nullptr);
  const std::string managerTitle = MRVMissingManagerAlert(*bundle)->messageText();

  // What the person presses in each dialog; they always answer the one in front.
  const std::map<std::string, std::string> buttons = {
      {kMRVWelcomeTitle, "Not now"}, {managerTitle, "Cancel"}, {"Mirovia Newsletter", "No Thanks"}};
  struct Person {
    const std::map<std::string, std::string>* buttons;
    ScopedManualClock* clock;
    int readingTurns = 0;
    bool done = false;
    GtkWindow* pressed = nullptr;       // answered, and closing
    std::vector<std::string> answered;  // titles, in the order they were answered
    std::vector<std::string> stacked;   // titles seen on the screen at once
    std::vector<std::string> newsletterTexts;
    bool newsletterModal = true;
    std::string pictures;  // where each dialog is saved as the person sees it, when set
  } person{&buttons, &clock};
  if (const char* dir = std::getenv("MIROVIA_SCREENSHOT_DIR")) person.pictures = dir;

  guint source = g_timeout_add(10, +[](gpointer data) -> gboolean {
    auto& p = *static_cast<Person*>(data);
    std::vector<GtkWindow*> dialogs = gtkui::visibleDialogs();
    auto titleOf = [](GtkWindow* w) { return std::string(gtk_window_get_title(w) ? gtk_window_get_title(w) : ""); };
    if (dialogs.size() > 1) {
      std::string titles;
      for (GtkWindow* d : dialogs) titles += titleOf(d) + " | ";
      p.stacked.push_back(titles);
    }
    if (dialogs.empty()) {
      p.done = p.answered.size() == p.buttons->size();
      return p.done ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
    }
    if (std::find(dialogs.begin(), dialogs.end(), p.pressed) == dialogs.end()) p.pressed = nullptr;
    GtkWindow* front = dialogs.back();
    if (front == p.pressed) return G_SOURCE_CONTINUE;
    // Reading takes a while: three seconds pass, and the loop turns a few times meanwhile.
    if (p.readingTurns++ == 0) p.clock->advance(3.0);
    if (p.readingTurns < 5) return G_SOURCE_CONTINUE;
    const std::string title = titleOf(front);
    if (!p.pictures.empty()) {
      const std::string file = p.pictures + "/first-start-" + std::to_string(p.answered.size() + 1) + ".png";
      EXPECT_TRUE(gtkui::savePNG(GTK_WIDGET(front), file)) << file;
    }
    auto press = p.buttons->find(title);
    if (press != p.buttons->end() && press->second == "No Thanks") {
      p.newsletterTexts = gtkui::visibleTexts(GTK_WIDGET(front));
      p.newsletterModal = gtk_window_get_modal(front);
    }
    GtkWidget* button = press == p.buttons->end() ? nullptr : gtkui::findButton(GTK_WIDGET(front), press->second);
    if (!button) {
      ADD_FAILURE() << "an unexpected dialog: " << title;
      p.done = true;
      return G_SOURCE_REMOVE;
    }
    gtk_widget_activate(button);
    p.pressed = front;
    p.answered.push_back(title);
    p.readingTurns = 0;
    return G_SOURCE_CONTINUE;
  }, &person);

  clock.advance(2.5);
  EXPECT_TRUE(NSRunLoop::runUntil([&] { return person.done; }, 30));
  if (!person.done) g_source_remove(source);
  EXPECT_EQ(person.answered, (std::vector<std::string>{kMRVWelcomeTitle, managerTitle, "Mirovia Newsletter"}));
  EXPECT_TRUE(person.stacked.empty()) << "dialogs on the screen at once: " << person.stacked.front();
  const auto titles = dialogs::shownDialogTitles();
  EXPECT_EQ(titles, (std::vector<std::string>{kMRVWelcomeTitle, managerTitle}));
  EXPECT_TRUE(defaults.boolForKey(kMRVShowedWelcomeKey));
  // No address was made up: the newsletter field starts empty, and the window is not modal.
  EXPECT_FALSE(containsText(person.newsletterTexts, "me@example.org"));
  EXPECT_TRUE(containsText(person.newsletterTexts, "Subscribe"));
  EXPECT_FALSE(person.newsletterModal);
}

}  // namespace
