#pragma once
// The plug-in's pane in the host's preferences window, and the system's one place that forgets
// every found picture and redraws (`clearCache`, also used by the URL command and the start-up
// version check).
//
// The pane is one object of the runtime class "MRVPreferenceModule", a subclass of the host's
// "NSPreferencesModule" when the host has that class. It shows the interface file
// "MiroviaPreferenceView": the source and picture switches bound to their settings, the
// Directory… sheet, the actions below, the version text and the table of the user's own
// addresses with their published pictures ("personal avatars"). Those come from the host's
// accounts, are looked up with a private AvatarsIo loader (the pane is its delegate, so nothing
// it finds reaches the registry), and can be replaced by a file, the picture taker or the
// contact card's photo, which is then uploaded.
//
// Ownership: `sharedInstance` creates the pane on first use and keeps it for the process; the
// runtime's class method "sharedInstance" answers the same object. The pane owns its private
// loader, its list, its two timers and the view its interface file made.
//
// Threads: main thread only: host calls, interface actions, settings notices, the timers and
// the private loader's reports all arrive there (the loader and the contacts database talk
// to the pane through small forwarders that hold it weakly, so neither keeps it alive). The contacts database delivers photos on its
// own threads; the pane hands them to the main queue. The list and the pending photo loads
// each have a lock of their own, so other objects may read them from anywhere.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "appkit/NSImage.h"
#include "contacts/ABAddressBook.h"
#include "core/MRVAvatar.h"
#include "core/MRVAvatarLoader.h"
#include "foundation/NSData.h"
#include "foundation/NSObject.h"
#include "foundation/RunLoop.h"
#include "runtime/Runtime.h"

class IKPictureTaker;
class MRVDirectorySheet;
class MRVAvatarsIoLoader;
class NSView;
class NSTableView;
class NSWindow;

inline constexpr const char* kMRVPreferenceModuleClass = "MRVPreferenceModule";
// The class method "sharedInstance" of the runtime class: the pane object.
using MRVSharedInstanceSignature = RTObject*();
inline RTTypedSEL<MRVSharedInstanceSignature> MRVSelSharedInstance() {
  static const RTTypedSEL<MRVSharedInstanceSignature> sel{sel_registerName("sharedInstance")};
  return sel;
}

// The newsletter address the personal list fills in (the switches' keys are their sources').
inline constexpr const char* kMRVNewsletterEmailKey = "MRVNewsletterEmail";

class MRVPreferenceModule : public NSObject {
  // Only the pane itself makes panes (sharedInstance, create); make_shared needs a public
  // constructor, so the right to call it is this token.
  class Badge {
    friend class MRVPreferenceModule;
    Badge() = default;
  };

 public:
  static constexpr const char* kNibName = "MiroviaPreferenceView";
  // The key under which changes of the personal list are announced to the interface.
  static constexpr const char* kPersonalAvatarArrayKey = "personalAvatarArray";
  static constexpr const char* kIconResource = "Mirovia";
  static constexpr const char* kPlaceholderResource = "Unknown";
  static constexpr const char* kWebsiteURL = "https://www.velorim.com/mirovia/";
  static constexpr double kListRefreshDelay = 4.0;
  static constexpr double kPersonalImagesInterval = 300.0;
  static constexpr double kShowImagesInListDelay = 0.1;
  static constexpr std::int64_t kPersonalAvatarSize = 100;
  static constexpr double kUploadPictureSide = 200;
  static constexpr const char* kUploadedTitle = "Mirovia Personal Image Uploaded";
  static constexpr const char* kUploadedText = "Refreshing personal image now...";
  // "%@" is the host's name for the place; the other text serves a host that names none.
  static constexpr const char* kAddAddressesInPlace = "Add your addresses in %@.";
  static constexpr const char* kAddAddressesInHost = "Add your addresses in your mail program's account settings.";
  // Announced with the list when its first entry arrives.
  static constexpr const char* kHasPersonalAddressesKey = "hasPersonalAddresses";

  // The pane of the process: created (and initialised) on the first call from any thread,
  // never destroyed.
  static MRVPreferenceModule& sharedInstance();
  // A pane of its own, initialised as the shared one is (tests use one each).
  static std::shared_ptr<MRVPreferenceModule> create();
  // "MRVPreferenceModule", below the host's "NSPreferencesModule" when the host has it, with
  // the pane's operations under their selectors.
  static RTClass* runtimeClass();

  explicit MRVPreferenceModule(Badge);
  ~MRVPreferenceModule() override;

  // ---- What the host's preferences window asks ----
  std::string preferencesNibName() const { return kNibName; }
  // The base's behaviour, the interface file on first display, the personal list again, and
  // the settings observer (registered once for the pane's life).
  void willBeDisplayed();
  bool preferencesWindowShouldClose() const { return true; }
  bool isResizable() const { return false; }
  // The pane's icon whatever the name.
  NSImageRef imageForPreferenceNamed(const std::string& name) const;
  NSImageRef prefIcon() const { return prefIcon_; }
  // The view the interface file made (null before the first display).
  std::shared_ptr<NSView> preferencesView() const { return preferencesView_; }

  // The plug-in's translation of an English text of the pane (its strings table).
  static std::string localized(const char* english);
  // "<short version> (<build>)" of the plug-in bundle.
  std::string pluginVersion() const;
  // True when no personal address still waits for a picture (also for an empty list).
  bool hasAllAvatars() const;

  // ---- Actions ----
  void gotoWebsite(RTObject* sender);
  // 0.1 s later the host re-reads its own contact-picture option ("ViewerPreferences").
  void toggleShowImagesInList(RTObject* sender);
  // Empties the registry, forgets the tried addresses and empties the disk cache of every
  // source, then reloads the host's message lists. `sender` is ignored.
  void clearCache(RTObject* sender);
  // Reloads the table view of every message viewer of the host.
  void _refreshEmailList();
  // Shows the Directory… sheet (prefs/MRVDirectorySheet.h) on the pane's window, filled anew.
  void showDirectorySheet(RTObject* sender);
  // The sheet last shown (null before).
  std::shared_ptr<MRVDirectorySheet> directorySheet() const { return directorySheet_; }

  void observeValueForKeyPath(const std::string& keyPath, NSObject* object, const KVChange& change,
                              void* context) override;

  // ---- Personal avatars ----
  // A snapshot of the list, in account order.
  std::vector<MRVAvatarRef> personalAvatarArray() const;
  // Whether the list has an entry; while it has none, the pane shows where to add one.
  bool hasPersonalAddresses() const;
  // Where the user adds their own addresses, in their language: the host's place for them
  // when the host names one ("Add your addresses in Accounts."), else its account settings.
  std::string personalAddressesHint() const;
  // The list as the interface reads it: one {email, image, priority} dictionary per entry.
  KVValue personalAvatarValues() const;
  std::shared_ptr<NSTimer> personalAvatarUpdateTimer() const;
  MRVAvatarsIoLoader& avatarsIoLoader() const { return *avatarsIoLoader_; }
  std::map<std::int64_t, std::string> loadingTags() const;

  // Adds an entry per new account address, asks the private loader about every address,
  // records the first address as the newsletter address, and stops the refresh timer once
  // every address has a picture. `sender` is ignored.
  void _updatePersonalImages(RTObject* sender);
  // The entry of the clicked (table) or selected row gets a picture file chosen in a sheet.
  void selectPersonalAvatar(RTObject* sender);
  // The entry of the clicked (table) or selected row gets a picture from the picture taker.
  void launchPictureTaker(RTObject* sender);
  void pictureTakerValidated(IKPictureTaker& taker, long returnCode, const MRVAvatarRef& contextInfo);
  // Every entry still without a picture asks the contacts for the card of its address.
  void usePhotosFromAddressbook(RTObject* sender);
  // The contacts database's photo for a load started above (its delivery threads hand it to
  // the main queue first). An unknown tag changes nothing.
  void consumeImageData(const std::optional<NSData>& data, std::int64_t tag);

  // What the private loader reports (main thread): a picture found, an upload ended.
  void didLoadImage(NSImageRef image, const std::string& email, std::int32_t priority);
  void didUploadImageForEmail(const std::string& email, std::int32_t priority);

  // NSObject: the keys the interface file binds to.
  const KVPropertyTable& keyValueProperties() const override;

 private:
  void init();
  void loadInterface();
  void registerSettingsObserver();
  // The row `sender` stands for: a table's clicked row, else the pane table's selected row.
  std::int64_t rowForSender(RTObject* sender) const;
  MRVAvatarRef entryAtRow(std::int64_t row) const;
  MRVAvatarRef entryForEmail(const std::string& email) const;
  // Writes the picture into the private folder for pictures to upload and hands it to the
  // private loader's upload.
  void uploadPicture(const NSImageRef& image, const std::string& email);
  void uploadFile(const std::string& path, const std::string& email);
  static NSImageRef placeholderImage();
  NSWindow* sheetWindow() const;

  NSImageRef prefIcon_;
  std::shared_ptr<MRVAvatarsIoLoader> avatarsIoLoader_;
  mutable std::mutex listLock_;  // personalAvatarArray_ and listCreated_
  std::vector<MRVAvatarRef> personalAvatarArray_;
  bool listCreated_ = false;
  mutable std::mutex timerLock_;
  std::shared_ptr<NSTimer> personalAvatarUpdateTimer_;
  std::shared_ptr<NSTimer> listRefreshTimer_;
  mutable std::mutex tagsLock_;
  std::map<std::int64_t, std::string> loadingTags_;
  std::shared_ptr<ABImageClient> contactsClient_;
  std::shared_ptr<MRVDirectorySheet> directorySheet_;
  bool observingSettings_ = false;

  // What the interface file connects: the pane's view (the host's "_preferencesView") and the
  // table of personal addresses.
  std::shared_ptr<NSView> preferencesView_;
  std::shared_ptr<NSTableView> personalAvatarTable_;
  std::vector<NSObjectRef> topLevelObjects_;
};
