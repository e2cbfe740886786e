#include "sources/MRVAddressbookLoader.h"

#include <sstream>

#include "appkit/NSImage.h"
#include "foundation/NSLog.h"

MRVAddressbookLoader& MRVAddressbookLoader::sharedLoader() {
  return sharedLoaderOf<MRVAddressbookLoader>();
}

MRVAddressbookLoader::MRVAddressbookLoader(std::shared_ptr<MRVAvatarLoaderDelegate> delegate)
    : MRVAvatarLoader(std::move(delegate)) {
  setUpSource(kPriority, "MRVAddressbookLoaderQueue", "MRVAddressbookCache", "addressbook_overlay");
}

bool MRVAddressbookLoader::loadImageForEmail(const std::optional<std::string>& email, std::int64_t size) {
  if (!email) return false;
  return startLookup(email, size, [this, address = *email] { search(address); });
}

void MRVAddressbookLoader::search(const std::string& email) {
  ABAddressBook& book = ABAddressBook::sharedAddressBook();
  ABSearchElement element = ABPerson::searchElementForProperty(kABEmailProperty, std::nullopt, std::nullopt,
                                                               email, kABEqualCaseInsensitive);
  std::vector<std::shared_ptr<ABPerson>> records = book.recordsMatchingSearchElement(element);
  if (records.empty()) return;

  // The database keeps the client until it delivers. A loader owned by a shared_ptr (the
  // shared one always is) is kept alive by that; any other must outlive its loads itself.
  std::shared_ptr<ABImageClient> client;
  if (std::shared_ptr<MRVAvatarLoader> self = weak_from_this().lock()) {
    client = std::shared_ptr<ABImageClient>(self, static_cast<ABImageClient*>(this));
  } else {
    client = std::shared_ptr<ABImageClient>(std::shared_ptr<ABImageClient>(), static_cast<ABImageClient*>(this));
  }

  {
    std::lock_guard<std::mutex> g(loadingTagsLock_);
    ++loadsBeingBegun_;
  }
  const std::int64_t tag = records.front()->beginLoadingImageDataForClient(std::move(client));
  std::optional<std::optional<NSData>> early;
  {
    std::lock_guard<std::mutex> g(loadingTagsLock_);
    if (auto it = earlyDeliveries_.find(tag); it != earlyDeliveries_.end()) {
      early = std::move(it->second);
      earlyDeliveries_.erase(it);
    } else {
      loadingTags_[tag] = email;
    }
    if (--loadsBeingBegun_ == 0) earlyDeliveries_.clear();
  }
  if (early) deliverPhoto(*early, email);
}

void MRVAddressbookLoader::consumeImageData(std::optional<NSData> data, std::int64_t tag) {
  std::string email;
  {
    std::lock_guard<std::mutex> g(loadingTagsLock_);
    auto it = loadingTags_.find(tag);
    if (it == loadingTags_.end()) {
      if (loadsBeingBegun_ > 0) earlyDeliveries_.emplace(tag, std::move(data));
      return;
    }
    email = std::move(it->second);
    loadingTags_.erase(it);
  }
  deliverPhoto(data, email);
}

void MRVAddressbookLoader::deliverPhoto(const std::optional<NSData>& data, const std::string& email) {
  if (!data) return;
  NSImageRef picture = NSImage::imageWithData(*data, static_cast<int>(kAvatarSide));
  if (!picture) return;
  deliverFoundPicture(std::move(picture), email, email);
}

void MRVAddressbookLoader::searchOperation(const void*, const std::vector<std::shared_ptr<ABPerson>>& records) {
  if (records.empty()) return;
  // The platform writes an array as a parenthesised list of its elements.
  std::ostringstream text;
  text << "(\n";
  for (std::size_t i = 0; i < records.size(); ++i) {
    const ABPerson& p = *records[i];
    text << "    <ABPerson " << (p.uid().empty() ? p.formattedName() : p.uid()) << ">"
         << (i + 1 < records.size() ? ",\n" : "\n");
  }
  text << ")";
  NSLog("%s", text.str().c_str());
}

std::map<std::int64_t, std::string> MRVAddressbookLoader::loadingTags() const {
  std::lock_guard<std::mutex> g(loadingTagsLock_);
  return loadingTags_;
}

void MRVAddressbookLoader::setLoadingTags(std::map<std::int64_t, std::string> tags) {
  std::lock_guard<std::mutex> g(loadingTagsLock_);
  loadingTags_ = std::move(tags);
}
