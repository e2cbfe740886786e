// The plug-in's pane in the host's preferences window, on a screen: the bundle loaded into the
// host puts it into the window's toolbar, its switches write their settings, and a picture file
// chosen for one of the user's addresses goes up to the picture service (a recording server on
// 127.0.0.1), after which a notice is posted and the new picture is shown. With
// MIROVIA_SCREENSHOT_DIR set, the test also saves the pane as "preferences-pane.png" there.
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>

#include "Commands.h"
#include "GuiCommand.h"
#include "HostClasses.h"
#include "PictureServiceUploads.h"
#include "RecordingServer.h"
#include "SlapdServer.h"
#include "TestEnvironment.h"
#include "appkit/NSControl.h"
#include "appkit/NSUserNotification.h"
#include "appkit/WindowToolkit.h"
#include "foundation/NSUserDefaults.h"
#include "foundation/RunLoop.h"
#include "gtkui/GtkRealizer.h"
#include "gtkui/GtkUI.h"
#include "host/MRVSourceTable.h"
#include "prefs/MRVDirectorySheet.h"
#include "prefs/MRVPreferenceModule.h"
#include "sources/MRVAvatarsIoLoader.h"

using namespace mailhost;

namespace {

constexpr const char* kMe = "me@example.org";

bool containsText(const std::vector<std::string>& texts, const std::string& text) {
  return std::find(texts.begin(), texts.end(), text) != texts.end();
}

NSData solidPNG(int side, std::uint32_t argb) {
  return imageWithPixels(side, side, std::vector<std::uint32_t>(static_cast<std::size_t>(side) * side, argb))
      ->PNGRepresentation();
}

TEST(PreferencePaneGui, ThePaneSwitchesSettingsAndUploadsAChosenPicture) {
  ASSERT_TRUE(gtkui::start()) << "no display; run through tests/support/with-display";
  ScopedTempHome home;
  // The start-up's timers (welcome, reminder) wait on this clock and stay out of the way.
  ScopedManualClock clock;
  NSUserDefaults& defaults = NSUserDefaults::standardUserDefaults();

  // The picture service: no picture for the address until one was stored, then a green one.
  RecordingServer server;
  auto stored = servePictureUploads(server, [](httplib::Response& res, bool stored) {
    if (!stored) {
      res.status = 404;
      return;
    }
    NSData png = solidPNG(64, 0xff00c800u);
    res.set_content(std::string(png.begin(), png.end()), "image/png");
  });
  const std::string base = server.baseURL();

  const std::string offline = "http://127.0.0.1:9";
  for (const char* key : {"MRVGravatarURL", "MRVFlickrAPIURL", "MRVFlickrWebURL", "MRVGoogleProfilesURL",
                          "MRVGooglePlusURL", "MRVFacebookURL", "MRVFacebookGraphURL"})
    defaults.setObject(PlistValue(offline), key);
  defaults.setObject(PlistValue(base), kMRVAvatarsIoURLKey);
  defaults.setObject(PlistValue("clientA"), kMRVAvatarsIoClientIdAKey);
  defaults.setObject(PlistValue("token"), kMRVAvatarsIoAccessTokenKey);
  defaults.setBool(false, "MRVUseCompany");
  defaults.setBool(false, "MRVUseGooglePlus");
  defaults.setObject(PlistValue(kMe), kAccountAddressKey);

  MailApplication& app = startApplication();
  useDesktopIconsForHostPanes();
  std::ostringstream err;
  ASSERT_EQ(startBundle(MRV_BUNDLE_PATH, err), std::nullopt) << err.str();
  MRVPreferenceModule& pane = MRVPreferenceModule::sharedInstance();

  // The start-up's hook put the pane into the toolbar; the window opens at it.
  msgSend<MRVHost::ShowPreferencesPanel>(&app, MRVHost::selShowPreferencesPanel(), nullptr);
  PreferencesWindow& window = *PreferencesController::shared().window;
  ASSERT_TRUE(window.showPane("Mirovia"));
  gtkui::runUntilIdle(10);
  GtkWindow* shown = gtkui::gtkWindowFor(window);
  ASSERT_NE(shown, nullptr);
  const std::vector<std::string> texts = gtkui::visibleTexts(GTK_WIDGET(shown));
  for (const char* text : {"Use company logos", "Use Google+", "Use Facebook", "Use Flickr", "Show source badges",
                           "Forget All Pictures", "Choose File\u2026", "Take Picture\u2026", "Use Contact Pictures"}) {
    EXPECT_TRUE(containsText(texts, text)) << text;
  }

  // A click on a switch writes its setting.
  GtkWidget* googlePlus = gtkui::findButton(GTK_WIDGET(shown), "Use Google+");
  ASSERT_NE(googlePlus, nullptr);
  gtk_widget_activate(googlePlus);
  EXPECT_TRUE(NSRunLoop::runUntil([&] { return defaults.boolForKey("MRVUseGooglePlus"); }, 5));

  // The address is listed without a picture; a chosen file for its row goes up.
  ASSERT_TRUE(NSRunLoop::runUntil([&] { return pane.avatarsIoLoader().loaderQueue()->operationCount() == 0; }, 15));
  auto list = pane.personalAvatarArray();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]->email(), kMe);
  EXPECT_EQ(list[0]->priority(), -1);
  auto* table = dynamic_cast<NSTableView*>(pane.preferencesView()->viewWithIdentifier("personalTable"));
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table->numberOfRows(), 1);
  table->selectRow(0);
  const std::string file = home.path() + "/portrait.png";
  ASSERT_TRUE(NSDataWriteToFile(solidPNG(120, 0xff0000c8u), file, true));
  dialogs::answerDialog("Open", dialogs::DialogAnswer{"Open", false, file});
  GtkWidget* choose = gtkui::findButton(GTK_WIDGET(shown), "Choose File\u2026");
  ASSERT_NE(choose, nullptr);
  g_signal_emit_by_name(choose, "clicked");

  // The finished upload posts its notice; the published picture comes back at the service's
  // priority.
  NSUserNotificationCenter* center = NSUserNotificationCenter::defaultUserNotificationCenter();
  ASSERT_NE(center, nullptr);
  ASSERT_TRUE(NSRunLoop::runUntil([&] { return !center->deliveredNotifications().empty(); }, 20));
  EXPECT_EQ(center->deliveredNotifications().front().title, "Mirovia Personal Image Uploaded");
  EXPECT_EQ(center->deliveredNotifications().front().informativeText, "Refreshing personal image now...");
  ASSERT_TRUE(NSRunLoop::runUntil([&] { return list[0]->priority() == MRVSourceRowNamed("AvatarsIo").priority; }, 20));
  EXPECT_TRUE(*stored);
  EXPECT_EQ(center->deliveredNotifications().size(), 1u);
  gtkui::runUntilIdle(10);

  if (const char* dir = std::getenv("MIROVIA_SCREENSHOT_DIR")) {
    EXPECT_TRUE(gtkui::savePNG(GTK_WIDGET(shown), std::string(dir) + "/preferences-pane.png"));
  }
}

// The Directory… sheet on a screen: opened from the pane, it asks a real directory with what was
// typed and shows the answer in words, in English or in German. With MIROVIA_SCREENSHOT_DIR
// set, it is saved as "directory-sheet.png" (or "directory-sheet-de.png").
void showTheDirectorySheetAndTest(const char* language, const char* pictureName, const char* directoryButton,
                                  const char* testButton, const char* answer) {
  ASSERT_TRUE(gtkui::start()) << "no display; run through tests/support/with-display";
  ScopedEnvironment env({{"LANGUAGE", std::string(language)}});
  ScopedTempHome home;
  ScopedManualClock clock;
  SlapdServer directory({{"ada", {"ada@example.com"}, std::nullopt, std::nullopt},
                         {"bob", {"bob@example.com"}, std::nullopt, std::nullopt},
                         {"cy", {"cy@example.com"}, std::nullopt, std::nullopt}});
  ASSERT_TRUE(directory.running()) << directory.error();
  NSUserDefaults& defaults = NSUserDefaults::standardUserDefaults();
  for (const char* key : {"MRVGravatarURL", "MRVAvatarsIoURL", "MRVFlickrAPIURL", "MRVFlickrWebURL"})
    defaults.setObject(PlistValue(std::string("http://127.0.0.1:9")), key);
  defaults.setBool(false, "MRVUseCompany");
  defaults.setBool(true, "MRVUseDirectory");
  defaults.setObject(PlistValue(directory.url()), "MRVDirectoryURL");
  defaults.setObject(PlistValue(std::string(SlapdServer::kBaseDN)), "MRVDirectoryBaseDN");
  defaults.setObject(PlistValue(kMe), kAccountAddressKey);

  MailApplication& app = startApplication();
  useDesktopIconsForHostPanes();
  std::ostringstream err;
  ASSERT_EQ(startBundle(MRV_BUNDLE_PATH, err), std::nullopt) << err.str();
  msgSend<MRVHost::ShowPreferencesPanel>(&app, MRVHost::selShowPreferencesPanel(), nullptr);
  PreferencesWindow& window = *PreferencesController::shared().window;
  ASSERT_TRUE(window.showPane("Mirovia"));
  gtkui::runUntilIdle(10);
  GtkWindow* shown = gtkui::gtkWindowFor(window);
  ASSERT_NE(shown, nullptr);
  GtkWidget* open = gtkui::findButton(GTK_WIDGET(shown), directoryButton);
  ASSERT_NE(open, nullptr) << directoryButton;
  g_signal_emit_by_name(open, "clicked");
  gtkui::runUntilIdle(10);

  std::shared_ptr<MRVDirectorySheet> sheet = MRVPreferenceModule::sharedInstance().directorySheet();
  ASSERT_TRUE(sheet);
  GtkWindow* sheetWindow = gtkui::gtkWindowFor(*sheet->window());
  ASSERT_NE(sheetWindow, nullptr);
  auto* server = dynamic_cast<NSControl*>(sheet->window()->contentView()->viewWithIdentifier("server"));
  ASSERT_NE(server, nullptr);
  EXPECT_EQ(server->stringValue(), directory.url());
  GtkWidget* test = gtkui::findButton(GTK_WIDGET(sheetWindow), testButton);
  ASSERT_NE(test, nullptr) << testButton;
  g_signal_emit_by_name(test, "clicked");
  ASSERT_TRUE(NSRunLoop::runUntil([&] { return !sheet->isTesting(); }, 20));
  EXPECT_NE(sheet->answer().find(answer), std::string::npos) << sheet->answer();
  // The sheet has been drawn once: the screen shows the answer.
  ASSERT_TRUE(NSRunLoop::runUntil(
      [&] {
        GdkPaintable* paintable = gtk_widget_paintable_new(GTK_WIDGET(sheetWindow));
        GtkSnapshot* snapshot = gtk_snapshot_new();
        gdk_paintable_snapshot(paintable, snapshot, 10, 10);
        GskRenderNode* node = gtk_snapshot_free_to_node(snapshot);
        g_object_unref(paintable);
        if (node) gsk_render_node_unref(node);
        return node != nullptr;
      },
      10));
  if (const char* dir = std::getenv("MIROVIA_SCREENSHOT_DIR")) {
    EXPECT_TRUE(gtkui::savePNG(GTK_WIDGET(sheetWindow), std::string(dir) + "/" + pictureName));
  }
}

TEST(PreferencePaneGui, TheDirectorySheetTestsTheDirectory) {
  showTheDirectorySheetAndTest("en", "directory-sheet.png", "Directory\u2026", "Test", "it found 3 people");
}

TEST(PreferencePaneGui, TheDirectorySheetSpeaksGerman) {
  showTheDirectorySheetAndTest("de", "directory-sheet-de.png", "Verzeichnis \u2026", "Testen",
                               "Es hat 3 Personen gefunden");
}

}  // namespace
