#pragma once
// Company icons: the picture of the web site that belongs to an address's domain. First from
// the maker's domain-to-icon list (the file ~/faviconList, refreshed once per process from the
// setting MRVFaviconListURL), otherwise from the candidates that site icon discovery finds on
// the site itself. Ranked lowest, so a company icon stands for an address only until
// another source finds a picture. The cache is keyed by the domain: all addresses of a domain
// share one picture.
//
// The source runs on the lookup pipeline (core/MRVAvatarSource.h); what it does for one domain
// is MRVFindFaviconForDomain, which needs nothing of the pipeline.
//
// Threads: loadImageForEmail runs on the caller's thread; lookups run on the loader queue (5 at
// once), each bounded by an MRVLookupBudget; the list download completes on the main thread.
// The list is replaced as a whole under its own lock, so lookups read it while it changes.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "company/MRVSiteIconDiscovery.h"
#include "core/MRVAvatarLoader.h"

inline constexpr const char* kMRVFaviconListURLKey = "MRVFaviconListURL";
inline constexpr const char* kMRVAllowLowResKey = "MRVAllowLowRes";
// The stored copy of the list, directly in the home directory.
inline constexpr const char* kMRVFaviconListFileName = "faviconList";

// Domain or host name as written in addresses -> absolute address of an icon image.
using MRVFaviconList = std::map<std::string, std::string>;

class MRVFaviconLoader : public MRVAvatarLoader {
 public:
  // Candidates smaller than this in either direction are passed over (list pictures are not).
  static constexpr int kMinimumIconPixels = 48;

  static MRVFaviconLoader& sharedLoader();
  // Reads the stored list and starts the one list download of this loader.
  explicit MRVFaviconLoader(std::shared_ptr<MRVAvatarLoaderDelegate> delegate = nullptr);

  // No address or no domain: false, and the address is not marked as tried. Otherwise the
  // start sequence, with the domain as the cache key. The size is ignored.
  bool loadImageForEmail(const std::optional<std::string>& email, std::int64_t size) override;

  // nullptr when the stored list did not parse and no download replaced it.
  std::shared_ptr<const MRVFaviconList> faviconList() const;
  void setFaviconList(std::shared_ptr<const MRVFaviconList> list);
  // Whether this loader's list download has not ended yet (its result not yet taken or dropped).
  bool isDownloadingFaviconList() const;

  // The discovery operations, as the loader offers them.
  static std::vector<std::string> domainVariationsForDomain(const std::string& domain) {
    return MRVSiteIconDiscovery::domainVariationsForDomain(domain);
  }
  static std::vector<NSURL> getFaviconURLsFromDomain(const std::optional<NSURL>& baseURL) {
    return MRVSiteIconDiscovery::getFaviconURLsFromDomain(baseURL);
  }
  static std::optional<NSURL> faviconURLForPath(const std::optional<std::string>& path,
                                                const std::optional<NSURL>& baseURL) {
    return MRVSiteIconDiscovery::faviconURLForPath(path, baseURL);
  }
  static std::optional<NSURL> redirectedURLForURL(const std::optional<NSURL>& url) {
    return MRVSiteIconDiscovery::redirectedURLForURL(url);
  }

  // The list, shared by the loader, its source and the list download (which may outlive both).
  struct ListStore;

 private:
  MRVFaviconLoader(std::shared_ptr<ListStore> store, std::shared_ptr<MRVAvatarLoaderDelegate> delegate);
  std::shared_ptr<ListStore> listStore_;
};

// The lookup of one domain, free of the loader so it can run anywhere: the picture found (not
// yet resized) and its background colour, or nullopt. `list` may be null. `note` hears what
// was tried, for the debug log (addresses reduced to scheme and host).
struct MRVFaviconFound {
  NSImageRef picture;
  std::optional<NSColor> backgroundColor;
};
// `allowLowRes`: icons smaller than the lower limit are taken too (the MRVAllowLowRes setting).
std::optional<MRVFaviconFound> MRVFindFaviconForDomain(const std::string& domain, const MRVFaviconList* list,
                                                       bool allowLowRes, MRVLookupBudget& budget,
                                                       const std::function<void(const std::string&)>& note = nullptr);

// Reads a list from property-list bytes: a dictionary whose values are all strings, else nullopt.
std::optional<MRVFaviconList> MRVFaviconListFromData(const NSData& data);
