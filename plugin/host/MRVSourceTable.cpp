#include "host/MRVSourceTable.h"

#include <atomic>
#include <optional>

#include "company/MRVFaviconLoader.h"
#include "foundation/NSUserDefaults.h"
#include "sources/MRVAddressbookLoader.h"
#include "sources/MRVAvatarsIoLoader.h"
#include "sources/MRVBIMILoader.h"
#include "sources/MRVDirectoryLoader.h"
#include "sources/MRVFacebookLoader.h"
#include "sources/MRVFlickrLoader.h"
#include "sources/MRVGooglePlusLoader.h"
#include "sources/MRVGravatarLoader.h"
#include "sources/MRVLibravatarLoader.h"

// ---- The start table ------------------------------------------------------------------------
// One line per source, in start order:
//   {"MRVAddressbookLoader", nullptr, []() -> MRVAvatarLoader& { return MRVAddressbookLoader::sharedLoader(); }},
// Sources with a switch name their setting ("MRVUseFlickr", "MRVUseGooglePlus",
// "MRVUseFacebook", "MRVUseCompany") instead of nullptr.
const std::vector<MRVSourceEntry>& MRVSourceStartTable() {
  static const std::vector<MRVSourceEntry> table = {
      {"MRVAddressbookLoader", nullptr, []() -> MRVAvatarLoader& { return MRVAddressbookLoader::sharedLoader(); }},
      {"MRVDirectoryLoader", kMRVUseDirectoryKey, []() -> MRVAvatarLoader& { return MRVDirectoryLoader::sharedLoader(); }},
      {"MRVGravatarLoader", nullptr, []() -> MRVAvatarLoader& { return MRVGravatarLoader::sharedLoader(); }},
      {"MRVLibravatarLoader", kMRVUseLibravatarKey, []() -> MRVAvatarLoader& { return MRVLibravatarLoader::sharedLoader(); }},
      {"MRVAvatarsIoLoader", nullptr, []() -> MRVAvatarLoader& { return MRVAvatarsIoLoader::sharedLoader(); }},
      {"MRVFlickrLoader", kMRVUseFlickrKey, []() -> MRVAvatarLoader& { return MRVFlickrLoader::sharedLoader(); }},
      {"MRVGooglePlusLoader", kMRVUseGooglePlusKey, []() -> MRVAvatarLoader& { return MRVGooglePlusLoader::sharedLoader(); }},
      {"MRVFacebookLoader", kMRVUseFacebookKey, []() -> MRVAvatarLoader& { return MRVFacebookLoader::sharedLoader(); }},
      {"MRVBIMILoader", kMRVUseBIMIKey, []() -> MRVAvatarLoader& { return MRVBIMILoader::sharedLoader(); }},
      {"MRVFaviconLoader", "MRVUseCompany", []() -> MRVAvatarLoader& { return MRVFaviconLoader::sharedLoader(); }},
  };
  return table;
}

namespace {
std::atomic<const std::vector<MRVSourceEntry>*> gTestTable{nullptr};
}

void MRVSetSourceStartTableForTesting(const std::vector<MRVSourceEntry>* table) {
  gTestTable.store(table, std::memory_order_release);
}

void MRVStartSourcesForEmail(const std::string& email) {
  const std::vector<MRVSourceEntry>* override = gTestTable.load(std::memory_order_acquire);
  const std::vector<MRVSourceEntry>& table = override ? *override : MRVSourceStartTable();
  if (table.empty()) return;
  // The host repeats misses constantly, and a source that tried the address already answers
  // without allocating: so does this, with one reused buffer per host thread.
  thread_local std::optional<std::string> address;
  if (!address) address.emplace();
  address->assign(email);
  thread_local std::string settingKey;
  NSUserDefaults& defaults = NSUserDefaults::standardUserDefaults();
  for (const MRVSourceEntry& entry : table) {
    if (entry.settingKey != nullptr) {
      settingKey.assign(entry.settingKey);
      if (!defaults.boolForKey(settingKey)) continue;
    }
    entry.sharedLoader().loadImageForEmail(address, kMRVSourceRequestSize);
  }
}
