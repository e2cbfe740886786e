// The pane's personal avatars: setting a new picture for one of the user's own addresses (a
// file, the picture taker, the contact card) and following its upload.
#include <sys/stat.h>

#include "appkit/IKPictureTaker.h"
#include "appkit/NSAlert.h"
#include "appkit/NSControl.h"
#include "appkit/NSOpenPanel.h"
#include "appkit/NSUserNotification.h"
#include "appkit/NSView.h"
#include "appkit/NSWindow.h"
#include "foundation/Clock.h"
#include "foundation/NSLog.h"
#include "prefs/MRVPreferenceModule.h"
#include "sources/MRVAddressbookLoader.h"
#include "sources/MRVAvatarsIoLoader.h"
#include "util/MRVPluginBundle.h"
#include "util/MRVTemporaryFiles.h"

namespace {

// Only a regular file can be uploaded: reading a FIFO or a device would hold a loader thread
// for good.
bool isRegularFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool isTooLargeToUpload(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) > MRVAvatarsIoLoader::kMaxUploadFileBytes;
}

// Said before anything changes, so the address keeps the picture it has.
void tellPictureTooLarge() {
  auto localized = &MRVPreferenceModule::localized;
  auto alert = NSAlert::alertWithMessageText(localized("The picture is too large to upload"), std::nullopt,
                                             std::nullopt, std::nullopt,
                                             localized("Choose a picture file of at most 16 MB."));
  if (auto bundle = MRVPluginBundle())
    if (auto icon = bundle->pathForResource("Mirovia", "icns")) alert->setIcon(NSImage::imageWithContentsOfFile(*icon));
  alert->runModal();
}

}  // namespace

std::int64_t MRVPreferenceModule::rowForSender(RTObject* sender) const {
  if (auto* table = dynamic_cast<NSTableView*>(sender)) return table->clickedRow();
  return personalAvatarTable_ ? personalAvatarTable_->selectedRow() : -1;
}

NSWindow* MRVPreferenceModule::sheetWindow() const { return preferencesView_ ? preferencesView_->window() : nullptr; }

void MRVPreferenceModule::selectPersonalAvatar(RTObject* sender) {
  MRVAvatarRef entry = entryAtRow(rowForSender(sender));
  if (!entry) return;
  auto panel = NSOpenPanel::openPanel();
  panel->setAllowedFileTypes(NSOpenPanel::imageFileTypes());
  std::weak_ptr<MRVPreferenceModule> weak = std::static_pointer_cast<MRVPreferenceModule>(shared_from_this());
  NSOpenPanel* chooser = panel.get();  // the panel keeps itself alive until it has answered
  panel->beginSheetModalForWindow(sheetWindow(), [weak, chooser, entry](long result) {
    auto pane = weak.lock();
    if (!pane || result != NSModalResponseOK || chooser->filenames().empty()) return;
    const std::string path = chooser->filenames().front();
    if (!isRegularFile(path)) return;
    if (isTooLargeToUpload(path)) {
      tellPictureTooLarge();
      return;
    }
    pane->willChangeValueForKey(kPersonalAvatarArrayKey);
    entry->setImage(nullptr);
    entry->setPriority(MRVAvatarLoader::kNoPriority);
    pane->didChangeValueForKey(kPersonalAvatarArrayKey);
    pane->uploadFile(path, entry->email());
  });
}

void MRVPreferenceModule::launchPictureTaker(RTObject* sender) {
  MRVAvatarRef entry = entryAtRow(rowForSender(sender));
  if (!entry) return;
  auto taker = IKPictureTaker::pictureTaker();
  // The shared taker keeps its last input; an entry without a picture starts from an empty well.
  taker->setInputImage(entry->priority() >= 0 ? entry->image() : nullptr);
  taker->setOutputImageMaxSize(static_cast<int>(kUploadPictureSide));
  std::weak_ptr<MRVPreferenceModule> weak = std::static_pointer_cast<MRVPreferenceModule>(shared_from_this());
  IKPictureTaker* raw = taker.get();
  taker->beginPictureTakerSheetForWindow(sheetWindow(), [weak, raw, entry](long returnCode) {
    if (auto pane = weak.lock()) pane->pictureTakerValidated(*raw, returnCode, entry);
  });
}

void MRVPreferenceModule::pictureTakerValidated(IKPictureTaker& taker, long returnCode,
                                                const MRVAvatarRef& contextInfo) {
  if (returnCode != NSModalResponseOK || !contextInfo) return;
  NSImageRef image = taker.outputImage();
  willChangeValueForKey(kPersonalAvatarArrayKey);
  contextInfo->setImage(nullptr);
  contextInfo->setPriority(MRVAvatarLoader::kNoPriority);
  didChangeValueForKey(kPersonalAvatarArrayKey);
  uploadPicture(image, contextInfo->email());
}

void MRVPreferenceModule::usePhotosFromAddressbook(RTObject*) {
  ABAddressBook& book = MRVContacts();
  for (const auto& entry : personalAvatarArray()) {
    if (entry->priority() != MRVAvatarLoader::kNoPriority) continue;
    const std::string email = entry->email();
    auto element = ABPerson::searchElementForProperty(kABEmailProperty, std::nullopt, std::nullopt, email,
                                                      kABEqualCaseInsensitive);
    auto people = book.recordsMatchingSearchElement(element);
    // An address without a card is passed over; the next entry still gets its chance.
    if (people.empty()) continue;
    std::int64_t tag = people.front()->beginLoadingImageDataForClient(contactsClient_);
    std::lock_guard<std::mutex> lock(tagsLock_);
    loadingTags_[tag] = email;
  }
}

void MRVPreferenceModule::consumeImageData(const std::optional<NSData>& data, std::int64_t tag) {
  std::string email;
  {
    std::lock_guard<std::mutex> lock(tagsLock_);
    auto it = loadingTags_.find(tag);
    if (it == loadingTags_.end()) return;
    email = it->second;
    loadingTags_.erase(it);
  }
  NSImageRef image = data ? NSImage::imageWithData(*data) : nullptr;
  if (!image) return;
  willChangeValueForKey(kPersonalAvatarArrayKey);
  if (auto entry = entryForEmail(email)) {
    entry->setImage(nullptr);
    entry->setPriority(MRVAvatarLoader::kNoPriority);
    uploadPicture(MRVAvatarLoader::resizedCleanImage(image, NSMakeSize(kUploadPictureSide, kUploadPictureSide)),
                  email);
  }
  didChangeValueForKey(kPersonalAvatarArrayKey);
}

void MRVPreferenceModule::didUploadImageForEmail(const std::string& email, std::int32_t) {
  if (NSUserNotificationCenter* center = NSUserNotificationCenter::defaultUserNotificationCenter()) {
    NSUserNotification note;
    note.title = localized(kUploadedTitle);
    note.informativeText = localized(kUploadedText);
    note.deliveryDate = NSDate::now().timeIntervalSince1970;
    note.soundName = NSUserNotification::NSUserNotificationDefaultSoundName;
    center->deliverNotification(note);
  }
  NSImageRef placeholder = placeholderImage();
  willChangeValueForKey(kPersonalAvatarArrayKey);
  if (auto entry = entryForEmail(email)) {
    entry->setImage(placeholder);
    entry->setPriority(MRVAvatarLoader::kNoPriority);
  }
  didChangeValueForKey(kPersonalAvatarArrayKey);
  avatarsIoLoader_->loadImageForEmail(email, kPersonalAvatarSize);
}

// ---- Handing a picture to the upload ----

void MRVPreferenceModule::uploadPicture(const NSImageRef& image, const std::string& email) {
  // Written into our private folder (not the shared temporary directory, where another user
  // could occupy the address's name first); the upload removes the file once it has ended.
  std::optional<std::string> path = MRVTemporaryPictureFilePath(email);
  if (!path) {
    NSLog("No private folder for the picture of %s; not uploaded", email.c_str());
    return;
  }
  // A picture that cannot be written still goes to the upload, which ends at the missing file.
  if (image) NSDataWriteToFile(image->TIFFRepresentation(), *path, /*atomically=*/true, /*durable=*/false);
  avatarsIoLoader_->uploadImageFile(*path, email, MRVUploadedFile::RemoveWhenDone);
}

void MRVPreferenceModule::uploadFile(const std::string& path, const std::string& email) {
  // The user's own file: uploaded as it is, and kept.
  avatarsIoLoader_->uploadImageFile(path, email, MRVUploadedFile::Keep);
}
