#include "company/MRVFaviconLoader.h"

#include <atomic>
#include <mutex>

#include "appkit/NSImage.h"
#include "foundation/NSFileManager.h"
#include "foundation/NSURLConnection.h"
#include "foundation/NSUserDefaults.h"
#include "foundation/PropertyList.h"
#include "util/NSColor+VLHexColor.h"
#include "util/NSString+VLAdditions.h"

namespace {

std::string faviconListPath() { return NSPathJoin(NSHomeDirectory(), kMRVFaviconListFileName); }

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
                                                       MRVLookupBudget& budget) {
  // The list: the domain itself, then each variation (the first is the domain again). Its
  // pictures are taken at any size.
  if (list) {
    std::vector<std::string> names{domain};
    for (std::string& variation : MRVSiteIconDiscovery::domainVariationsForDomain(domain))
      names.push_back(std::move(variation));
    for (const std::string& name : names) {
      auto entry = list->find(name);
      if (entry == list->end()) continue;
      if (NSImageRef picture = loadImage(entry->second, budget)) return MRVFaviconFound{std::move(picture), std::nullopt};
    }
  }

  for (const NSURL& candidate : MRVSiteIconDiscovery::faviconURLsForDomain(domain, &budget)) {
    if (budget.exhausted()) break;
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
    if (!NSUserDefaults::standardUserDefaults().boolForKey(kMRVAllowLowResKey) && !isLargeEnough(*picture)) continue;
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

MRVFaviconLoader& MRVFaviconLoader::sharedLoader() { return sharedLoaderOf<MRVFaviconLoader>(); }

MRVFaviconLoader::MRVFaviconLoader(std::shared_ptr<MRVAvatarLoaderDelegate> delegate)
    : MRVAvatarLoader(std::move(delegate)), listStore_(std::make_shared<ListStore>()) {
  setUpSource(kPriority, "MRVFaviconLoaderQueue", "MRVFaviconCache", "velorim_overlay");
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

std::optional<std::string> MRVFaviconLoader::cacheKeyForEmail(const std::string& email) const {
  return MRVAvatar::domainForEmail(email);
}

bool MRVFaviconLoader::loadImageForEmail(const std::optional<std::string>& email, std::int64_t size) {
  if (!email) return false;
  std::optional<std::string> domain = MRVAvatar::domainForEmail(*email);
  if (!domain) return false;
  return startLookup(email, size, [this, domain = *domain, address = *email] { lookUp(domain, address); });
}

void MRVFaviconLoader::lookUp(const std::string& domain, const std::string& email) {
  MRVLookupBudget budget;
  std::shared_ptr<const MRVFaviconList> list = faviconList();
  std::optional<MRVFaviconFound> found = MRVFindFaviconForDomain(domain, list.get(), budget);
  if (!found) return;
  deliverFoundPicture(std::move(found->picture), email, domain, found->backgroundColor);
}
