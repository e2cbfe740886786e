#include "host/MRVSourceTable.h"

#include <atomic>
#include <deque>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <unordered_set>

#include "company/MRVFaviconLoader.h"
#include "foundation/NSUserDefaults.h"
#include "sources/MRVAddressbookLoader.h"
#include "sources/MRVAvatarsIoLoader.h"
#include "sources/MRVFacebookLoader.h"
#include "sources/MRVFlickrLoader.h"
#include "sources/MRVGooglePlusLoader.h"
#include "sources/MRVOpenDirectoryLoader.h"

// Sources made from their row: each file defines its maker.
std::shared_ptr<const MRVAvatarSource> MRVMakeGravatarSource();
std::shared_ptr<const MRVAvatarSource> MRVMakeDirectorySource();

namespace {

template <class T>
MRVAvatarLoader& sharedOf() {
  return T::sharedLoader();
}

}  // namespace

// ---- The table ------------------------------------------------------------------------------
// In start order. Priorities are distinct among the sources that report pictures: the registry
// tells a source's pictures by it.
const std::vector<MRVSourceRow>& MRVSourceTable() {
  // clang-format off
  static const std::vector<MRVSourceRow> table = {
  // name            prio queue                          cache                    overlay               switch              default  also forgotten by    all   start  made by
    {"Address Book",   7, "MRVAddressbookLoaderQueue",    "MRVAddressbookCache",    "addressbook_overlay", nullptr,            true,  {},                    true,  true,  nullptr, &sharedOf<MRVAddressbookLoader>},
    {"Directory",      6, "MRVDirectoryLoaderQueue",      "MRVDirectoryCache",      "addressbook_overlay", "MRVUseDirectory",  false, {},                    true,  true,  &MRVMakeDirectorySource, nullptr},
    {"Gravatar",       4, "MRVGravatarLoaderQueue",       "MRVGravatarCache",       "gravatar_overlay",    "MRVUseGravatar",   true,  {},                    true,  true,  &MRVMakeGravatarSource, nullptr},
    {"AvatarsIo",      5, "MRVAvatarsIoLoaderQueue",      "MRVAvatarsIoCache",      "velorim_overlay",     "MRVUseAvatarsIo",  true,  {},                    true,  true,  nullptr, &sharedOf<MRVAvatarsIoLoader>},
    {"Flickr",         1, "MRVFlickrLoaderQueue",         "MRVFlickrCache",         "flickr_overlay",      "MRVUseFlickr",     false, {},                    true,  true,  nullptr, &sharedOf<MRVFlickrLoader>},
    {"Google+",        2, "MRVGooglePlusLoaderQueue",     "MRVGooglePlusCache",     "googleplus_overlay",  "MRVUseGooglePlus", false, {},                    true,  true,  nullptr, &sharedOf<MRVGooglePlusLoader>},
    {"Facebook",       3, "MRVFacebookLoaderQueue",       "MRVFacebookCache",       "facebook_overlay",    "MRVUseFacebook",   false, {},                    true,  true,  nullptr, &sharedOf<MRVFacebookLoader>},
    {"Company icon",   0, "MRVFaviconLoaderQueue",        "MRVFaviconCache",        "velorim_overlay",     "MRVUseCompany",    true,  {"MRVAllowLowRes"},    true,  true,  nullptr, &sharedOf<MRVFaviconLoader>},
    // Kept for the host that reaches it by name; it never reports a picture.
    {"Open Directory", 6, "MRVOpenDirectoryLoaderQueue",  "MRVOpenDirectoryCache",  "addressbook_overlay", nullptr,            true,  {},                    false, false, nullptr, &sharedOf<MRVOpenDirectoryLoader>},
  };
  // clang-format on
  return table;
}

const MRVSourceRow& MRVSourceRowNamed(std::string_view name) {
  for (const MRVSourceRow& row : MRVSourceTable())
    if (name == row.name) return row;
  throw std::out_of_range("no source named " + std::string(name));
}

const MRVSourceRow* MRVSourceRowForCache(std::string_view identifier) {
  for (const MRVSourceRow& row : MRVSourceTable())
    if (identifier == row.cacheIdentifier) return &row;
  return nullptr;
}

// ---- Loaders ---------------------------------------------------------------------------------

namespace {

// Loaders made from rows, one per row, never destroyed (host threads may still ask them while
// the process exits). The lock only guards making them.
struct MadeLoaders {
  std::mutex lock;
  std::deque<std::pair<const MRVSourceRow*, std::shared_ptr<MRVAvatarLoader>>> loaders;
};
MadeLoaders& madeLoaders() {
  static MadeLoaders* const made = new MadeLoaders;
  return *made;
}

}  // namespace

std::shared_ptr<MRVAvatarLoader> MRVMakeLoader(const MRVSourceRow& row,
                                               std::shared_ptr<MRVAvatarLoaderDelegate> delegate) {
  if (row.makeSource == nullptr) throw std::logic_error(std::string(row.name) + " is made by its own class");
  return std::make_shared<MRVAvatarLoader>(row, row.makeSource(), std::move(delegate));
}

MRVAvatarLoader& MRVSharedLoader(const MRVSourceRow& row) {
  if (row.sharedLoader != nullptr) return row.sharedLoader();
  MadeLoaders& made = madeLoaders();
  std::lock_guard<std::mutex> guard(made.lock);
  for (auto& [r, loader] : made.loaders)
    if (r == &row) return *loader;
  made.loaders.emplace_back(&row, MRVMakeLoader(row));
  return *made.loaders.back().second;
}

// ---- Switches --------------------------------------------------------------------------------

namespace {

// Moves on whenever a switch changes: a source switched on has tried nothing yet.
std::atomic<std::uint64_t> gSwitchEpoch{0};

// A switch as set, or its default when nothing (not even the bundle's registration) set it.
bool switchValue(const MRVSourceRow& row) {
  NSUserDefaults& defaults = NSUserDefaults::standardUserDefaults();
  return defaults.objectForKey(row.switchKey) ? defaults.boolForKey(row.switchKey) : row.switchDefault;
}

// The switches of one table, read by every miss. An observer of the store updates them when a
// switch changes (from this process, a reload or another process's write), so a lookup reads
// an atomic instead of the store.
struct SwitchCopies {
  explicit SwitchCopies(const std::vector<MRVSourceRow>& table)
      : rows(&table), on(table.size()), loaders(table.size()) {
    NSUserDefaults& defaults = NSUserDefaults::standardUserDefaults();
    for (std::size_t i = 0; i < table.size(); ++i) {
      const MRVSourceRow& row = table[i];
      if (row.switchKey == nullptr) {
        on[i].store(true);
        continue;
      }
      // Observed first, then read: a change between the two is not lost.
      defaults.addObserverForKey(row.switchKey, [this, i, &row](const std::string&) {
        on[i].store(switchValue(row), std::memory_order_release);
        gSwitchEpoch.fetch_add(1, std::memory_order_acq_rel);
      });
      on[i].store(switchValue(row), std::memory_order_release);
    }
  }
  const std::vector<MRVSourceRow>* rows;
  std::deque<std::atomic<bool>> on;
  // The rows' shared loaders once asked for: a miss then takes no lock to find them.
  mutable std::deque<std::atomic<MRVAvatarLoader*>> loaders;

  bool isOn(std::size_t i) const { return on[i].load(std::memory_order_acquire); }
  MRVAvatarLoader& loader(std::size_t i) const {
    MRVAvatarLoader* known = loaders[i].load(std::memory_order_acquire);
    if (known == nullptr) {
      known = &MRVSharedLoader((*rows)[i]);
      loaders[i].store(known, std::memory_order_release);
    }
    return *known;
  }
};

std::atomic<const std::vector<MRVSourceRow>*> gTestTable{nullptr};


// The addresses every switched-on source already tried (or refused), on one host thread: a
// repeated miss, which the host makes constantly while it draws, then costs one lookup instead
// of one per source. A source that forgets an address removes it from a table (which moves
// the removal epoch on) and a switch moves the switch epoch on; either empties the set, so the
// next miss asks every source again. Bounded: it starts over when full.
struct TriedEverywhere {
  static constexpr std::size_t kMostAddresses = 4096;
  const std::vector<MRVSourceRow>* table = nullptr;
  std::uint64_t removals = 0, switches = 0;
  std::unordered_set<std::string> addresses;

  // Empties the set unless it still describes the tables as they are (epochs read before).
  void follow(const std::vector<MRVSourceRow>* now, std::uint64_t removalsNow, std::uint64_t switchesNow) {
    if (table == now && removals == removalsNow && switches == switchesNow) return;
    addresses.clear();
    table = now;
    removals = removalsNow;
    switches = switchesNow;
  }
};

// One set of copies per table ever used (the built-in one and a few test tables), never freed:
// observers hold them.
const SwitchCopies& switchesFor(const std::vector<MRVSourceRow>& table) {
  static std::atomic<const SwitchCopies*> last{nullptr};
  const SwitchCopies* current = last.load(std::memory_order_acquire);
  if (current != nullptr && current->rows == &table) return *current;
  static std::mutex lock;
  static std::deque<SwitchCopies>* const all = new std::deque<SwitchCopies>;
  std::lock_guard<std::mutex> guard(lock);
  for (const SwitchCopies& copies : *all) {
    if (copies.rows == &table) {
      last.store(&copies, std::memory_order_release);
      return copies;
    }
  }
  all->emplace_back(table);
  last.store(&all->back(), std::memory_order_release);
  return all->back();
}

}  // namespace

bool MRVSourceIsOn(const MRVSourceRow& row) {
  const std::vector<MRVSourceRow>& table = MRVSourceTable();
  if (&row >= table.data() && &row < table.data() + table.size())
    return switchesFor(table).isOn(static_cast<std::size_t>(&row - table.data()));
  return row.switchKey == nullptr || switchValue(row);
}

void MRVSetSourceStartTableForTesting(const std::vector<MRVSourceRow>* table) {
  gTestTable.store(table, std::memory_order_release);
}

void MRVStartSourcesForEmail(const std::string& email) {
  const std::vector<MRVSourceRow>* override = gTestTable.load(std::memory_order_acquire);
  const std::vector<MRVSourceRow>& table = override ? *override : MRVSourceTable();
  if (table.empty()) return;
  const SwitchCopies& switches = switchesFor(table);
  // Read before the sources are asked: a forgetting during the pass keeps the address out.
  const std::uint64_t removals = MRVAvatarDictionary::removalEpoch();
  const std::uint64_t switchChanges = gSwitchEpoch.load(std::memory_order_acquire);
  thread_local TriedEverywhere tried;
  tried.follow(&table, removals, switchChanges);
  if (tried.addresses.find(email) != tried.addresses.end()) return;
  // A source that tried the address already answers without allocating: so does this pass,
  // with one reused buffer per host thread.
  thread_local std::optional<std::string> address;
  if (!address) address.emplace();
  address->assign(email);
  for (std::size_t i = 0; i < table.size(); ++i) {
    const MRVSourceRow& row = table[i];
    if (!row.startedByLookup || !switches.isOn(i)) continue;
    switches.loader(i).loadImageForEmail(address, kMRVSourceRequestSize);
  }
  if (MRVAvatarDictionary::removalEpoch() != removals ||
      gSwitchEpoch.load(std::memory_order_acquire) != switchChanges)
    return;
  if (tried.addresses.size() >= TriedEverywhere::kMostAddresses) tried.addresses.clear();
  tried.addresses.insert(email);
}

void MRVForgetSource(const MRVSourceRow& row) {
  MRVAvatarLoader& loader = MRVSharedLoader(row);
  loader.clearCheckedAvatars();
  loader.clearCache();
  MRVAvatarLoader::allAvatars().removeAvatarsWithPriority(row.priority);
}
