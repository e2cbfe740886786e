#include "sources/MRVAddressbookLoader.h"

#include <mutex>
#include <sstream>

#include "foundation/NSLog.h"
#include "host/MRVSourceTable.h"

class AddressbookSource : public MRVAvatarSource,
                          public ABImageClient,
                          public std::enable_shared_from_this<AddressbookSource> {
 public:

  // Searches the contacts and begins the photo load of the first match; the photo comes later.
  std::optional<MRVFoundPicture> lookUp(MRVLookupContext& context, std::size_t) const override {
    ABAddressBook& book = MRVContacts();
    ABSearchElement element = ABPerson::searchElementForProperty(kABEmailProperty, std::nullopt, std::nullopt,
                                                                 context.email(), kABEqualCaseInsensitive);
    std::vector<std::shared_ptr<ABPerson>> records = book.recordsMatchingSearchElement(element);
    if (records.empty()) return std::nullopt;
    beginLoad(*records.front(), context.email(), context.sink());
    context.note("photo load begun");
    return std::nullopt;
  }

  void consumeImageData(std::optional<NSData> data, std::int64_t tag) override {
    Pending pending;
    {
      std::lock_guard<std::mutex> g(lock_);
      auto it = loadingTags_.find(tag);
      if (it == loadingTags_.end()) {
        if (loadsBeingBegun_ > 0) earlyDeliveries_.emplace(tag, std::move(data));
        return;
      }
      pending = std::move(it->second);
      loadingTags_.erase(it);
    }
    deliver(pending, std::move(data));
  }

  std::map<std::int64_t, std::string> loadingTags() const {
    std::lock_guard<std::mutex> g(lock_);
    std::map<std::int64_t, std::string> out;
    for (const auto& [tag, pending] : loadingTags_) out.emplace_hint(out.end(), tag, pending.email);
    return out;
  }

  void setLoadingTags(std::map<std::int64_t, std::string> tags, const MRVPictureSink& sink) {
    std::map<std::int64_t, Pending> table;
    for (auto& [tag, email] : tags) table.emplace_hint(table.end(), tag, Pending{std::move(email), sink});
    std::lock_guard<std::mutex> g(lock_);
    loadingTags_.swap(table);
  }

 private:
  struct Pending {
    std::string email;
    MRVPictureSink sink;
  };

  void beginLoad(ABPerson& person, const std::string& email, MRVPictureSink sink) const {
    {
      std::lock_guard<std::mutex> g(lock_);
      ++loadsBeingBegun_;
    }
    // The database keeps this source alive until it delivers (and delivers to it, hence the
    // non-const client: the pending loads below are its mutable, locked state).
    const std::int64_t tag =
        person.beginLoadingImageDataForClient(std::const_pointer_cast<AddressbookSource>(shared_from_this()));
    std::optional<std::optional<NSData>> early;
    Pending pending{email, std::move(sink)};
    {
      std::lock_guard<std::mutex> g(lock_);
      if (auto it = earlyDeliveries_.find(tag); it != earlyDeliveries_.end()) {
        early = std::move(it->second);
        earlyDeliveries_.erase(it);
      } else {
        loadingTags_[tag] = pending;
      }
      if (--loadsBeingBegun_ == 0) earlyDeliveries_.clear();
    }
    if (early) deliver(pending, std::move(*early));
  }

  static void deliver(const Pending& pending, std::optional<NSData> data) {
    if (data) pending.sink.deliver(pending.email, MRVFoundPicture::withBytes(std::move(*data)));
  }

  // Guards the fields below, and nothing else.
  mutable std::mutex lock_;
  mutable std::map<std::int64_t, Pending> loadingTags_;
  // The database may deliver a photo before the search has recorded its tag. While a load is
  // being begun, deliveries with unknown tags wait here for their tag to be recorded; once no
  // load is being begun, whatever is left was not ours and is dropped.
  mutable int loadsBeingBegun_ = 0;
  mutable std::map<std::int64_t, std::optional<NSData>> earlyDeliveries_;
};

ABAddressBook& MRVContacts() {
  static std::once_flag configured;
  std::call_once(configured, [] {
    ABAddressBook::setConfiguration({[] { return MRVSettings().text(kMRVAddressBookPathKey); },
                                     [](const std::string& line) { MRVDebugLog(line); }});
  });
  return ABAddressBook::sharedAddressBook();
}

MRVAddressbookLoader& MRVAddressbookLoader::sharedLoader() { return sharedLoaderOf<MRVAddressbookLoader>(); }

MRVAddressbookLoader::MRVAddressbookLoader(std::shared_ptr<MRVAvatarLoaderDelegate> delegate)
    : MRVAddressbookLoader(std::make_shared<AddressbookSource>(), std::move(delegate)) {}

MRVAddressbookLoader::MRVAddressbookLoader(std::shared_ptr<AddressbookSource> source,
                                           std::shared_ptr<MRVAvatarLoaderDelegate> delegate)
    : MRVAvatarLoader(MRVSourceRowNamed("Address Book"), source, std::move(delegate)), source_(std::move(source)) {}

void MRVAddressbookLoader::consumeImageData(std::optional<NSData> data, std::int64_t tag) {
  source_->consumeImageData(std::move(data), tag);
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

std::map<std::int64_t, std::string> MRVAddressbookLoader::loadingTags() const { return source_->loadingTags(); }

void MRVAddressbookLoader::setLoadingTags(std::map<std::int64_t, std::string> tags) {
  source_->setLoadingTags(std::move(tags), pictureSink());
}
