/*
 * Implements the plug-in's services object, a single shared instance registered with the object
 * runtime so that runtime messages and interface actions reach it. MRVSchedulePluginServices
 * starts three one-shot timers: the welcome, the update hand-off and the personal image reminder.
 * The welcome later opens the newsletter window, or on later starts makes the offer of other
 * plug-ins, and the reminder reschedules itself. The newsletter window is set through the
 * key-value table. Its actions either send a subscribe request through the mailing-list client or
 * just hide the window, and the request's outcome is only logged.
 */
#include "services/MRVPluginDelegate.h"

#include <utility>

#include "appkit/NSAlert.h"
#include "appkit/NSImage.h"
#include "foundation/NSLog.h"
#include "foundation/NSUserDefaults.h"
#include "foundation/RunLoop.h"
#include "host/MRVClassFromString.h"
#include "host/MRVHostInterface.h"
#include "prefs/MRVPreferenceModule.h"
#include "services/MRVAlertPanel.h"
#include "services/VLMailPluginHelper.h"
#include "util/MRVPluginBundle.h"

namespace {

constexpr const char* kInterfaceFile = "Mirovia";
constexpr const char* kStringsTable = "Localizable";
constexpr unsigned kMailingListTimeout = 15;
constexpr const char* kSubscribeMethod = "listSubscribe";
// The modal-panel window level key: the newsletter window stands above ordinary windows.
constexpr std::int32_t kNewsletterWindowLevelKey = 10;

std::string localized(const char* english) {
  auto bundle = MRVPluginBundle();
  return bundle ? bundle->localizedStringForKey(english, english, kStringsTable) : std::string(english);
}

// This is null when the runtime passes some other object, and each runtime method below then does
// nothing.
MRVPluginDelegate* delegateFor(RTObject* self) { return dynamic_cast<MRVPluginDelegate*>(self); }

// ---- Runtime methods ----

RTObject* sharedDelegateMessage(RTObject*, SEL) { return &MRVPluginDelegate::sharedDelegate(); }
void showWelcomeMessage(RTObject* self, SEL) {
  if (auto* d = delegateFor(self)) d->showWelcome();
}
void personalImageReminderMessage(RTObject* self, SEL) {
  if (auto* d = delegateFor(self)) d->personalImageReminder();
}
void registerNewsletterAction(RTObject* self, SEL, RTObject* sender) {
  if (auto* d = delegateFor(self)) d->registerNewsletter(sender);
}
// The newsletter window's "No Thanks": the window goes away, nothing is sent.
void dismissNewsletterAction(RTObject* self, SEL, RTObject* sender) {
  auto* d = delegateFor(self);
  if (d && d->newsletterWindow()) d->newsletterWindow()->orderOut(sender);
}
void awakeFromNibMessage(RTObject*, SEL) {}

// Passed to NSRegisterObjectClass as the class's factory; it hands out the shared instance, not a
// new object.
NSObjectRef makeSharedDelegate() {
  return std::static_pointer_cast<NSObject>(MRVPluginDelegate::sharedDelegate().shared_from_this());
}

}  // namespace

RTClass* MRVPluginDelegate::runtimeClass() {
  static RTClass* const cls = [] {
    RTClass* c = NSRegisterObjectClass("MRVPluginDelegate", NSObject::runtimeClass(), &makeSharedDelegate);
    // sharedDelegate goes on the metaclass, so it answers when sent to the class itself; the other
    // methods are instance methods.
    class_addMethod(object_getClass(c), sel_registerName("sharedDelegate"), &sharedDelegateMessage);
    class_addMethod(c, sel_registerName("showWelcome"), &showWelcomeMessage);
    class_addMethod(c, sel_registerName("personalImageReminder"), &personalImageReminderMessage);
    class_addMethod(c, sel_registerName("registerNewsletter:"), &registerNewsletterAction);
    class_addMethod(c, sel_registerName("dismissNewsletter:"), &dismissNewsletterAction);
    class_addMethod(c, sel_registerName("awakeFromNib"), &awakeFromNibMessage);
    return c;
  }();
  return cls;
}

const KVPropertyTable& MRVPluginDelegate::keyValueProperties() const {
  // Exposes newsletterWindow to key-value access on top of NSObject's properties. Writes go
  // through setNewsletterWindow, so the change is announced.
  static const KVPropertyTable table(
      &NSObject::keyValueProperties(),
      {{"newsletterWindow",
        KVReadWrite<MRVPluginDelegate>(KVKind::Object, [](const MRVPluginDelegate& d) { return d.newsletterWindow(); },
                                       [](MRVPluginDelegate& d, const KVValue& v) {
                                         d.setNewsletterWindow(v.object<NSWindow>());
                                       })}});
  return table;
}

MRVPluginDelegate& MRVPluginDelegate::sharedDelegate() {
  // Made once, whichever thread asks first; never destroyed.
  static const std::shared_ptr<MRVPluginDelegate>* const shared = new std::shared_ptr<MRVPluginDelegate>(create());
  return **shared;
}

// Construction and init are split because init uses weak_from_this, which stays empty until
// make_shared has given the object to a shared_ptr.
std::shared_ptr<MRVPluginDelegate> MRVPluginDelegate::create() {
  auto delegate = std::make_shared<MRVPluginDelegate>();
  delegate->init();
  return delegate;
}

// Points the runtime header at the registered class, so messages sent to this object dispatch to
// the methods added in runtimeClass.
MRVPluginDelegate::MRVPluginDelegate() { isa = runtimeClass(); }

MRVPluginDelegate::~MRVPluginDelegate() = default;

void MRVPluginDelegate::init() {
  ChimpKit::setTimeout(kMailingListTimeout);
  chimpKitDelegate_ = std::make_shared<ChimpKitDelegate>();
  // The client's callbacks hold only a weak reference, so the client the delegate owns does not
  // keep the delegate alive.
  std::weak_ptr<NSObject> weak = weak_from_this();
  chimpKitDelegate_->ckRequestSucceeded = [weak](ChimpKit& kit) {
    if (auto self = std::static_pointer_cast<MRVPluginDelegate>(weak.lock())) self->ckRequestSucceeded(kit);
  };
  chimpKitDelegate_->ckRequestFailedAndError = [weak](ChimpKit& kit, const NSError& error) {
    if (auto self = std::static_pointer_cast<MRVPluginDelegate>(weak.lock())) self->ckRequestFailed(kit, error);
  };
  chimpKit_ = std::make_unique<ChimpKit>(chimpKitDelegate_, ChimpKit::configuredApiKey());
  // Through the runtime, so the translating load of the plug-in's interface files runs.
  if (auto bundle = MRVPluginBundle()) bundle->loadNibNamed(kInterfaceFile, this, &interfaceObjects_);
}

// If Gestalt does not fill in the value, 0 is returned.
std::int64_t MRVPluginDelegate::systemVersionMinor() {
  std::int32_t minor = 0;
  Gestalt(gestaltSystemVersionMinor, &minor);
  return static_cast<std::int64_t>(minor);
}

void MRVPluginDelegate::setNewsletterWindow(NSWindowRef window) { setAndAnnounce("newsletterWindow", newsletterWindow_, std::move(window)); }

bool MRVPluginDelegate::hasAllAvatars() const { return MRVPreferenceModule::sharedInstance().hasAllAvatars(); }

std::vector<MRVAvatarRef> MRVPluginDelegate::personalAvatarArray() const {
  return MRVPreferenceModule::sharedInstance().personalAvatarArray();
}

void MRVPluginDelegate::openPreferencePane() {
  RTObject* app = NSApp();
  // Both steps run in order, each only when its receiver exists and answers the selector. First
  // the application is asked to show its preferences, then the host's shared preferences
  // controller is asked to show the plug-in's module.
  if (app && RTRespondsToSelector(app, MRVHost::selShowPreferencesPanel()))
    msgSend<MRVHost::ShowPreferencesPanel>(app, MRVHost::selShowPreferencesPanel(), this);
  RTClass* preferences = MRVClassFromString(MRVHost::kPreferencesClass);
  if (!preferences || !RTRespondsToSelector(preferences, MRVHost::selSharedPreferences())) return;
  RTObject* controller = msgSendClass<MRVHost::SharedPreferences>(preferences, MRVHost::selSharedPreferences());
  if (controller && RTRespondsToSelector(controller, MRVHost::prefs::selShowPreferencesPanelForOwner()))
    msgSend<MRVHost::prefs::ShowPreferencesPanelForOwner>(controller, MRVHost::prefs::selShowPreferencesPanelForOwner(),
                                                          &MRVPreferenceModule::sharedInstance());
}

void MRVPluginDelegate::showWelcome() {
  NSUserDefaults& defaults = NSUserDefaults::standardUserDefaults();
  // After the first start with a display, later starts skip the welcome and go to the
  // once-per-process offer of other plug-ins.
  if (defaults.boolForKey(kMRVShowedWelcomeKey)) {
    VLMailPluginHelper::checkForVelorimPlugins();
    return;
  }
  // Without a screen (a command-line run) nobody would see the welcome: it waits for a start
  // with one instead of being spent unseen.
  if (!NSAlert::canAsk(localized(kMRVWelcomeTitle))) {
    NSLog("No display for the welcome; it is shown at a later start");
    return;
  }
  long answer = MRVRunAlertPanel(localized(kMRVWelcomeTitle), "%@", localized(kMRVYesButton),
                                 localized(kMRVNotNowButton), std::nullopt, {localized(kMRVWelcomeMessage)});
  // Only "Yes" opens the preferences; the newsletter window is scheduled whatever the answer.
  if (answer == MRVAlertDefaultReturn) openPreferencePane();
  std::weak_ptr<NSObject> weak = weak_from_this();
  // A default-mode timer, like the plug-in's other dialogs: it waits while another dialog does.
  NSTimer::scheduledTimerWithTimeInterval(kMRVNewsletterWindowDelay, false, [weak](NSTimer&) {
    if (auto self = std::static_pointer_cast<MRVPluginDelegate>(weak.lock())) self->showNewsletterWindow();
  });
  // The welcome is marked as shown only after it was answered, so a start that returned early
  // above shows it again next time.
  defaults.setBool(true, kMRVShowedWelcomeKey);
}

void MRVPluginDelegate::showNewsletterWindow() {
  RTObject* app = NSApp();
  // The application is brought forward first, so the window appears in front even when another
  // application is active. Without a loaded window, only this activation happens.
  static const SEL activate = sel_registerName("activateIgnoringOtherApps:");
  if (app && RTRespondsToSelector(app, activate)) msgSend<void(bool)>(app, activate, true);
  if (!newsletterWindow_) return;
  newsletterWindow_->center();
  newsletterWindow_->setLevel(CGWindowLevelForKey(kNewsletterWindowLevelKey));
  newsletterWindow_->makeKeyAndOrderFront(this);
}

void MRVPluginDelegate::personalImageReminder() {
  // Once all avatars are set, the reminder stops and is not scheduled again.
  if (hasAllAvatars()) return;
  long answer = MRVRunAlertPanelWithCheckbox(localized(kMRVReminderTitle), "%@", localized(kMRVYesButton),
                                             localized(kMRVLaterButton), localized(kMRVUseContactImageButton),
                                             {localized(kMRVReminderMessage)});
  switch (answer) {
    case MRVAlertSuppressedReturn:
      return;  // the user asked not to be reminded again
    // The third button takes the pictures from the address book.
    case MRVAlertOtherReturn:
      MRVPreferenceModule::sharedInstance().usePhotosFromAddressbook(this);
      break;
    case MRVAlertDefaultReturn:
      openPreferencePane();
      break;
    // "Later" (0) lands here and only reschedules.
    default:
      break;
  }
  std::weak_ptr<NSObject> weak = weak_from_this();
  // Each answered reminder schedules the next one, so it repeats until the avatars are complete or
  // the box is ticked.
  NSTimer::scheduledTimerWithTimeInterval(kMRVPersonalImageReminderRepeat, false, [weak](NSTimer&) {
    if (auto self = std::static_pointer_cast<MRVPluginDelegate>(weak.lock())) self->personalImageReminder();
  });
}

void MRVPluginDelegate::registerNewsletter(RTObject* sender) {
  // Only an address the user typed or saw in the field is sent; an empty field sends nothing.
  std::optional<std::string> email = NSUserDefaults::standardUserDefaults().stringForKey(kMRVNewsletterEmailKey);
  // The address is read from the user settings, and only one containing '@' is sent; for example,
  // "name" alone is dropped.
  if (email && email->find('@') != std::string::npos) {
    // Every value is a JSON string, the flags too.
    nlohmann::json params = {
        {"id", kMRVNewsletterListId},
        {"email_address", *email},
        {"double_optin", "false"},
        {"send_welcome", "true"},
        {"update_existing", "true"},
        {"merge_vars", {{"FNAME", "First"}, {"LNAME", "Last"}}},
    };
    // The request runs through the client, and its outcome reaches ckRequestSucceeded or
    // ckRequestFailed through the callbacks set in init.
    chimpKit_->callApiMethod(kSubscribeMethod, params);
  }
  // The window is hidden whether or not a request was sent.
  if (newsletterWindow_) newsletterWindow_->orderOut(sender);
}

void MRVPluginDelegate::ckRequestSucceeded(ChimpKit& kit) {
  NSLog("HTTP Status Code: %ld", static_cast<long>(kit.responseStatusCode()));
  NSLog("Response String: %s", kit.responseString().c_str());
}

void MRVPluginDelegate::ckRequestFailed(ChimpKit&, const NSError& error) {
  NSLog("Response Error: %s", error.localizedDescription.c_str());
}

void MRVSchedulePluginServices() {
  MRVPluginDelegate& delegate = MRVPluginDelegate::sharedDelegate();
  // The captured reference stays valid because the shared instance is never destroyed. The three
  // timers are independent of each other, and their delays decide the order.
  NSTimer::scheduledTimerWithTimeInterval(kMRVShowWelcomeDelay, false, [&delegate](NSTimer&) { delegate.showWelcome(); });
  NSTimer::scheduledTimerWithTimeInterval(kMRVCheckForUpdateDelay, false,
                                          [&delegate](NSTimer&) { delegate.checkForUpdate(); });
  NSTimer::scheduledTimerWithTimeInterval(kMRVPersonalImageReminderDelay, false,
                                          [&delegate](NSTimer&) { delegate.personalImageReminder(); });
}
