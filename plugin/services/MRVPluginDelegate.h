#pragma once
// The plug-in's services object: one for the process, made by sharedDelegate() at start-up
// (the bootstrap's timers aim at it) and never destroyed. It shows the welcome dialog once
// after installation, followed by the newsletter window of the interface file "Mirovia"; it
// reminds the user, daily, to set pictures for their own addresses until every address has
// one or the user ticks "do not show again"; it subscribes the newsletter address through its
// mailing-list client and logs the outcome; and it forwards the preference pane's state of the
// user's own pictures.
//
// It is the owner of the interface file "Mirovia" (outlet newsletterWindow, actions
// "registerNewsletter:" and "dismissNewsletter:") and answers, through the runtime class
// "MRVPluginDelegate", the class message "sharedDelegate" and the instance messages
// "showWelcome", "personalImageReminder", "registerNewsletter:" and "awakeFromNib".
//
// Texts shown to the user come from the plug-in's strings table "Localizable" for the user's
// language, with the English text as key and fallback.
//
// Threads: main thread only (creating it loads an interface file); concurrent first calls of
// sharedDelegate() still make exactly one object. Its timers, dialogs and delayed blocks run
// on the main run loop.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "appkit/NSWindow.h"
#include "core/MRVAvatar.h"
#include "foundation/NSObject.h"
#include "services/ChimpKit.h"

// Settings (the newsletter address is the pane's kMRVNewsletterEmailKey).
inline constexpr const char* kMRVShowedWelcomeKey = "MiroviaShowedWelcome";

// The newsletter list the subscription goes to.
inline constexpr const char* kMRVNewsletterListId = "4c1e9a7f62";

// Start-up delays of the services, in seconds, and the reminder's repeat.
inline constexpr double kMRVShowWelcomeDelay = 2.5;
inline constexpr double kMRVCheckForUpdateDelay = 5.0;
inline constexpr double kMRVPersonalImageReminderDelay = 1800;
inline constexpr double kMRVNewsletterWindowDelay = 1.5;
inline constexpr double kMRVPersonalImageReminderRepeat = 86400;

// The services' texts (English; translated when shown).
inline constexpr const char* kMRVWelcomeTitle = "Welcome to Mirovia";
inline constexpr const char* kMRVWelcomeMessage =
    "Welcome to Mirovia, your avatar image plugin from Velorim.\n\nBefore you can start using the plugin, you "
    "need to configure it. Do you want to open its preferences now?";
inline constexpr const char* kMRVReminderTitle = "Mirovia Personal Image Reminder";
inline constexpr const char* kMRVReminderMessage =
    "You are using Mirovia to show images for people sending emails to you, but you have not yet selected your "
    "own Mirovia images. Do you want to do this now?";
inline constexpr const char* kMRVYesButton = "Yes";
inline constexpr const char* kMRVNotNowButton = "Not now";
inline constexpr const char* kMRVLaterButton = "Later";
inline constexpr const char* kMRVUseContactImageButton = "Use my Contact Image";

class MRVPluginDelegate : public NSObject {
 public:
  // The one services object, made (and initialised) on the first call.
  static MRVPluginDelegate& sharedDelegate();
  // A services object of its own, initialised: sets the mailing-list time-out to 15 seconds,
  // makes the client with the API key setting, and loads the interface file "Mirovia" with the
  // object as owner. The process uses sharedDelegate(); tests make their own.
  static std::shared_ptr<MRVPluginDelegate> create();

  // The runtime class "MRVPluginDelegate", below NSObject.
  static RTClass* runtimeClass();
  const KVPropertyTable& keyValueProperties() const override;

  // The y of the running system's version 10.y (Gestalt 'sys2'), widened with its sign.
  static std::int64_t systemVersionMinor();

  // First start: the welcome dialog ("Yes" opens the preference pane), then, whatever the
  // answer, the newsletter window 1.5 s later; the welcome is remembered. Later starts: the
  // sibling plug-in offer instead.
  void showWelcome();
  void checkForUpdate();  // the update hand-off (MRVPluginDelegate+Update.h)
  // Unless every personal address has a picture: asks the user to set them, and asks again a
  // day later unless the user ticked "do not show again".
  void personalImageReminder();
  // The newsletter window's subscribe action: subscribes the address of the setting
  // MRVNewsletterEmail, if any; hides the window in every case.
  void registerNewsletter(RTObject* sender);

  // The preference pane's answers about the user's own addresses.
  bool hasAllAvatars() const;
  std::vector<MRVAvatarRef> personalAvatarArray() const;

  const NSWindowRef& newsletterWindow() const { return newsletterWindow_; }
  void setNewsletterWindow(NSWindowRef window);
  ChimpKit& chimpKit() const { return *chimpKit_; }

  // Made only by create(); public for make_shared.
  MRVPluginDelegate();
  ~MRVPluginDelegate() override;

 private:
  void init();
  void openPreferencePane();
  void showNewsletterWindow();
  void ckRequestSucceeded(ChimpKit& kit);
  void ckRequestFailed(ChimpKit& kit, const NSError& error);

  NSWindowRef newsletterWindow_;
  // The client reports to this table of operations (held weakly by the client).
  std::shared_ptr<ChimpKitDelegate> chimpKitDelegate_;
  std::unique_ptr<ChimpKit> chimpKit_;
  std::vector<NSObjectRef> interfaceObjects_;  // the top-level objects of "Mirovia"
};

// Schedules the services on the main run loop, aimed at sharedDelegate() (made now): the
// welcome after 2.5 s, the update check after 5.0 s, the personal-image reminder after 1800 s.
void MRVSchedulePluginServices();
