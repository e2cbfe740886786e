#pragma once
// Site icon discovery: for the domain of a company address, the ordered list of addresses
// where the site's icon may be found. The host names worth trying are derived from the domain;
// each site's home page is read and the icon references in its head section are picked out
// (microdata and Open Graph images, the tile image with its colour, touch icons and favicons);
// the conventional file names follow. Nothing here downloads an icon: the company icon loader
// tries the candidates in order.
//
// The sender chooses the domain, so every request here refuses this machine and its network
// (see NSURLRequest::refusesLocalNetwork), reads at most kPageMaxBytes of a page, waits at most
// kPageTimeout for it, and spends from the lookup's budget (MRVLookupBudget).
//
// Threads: none of this keeps state between calls; the loader's operations call it on up to
// five threads at once. The network operations block their thread.
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/NSData.h"
#include "foundation/NSURL.h"
#include "foundation/NSURLConnection.h"
#include "util/MRVMarkupLimits.h"

// What one domain's whole lookup may cost, so that a hostile site (thousands of icon links,
// dozens of host name labels, pages that trickle, pages that are costly to scan) cannot hold a
// queue slot for minutes: a number of requests, a span of time, and the CPU time of the
// lookup's thread. Each request's time-out is cut to the time left; the page scan stops when the
// budget is spent. A lookup that was forgotten (cancelled) may make no further request. One
// budget belongs to one lookup and is used on the thread that made it.
class MRVLookupBudget {
 public:
  static constexpr int kMaxRequests = 32;
  static constexpr double kMaxSeconds = 30;
  // Discovery leaves this many requests for trying the candidates it found.
  static constexpr int kCandidateReserve = 8;
  // A real site's pages scan and its icons decode in tens of milliseconds.
  static constexpr double kMaxCPUSeconds = 1;

  explicit MRVLookupBudget(int maxRequests = kMaxRequests, double maxSeconds = kMaxSeconds,
                           std::function<bool()> isCancelled = nullptr, double maxCPUSeconds = kMaxCPUSeconds);

  // Spends one request and answers its time-out (`wanted`, or the time left when less); nullopt
  // when the requests or the time are used up, or when fewer than `keep` requests would be left.
  std::optional<double> spend(double wanted, int keep = 0);
  int requestsMade() const { return made_; }
  // Whether no further request may be made.
  bool exhausted() const;

 private:
  double cpuSpent() const;
  int maxRequests_;
  int made_ = 0;
  std::chrono::steady_clock::time_point deadline_;
  double cpuStart_;
  double maxCPUSeconds_;
  std::function<bool()> isCancelled_;
};

namespace MRVSiteIconDiscovery {

// A home page larger than this is dropped rather than read on.
inline constexpr std::size_t kPageMaxBytes = 3 * 1024 * 1024;
// A home page slower than an icon is dropped too.
inline constexpr double kPageTimeout = 3;
inline constexpr double kRedirectProbeTimeout = 2;
inline constexpr double kCandidateTimeout = 3;

// The tile candidate's text is the tile image's address, "?" and the colour; these two
// characters tell the loader that a candidate is one.
inline constexpr std::string_view kTileMarker = "?#";
inline constexpr const char* kDefaultTileColor = "#fff";
inline constexpr const char* kConventionalNames[] = {"apple-touch-icon.png", "apple-touch-icon-precomposed.png",
                                                     "favicon.ico"};

// What a page links to beyond the candidates above, tried only after all of them: SVG icons
// (<link rel="icon" type="image/svg+xml">) and web app manifests (<link rel="manifest">), each
// in page order.
struct LaterCandidates {
  std::vector<NSURL> svgIcons;
  std::vector<NSURL> manifests;
};

// The domain, then for each suffix of at least two labels below the domain itself the suffix
// and "www." with it: "a.b.c.d" gives a.b.c.d, b.c.d, www.b.c.d, c.d, www.c.d. Duplicates stay.
std::vector<std::string> domainVariationsForDomain(const std::string& domain);

// A reference from a page made absolute: "//host/x" becomes "http://host/x" whatever the
// base's scheme; a URL with a host stands as it is; anything else is resolved against the base.
// nullopt when either is missing or the result is no URL.
std::optional<NSURL> faviconURLForPath(const std::optional<std::string>& path, const std::optional<NSURL>& baseURL);

// The address a GET of `url` finally lands on after redirects (time-out 2 s, fresh from the
// network), or nullopt when no response came.
std::optional<NSURL> redirectedURLForURL(const std::optional<NSURL>& url, MRVLookupBudget* budget = nullptr);

// The candidates of one site: reads the page at `baseURL` and scans it (faviconURLsFromPage).
std::vector<NSURL> getFaviconURLsFromDomain(const std::optional<NSURL>& baseURL, MRVLookupBudget* budget = nullptr,
                                            LaterCandidates* later = nullptr);

// The scan of one page already read (nullopt: it could not be read). A page that is not UTF-8
// counts as unread. Unread: the three conventional names. Read but without "<head", or with
// nothing before it: no candidates at all. Otherwise meta images (microdata, Open Graph) in page
// order, the tile candidate, icon links in page order, then the conventional names. `later`,
// when given, also gets the page's SVG icon and manifest links.
// Work is bounded before libxml2 sees a tag: at most kMaxHeadTags meta and as many link tags are
// read, a tag beyond kHeadTagLimits is skipped, each scan has a parser context of its own (freed
// with it, so no names pile up), and the scan stops when the budget is spent.
inline constexpr std::size_t kMaxHeadTags = 1000;
inline constexpr MRVMarkupLimits kHeadTagLimits{kMaxHeadTags, 64, 64};
std::vector<NSURL> faviconURLsFromPage(const std::optional<NSData>& page, const NSURL& baseURL,
                                       const MRVLookupBudget* budget = nullptr, LaterCandidates* later = nullptr);

// Every candidate for a domain: for each variation, its root page "http://<variation>/", then,
// when the root redirects elsewhere, the page landed on and the root of that host; no page is
// read twice. Repetitions in the result stay.
std::vector<NSURL> faviconURLsForDomain(const std::string& domain, MRVLookupBudget* budget = nullptr,
                                        LaterCandidates* later = nullptr);

// A GET for the company source: refuses this machine and its network, spends from the budget
// (nullopt without a request when it is spent or the address is not http or https).
std::optional<NSData> load(NSURLRequest request, MRVLookupBudget* budget, int keep = 0,
                           NSHTTPURLResponse* response = nullptr, NSError* error = nullptr);

}  // namespace MRVSiteIconDiscovery
