#pragma once
// Contact photos from the user's own contacts database, found by e-mail address ignoring
// case. Ranked highest (host/MRVSourceTable.cpp): a contact photo wins over every picture
// from the web.
//
// The search runs on the loader queue and begins an asynchronous photo load whose tag is kept
// in loadingTags; the database delivers the photo on one of its delivery workers, and the
// photo goes back to the loader queue through the pipeline's picture sink, where it is decoded
// (under the decode budget).
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "contacts/ABAddressBook.h"
#include "core/MRVAvatarLoader.h"

inline constexpr const char* kMRVAddressBookPathKey = "MRVAddressBookPath";

// The contacts database, handed the plug-in's configuration (the directory of the setting
// MRVAddressBookPath, read whenever the database checks it, and the debug log) on first use.
ABAddressBook& MRVContacts();

class MRVAddressbookLoader : public MRVAvatarLoader, public ABImageClient {
 public:

  static MRVAddressbookLoader& sharedLoader();
  explicit MRVAddressbookLoader(std::shared_ptr<MRVAvatarLoaderDelegate> delegate = nullptr);

  // The photo of a load this loader began (any other tag is ignored). Runs on the contacts
  // database's delivery workers, several at once; the photo is processed on the loader queue.
  void consumeImageData(std::optional<NSData> data, std::int64_t tag) override;

  // Search results handed to this loader: written to the log when there is at least one.
  void searchOperation(const void* operation, const std::vector<std::shared_ptr<ABPerson>>& records);

  // Pending photo loads: tag -> address. A snapshot, and a replacement of the whole table.
  std::map<std::int64_t, std::string> loadingTags() const;
  void setLoadingTags(std::map<std::int64_t, std::string> tags);

 private:
  explicit MRVAddressbookLoader(std::shared_ptr<class AddressbookSource> source,
                                std::shared_ptr<MRVAvatarLoaderDelegate> delegate);
  // The source keeps the pending loads; the database holds it (not this loader) while it loads.
  std::shared_ptr<class AddressbookSource> source_;
};
