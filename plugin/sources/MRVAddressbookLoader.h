#pragma once
// Contact photos from the user's own contacts database, found by e-mail address ignoring
// case. Priority 7, the highest: a contact photo wins over every picture from the web.
//
// The search runs on the loader queue and begins an asynchronous photo load whose tag is kept
// in loadingTags; the database delivers the photo on one of its delivery workers, where it is
// decoded (under the decode budget).
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "contacts/ABAddressBook.h"
#include "core/MRVAvatarLoader.h"

class MRVAddressbookLoader : public MRVAvatarLoader, public ABImageClient {
 public:
  static constexpr std::int32_t kPriority = 7;

  static MRVAddressbookLoader& sharedLoader();
  explicit MRVAddressbookLoader(std::shared_ptr<MRVAvatarLoaderDelegate> delegate = nullptr);

  // The start sequence; on a miss the contacts search for the address is queued.
  bool loadImageForEmail(const std::optional<std::string>& email, std::int64_t size) override;

  // The photo of a load this loader began (any other tag is ignored). Runs on the contacts
  // database's delivery workers, several at once.
  void consumeImageData(std::optional<NSData> data, std::int64_t tag) override;

  // Search results handed to this loader: written to the log when there is at least one.
  void searchOperation(const void* operation, const std::vector<std::shared_ptr<ABPerson>>& records);

  // Pending photo loads: tag -> address. A snapshot, and a replacement of the whole table.
  std::map<std::int64_t, std::string> loadingTags() const;
  void setLoadingTags(std::map<std::int64_t, std::string> tags);

 private:
  void search(const std::string& email);
  void deliverPhoto(const std::optional<NSData>& data, const std::string& email);

  // Guards loadingTags_ and the two fields after it, and nothing else.
  mutable std::mutex loadingTagsLock_;
  std::map<std::int64_t, std::string> loadingTags_;
  // The database may deliver a photo before the search has recorded its tag. While a load is
  // being begun, deliveries with unknown tags wait here for their tag to be recorded; once no
  // load is being begun, whatever is left was not ours and is dropped.
  int loadsBeingBegun_ = 0;
  std::map<std::int64_t, std::optional<NSData>> earlyDeliveries_;
};
