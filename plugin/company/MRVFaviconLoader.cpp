#include "company/MRVFaviconLoader.h"

#include <atomic>
#include <mutex>

#include "appkit/NSImage.h"
#include "foundation/NSFileManager.h"
#include "foundation/NSURLConnection.h"
#include "foundation/NSUserDefaults.h"
#include "foundation/PropertyList.h"
#include "host/MRVSourceTable.h"
#include "util/NSColor+VLHexColor.h"
#include "util/NSString+VLAdditions.h"

namespace {

std::string faviconListPath() { return joinPath(NSHomeDirectory(), kMRVFaviconListFileName); }

// The stored list: the dictionary in the file, nothing when it does not parse, an empty list
// when there is no file.
std::shared_ptr<const MRVFaviconList> readStoredList() {
  const std::string path = faviconListPath();
  if (!NSFileManager::defaultManager().fileExistsAtPath(path)) return std::make_shared<MRVFaviconList>();
  std::optional<NSData> data = NSDataWithContentsOfFile(path);
  if (!data) return nullptr;
  std::optional<MRVFaviconList> list = MRVFaviconListFromData(*data);
  return list ? std::make_shared<const MRVFaviconList>(std::move(*list)) : nullptr;
}

// Picture sizes are judged on the first representation: an icon file whose first image is
// small is passed over even when larger ones follow.
bool isLargeEnough(const NSImage& picture) {
  const auto& reps = picture.representations();
  if (reps.empty()) return true;
  return reps[0]->pixelsWide >= MRVFaviconLoader::kMinimumIconPixels &&
         reps[0]->pixelsHigh >= MRVFaviconLoader::kMinimumIconPixels;
}

NSImageRef decode(const std::optional<NSData>& body) {
  if (!body || body->empty()) return nullptr;
  return NSImage::imageWithData(*body, static_cast<int>(MRVAvatarLoader::kAvatarSide));
}

// An image load as the platform's plain one does it: any status, the default time-out.
NSImageRef loadImage(const std::string& url, MRVLookupBudget& budget) {
  return decode(MRVSiteIconDiscovery::load(NSURLRequest(url), &budget));
}

// A candidate fetch: a body, no error, and status 200.
NSImageRef loadCandidate(const std::string& url, MRVLookupBudget& budget) {
  NSURLRequest request(url);
  request.timeoutInterval = MRVSiteIconDiscovery::kCandidateTimeout;
  NSHTTPURLResponse response;
  std::optional<NSData> body = MRVSiteIconDiscovery::load(request, &budget, 0, &response);
  if (!body || response.statusCode != 200) return nullptr;
  return decode(body);
}

}  // namespace

std::optional<MRVFaviconList> MRVFaviconListFromData(const NSData& data) {
  std::optional<PlistValue> value = PlistFromData(data);
  const PlistDict* dict = value ? value->get<PlistDict>() : nullptr;
  if (!dict) return std::nullopt;
  MRVFaviconList list;
  for (const auto& [key, entry] : *dict) {
    const std::string* text = entry.get<std::string>();
    if (!text) return std::nullopt;
    list.emplace(key, *text);
  }
  return list;
}

std::optional<MRVFaviconFound> MRVFindFaviconForDomain(const std::string& domain, const MRVFaviconList* list,
                                                       bool allowLowRes,
                                                       MRVLookupBudget& budget,
                                                       const std::function<void(const std::string&)>& note) {
  auto tell = [&note](const std::string& what) {
    if (note) note(what);
  };
  // The list: the domain itself, then each variation (the first is the domain again). Its
  // pictures are taken at any size.
  if (list) {
    std::vector<std::string> names{domain};
    for (std::string& variation : MRVSiteIconDiscovery::domainVariationsForDomain(domain))
      names.push_back(std::move(variation));
    for (const std::string& name : names) {
      auto entry = list->find(name);
      if (entry == list->end()) continue;
      if (NSImageRef picture = loadImage(entry->second, budget)) {
        tell("took the list's picture for " + name + " from " + MRVURLForLog(entry->second));
        return MRVFaviconFound{std::move(picture), std::nullopt};
      }
      tell("the list's picture for " + name + " did not load");
    }
  }

  const std::vector<NSURL> candidates = MRVSiteIconDiscovery::faviconURLsForDomain(domain, &budget);
  tell(std::to_string(candidates.size()) + " candidates after " + std::to_string(budget.requestsMade()) + " requests");
  for (const NSURL& candidate : candidates) {
    if (budget.exhausted()) {
      tell("stopped: the lookup's budget is spent");
      break;
    }
    const std::string& text = candidate.absoluteString();
    NSImageRef picture;
    std::optional<std::string> colorText;
    if (containsString(text, MRVSiteIconDiscovery::kTileMarker)) {
      // The image address, "?", the colour: split at every "?" (an image address with a query
      // of its own therefore gives that query as the colour).
      const std::size_t first = text.find('?');
      const std::size_t second = text.find('?', first + 1);
      colorText = text.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
      picture = loadImage(text.substr(0, first), budget);
    } else {
      picture = loadCandidate(text, budget);
    }
    if (!picture) continue;
    if (!allowLowRes && !isLargeEnough(*picture)) {
      tell("passed over a small icon from " + MRVURLForLog(text));
      continue;
    }
    tell("took the icon from " + MRVURLForLog(text));
    std::optional<NSColor> background;
    if (colorText) background = colorWithHex(*colorText);
    return MRVFaviconFound{std::move(picture), background};
  }
  return std::nullopt;
}

// ---- The list and its download -------------------------------------------------------------

struct MRVFaviconLoader::ListStore {
  mutable std::mutex lock;  // leaf: guards `list` only
  std::shared_ptr<const MRVFaviconList> list;
  std::atomic<bool> downloading{false};

  std::shared_ptr<const MRVFaviconList> get() const {
    std::lock_guard<std::mutex> g(lock);
    return list;
  }
  void set(std::shared_ptr<const MRVFaviconList> newList) {
    std::lock_guard<std::mutex> g(lock);
    list.swap(newList);  // the old list goes with the argument, outside the lock
  }

  // A downloaded body (main thread), whatever the status: only a dictionary of strings is
  // written to the file (atomically) and taken. Anything else (an error or captive-portal
  // page, an empty body) leaves the file and the list as they were.
  void take(const NSData& body) {
    std::optional<MRVFaviconList> parsed = MRVFaviconListFromData(body);
    if (!parsed) return;
    NSDataWriteToFile(body, faviconListPath(), true);
    set(std::make_shared<const MRVFaviconList>(std::move(*parsed)));
  }
};

namespace {

// Collects the list's body and hands it over on the main thread when the load finished.
class ListDownload : public NSURLConnection::Delegate {
 public:
  explicit ListDownload(std::shared_ptr<MRVFaviconLoader::ListStore> store) : store_(std::move(store)) {}
  void didReceiveData(NSURLConnection&, const NSData& data) override { body_.insert(body_.end(), data.begin(), data.end()); }
  void didFinishLoading(NSURLConnection&) override {
    store_->take(body_);
    store_->downloading = false;
  }
  void didFailWithError(NSURLConnection&, const NSError&) override { store_->downloading = false; }

 private:
  std::shared_ptr<MRVFaviconLoader::ListStore> store_;
  NSData body_;
};

}  // namespace

// ---- The source on the pipeline --------------------------------------------------------------

namespace {

class FaviconSource : public MRVAvatarSource {
 public:
  explicit FaviconSource(std::shared_ptr<MRVFaviconLoader::ListStore> store) : store_(std::move(store)) {}

  // All addresses of a domain share its picture.
  std::optional<std::string> cacheKeyForEmail(const std::string& email) const override {
    return MRVAvatar::domainForEmail(email);
  }
  std::optional<MRVFoundPicture> lookUp(MRVLookupContext& context, std::size_t) const override {
    std::optional<std::string> domain = MRVAvatar::domainForEmail(context.email());
    if (!domain) return std::nullopt;
    MRVLookupBudget budget(MRVLookupBudget::kMaxRequests, MRVLookupBudget::kMaxSeconds,
                           [&context] { return context.isCancelled(); });
    std::shared_ptr<const MRVFaviconList> list = store_->get();
    std::optional<MRVFaviconFound> found = MRVFindFaviconForDomain(
        *domain, list.get(), context.flagSetting(kMRVAllowLowResKey), budget, [&context](const std::string& what) { context.note(what); });
    if (!found) return std::nullopt;
    MRVFoundPicture picture;
    picture.image = std::move(found->picture);
    picture.backgroundColor = found->backgroundColor;
    picture.cacheKey = *domain;
    return picture;
  }

 private:
  std::shared_ptr<MRVFaviconLoader::ListStore> store_;
};

}  // namespace

MRVFaviconLoader& MRVFaviconLoader::sharedLoader() { return sharedLoaderOf<MRVFaviconLoader>(); }

MRVFaviconLoader::MRVFaviconLoader(std::shared_ptr<MRVAvatarLoaderDelegate> delegate)
    : MRVFaviconLoader(std::make_shared<ListStore>(), std::move(delegate)) {}

MRVFaviconLoader::MRVFaviconLoader(std::shared_ptr<ListStore> store, std::shared_ptr<MRVAvatarLoaderDelegate> delegate)
    : MRVAvatarLoader(MRVSourceRowNamed("Company icon"), std::make_shared<FaviconSource>(store), std::move(delegate)), listStore_(std::move(store)) {
  listStore_->set(readStoredList());
  // The list's address is the user's setting: a service trusted as configured.
  std::optional<std::string> listURL = NSUserDefaults::standardUserDefaults().stringForKey(kMRVFaviconListURLKey);
  if (listURL && !listURL->empty()) {
    listStore_->downloading = true;
    NSURLConnection::connectionWithRequest(NSURLRequest(*listURL), std::make_shared<ListDownload>(listStore_));
  }
}

bool MRVFaviconLoader::isDownloadingFaviconList() const { return listStore_->downloading; }

std::shared_ptr<const MRVFaviconList> MRVFaviconLoader::faviconList() const { return listStore_->get(); }

void MRVFaviconLoader::setFaviconList(std::shared_ptr<const MRVFaviconList> list) { listStore_->set(std::move(list)); }

bool MRVFaviconLoader::loadImageForEmail(const std::optional<std::string>& email, std::int64_t size) {
  // An address without a domain is not even marked as tried.
  if (!email || !MRVAvatar::domainForEmail(*email)) return false;
  return MRVAvatarLoader::loadImageForEmail(email, size);
}
