/*
 * Finds which source a shown picture came from. The constructor subscribes to picture-source
 * announcements and records, per address, the last announced picture (weakly) with its cache
 * identifier, in a Heard shared with the callback. sourceOf first checks that record; failing it,
 * it scans each subdirectory of the caches directory for a file named after the address or its
 * domain whose first bitmap equals the picture's. Either way the cache identifier is turned into a
 * readable name by nameOfCache, which asks the plug-in first and falls back to trimming the
 * identifier.
 */
#include "PictureSources.h"

#include "host/MRVHostInterface.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <system_error>
#include <vector>

#include "foundation/NSNotificationCenter.h"

namespace mailhost {
namespace {

namespace fs = std::filesystem;

bool samePixels(const NSImage& a, const NSImage& b) {
  const auto ra = a.representations();
  const auto rb = b.representations();
  // A picture without bitmap representations never matches; only the first representation of each
  // is compared.
  if (ra.empty() || rb.empty()) return false;
  const NSBitmapImageRep& x = *ra.front();
  const NSBitmapImageRep& y = *rb.front();
  return x.pixelsWide == y.pixelsWide && x.pixelsHigh == y.pixelsHigh && x.pixels == y.pixels;
}

}  // namespace

PictureSourceNamer::PictureSourceNamer(std::string cachesDirectory, RTClass* plugin)
    : cachesDirectory_(std::move(cachesDirectory)), plugin_(plugin) {
  observer_ = NSNotificationCenter::defaultCenter().addObserverForName(
      MRVHost::kPictureSourceNotification, [heard = heard_](const NSNotification& n) {
        auto email = n.userInfo.find(MRVHost::kPhotoAvailableEmailKey);
        auto source = n.userInfo.find(MRVHost::kPictureSourceKey);
        const NSImageRef* picture = std::any_cast<NSImageRef>(&n.object);
        if (email == n.userInfo.end() || source == n.userInfo.end() || !picture) return;
        std::lock_guard<std::mutex> g(heard->lock);
        // A later announcement for the same address replaces the earlier one.
        heard->byAddress[email->second] = Announced{*picture, source->second};
      });
}

PictureSourceNamer::~PictureSourceNamer() { NSNotificationCenter::defaultCenter().removeObserver(observer_); }

std::string PictureSourceNamer::nameOfCache(const std::string& cacheIdentifier) const {
  if (plugin_ != nullptr && RTRespondsToSelector(plugin_, MRVHost::selSourceNameForCache())) {
    std::string named = msgSendClass(plugin_, MRVHost::selSourceNameForCache(), cacheIdentifier);
    // An empty answer from the plug-in falls through to the trimmed identifier.
    if (!named.empty()) return named;
  }
  std::string name = cacheIdentifier;
  if (name.rfind("MRV", 0) == 0) name.erase(0, 3);
  // The length test keeps a bare "Cache": "MRVCache" becomes "Cache" (5 characters) and stays so,
  // while "MRVGravatarCache" ends as "Gravatar".
  if (name.size() > 5 && name.ends_with("Cache")) name.erase(name.size() - 5);
  return name;
}

std::string PictureSourceNamer::sourceOf(const NSImageRef& picture, const std::string& address) const {
  if (!picture) return {};
  {
    std::lock_guard<std::mutex> g(heard_->lock);
    auto it = heard_->byAddress.find(address);
    // If the announced picture has been freed, lock() yields null and cannot equal the non-null
    // picture, so the cache scan decides.
    if (it != heard_->byAddress.end() && it->second.picture.lock() == picture && !it->second.cacheIdentifier.empty())
      return nameOfCache(it->second.cacheIdentifier);
  }
  // The address becomes a file name under each cache, so one containing '/' is refused.
  if (address.empty() || address.find('/') != std::string::npos) return {};
  std::vector<std::string> keys = {address};
  if (auto at = address.rfind('@'); at != std::string::npos && at + 1 < address.size()) {
    // Company icons are cached by domain.
    std::string domain = address.substr(at + 1);
    keys.push_back(domain);
    std::transform(domain.begin(), domain.end(), domain.begin(), [](unsigned char c) { return std::tolower(c); });
    if (domain != keys.back()) keys.push_back(domain);
  }
  std::error_code ec;
  // An error reading the directory ends the scan quietly, giving no source.
  for (fs::directory_iterator it(cachesDirectory_, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_directory(ec)) continue;
    for (const auto& key : keys) {
      const fs::path file = it->path() / key;
      if (!fs::is_regular_file(file, ec)) continue;
      NSImageRef cached = NSImage::imageWithContentsOfFile(file.string());
      // The first cache in directory order holding a match wins.
      if (cached && samePixels(*cached, *picture)) return nameOfCache(it->path().filename().string());
    }
  }
  return {};
}

}  // namespace mailhost
