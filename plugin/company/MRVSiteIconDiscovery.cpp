/*
 * Bounds and runs the network side of company-icon lookups. MRVLookupBudget caps one lookup by
 * request count, a wall-clock deadline, thread CPU time and a cancel test. load spends from the
 * budget before every synchronous request and refuses anything but http and https.
 * faviconURLsForDomain walks the domain's variations; for each it scans the root page, the page a
 * redirect probe lands on, and that landing host's root. faviconURLsFromPage reads each page's
 * head tag by tag through a libxml2 context, collecting meta images, a tile image, link icons and
 * finally the conventional names.
 */
#include "company/MRVSiteIconDiscovery.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <memory>
#include <ctime>
#include <vector>

#include "foundation/NSScanner.h"

namespace {
// Less than this is no time to reach a site at all.
constexpr double kShortestUsefulTimeout = 0.05;

// CPU seconds used by the calling thread; cpuSpent subtracts the construction-time reading, so the
// CPU limit counts thread time between the two readings.
double threadCPUSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}
}  // namespace

// The deadline is fixed once here on the steady clock, so changes to the system clock neither
// extend nor shorten a lookup.
MRVLookupBudget::MRVLookupBudget(int maxRequests, double maxSeconds, std::function<bool()> isCancelled,
                                 double maxCPUSeconds)
    : maxRequests_(maxRequests),
      deadline_(std::chrono::steady_clock::now() +
                std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(maxSeconds))),
      cpuStart_(threadCPUSeconds()),
      maxCPUSeconds_(maxCPUSeconds),
      isCancelled_(std::move(isCancelled)) {}

double MRVLookupBudget::cpuSpent() const { return threadCPUSeconds() - cpuStart_; }

// `keep` holds requests back for later steps. With maxRequests 10 and keep 2, the request is
// granted at made_ 7 (7+1+2 = 10) and refused at made_ 8. A refusal leaves made_ unchanged. A
// grant returns the timeout to use, clipped to the time left: 10 s wanted with 3 s left gives 3.
std::optional<double> MRVLookupBudget::spend(double wanted, int keep) {
  if (made_ + 1 + keep > maxRequests_ || (isCancelled_ && isCancelled_()) || cpuSpent() > maxCPUSeconds_)
    return std::nullopt;
  const double left = std::chrono::duration<double>(deadline_ - std::chrono::steady_clock::now()).count();
  // The request count stays the same here, so running out of time never uses up a request.
  if (left < kShortestUsefulTimeout) return std::nullopt;
  ++made_;
  return std::min(wanted, left);
}

// Same tests as spend without the reserve; callers check this between candidates to stop before
// trying another fetch.
bool MRVLookupBudget::exhausted() const {
  return made_ >= maxRequests_ || (isCancelled_ && isCancelled_()) || cpuSpent() > maxCPUSeconds_ ||
         std::chrono::duration<double>(deadline_ - std::chrono::steady_clock::now()).count() < kShortestUsefulTimeout;
}

namespace MRVSiteIconDiscovery {
namespace {

// One parser context for the length of one page's scan, reused from tag to tag and freed with
// the scan: a context keeps every name it has seen.
class ScanParser {
 public:
  // The comma expression makes the library set-up run before the context is made; parser_ can
  // still be null, which ParsedTag checks.
  ScanParser() : parser_((initialiseLibrary(), xmlNewParserCtxt())) {}
  ~ScanParser() {
    if (parser_) xmlFreeParserCtxt(parser_);
  }
  ScanParser(const ScanParser&) = delete;
  ScanParser& operator=(const ScanParser&) = delete;
  xmlParserCtxtPtr get() const { return parser_; }

 private:
  // libxml2 sets up its global state on first use; scans run on several lookup threads at
  // once, so that first use happens exactly once, before any of them makes a context.
  static void initialiseLibrary() {
    // A function-local static is initialised once even when several threads reach it together,
    // which gives the single xmlInitParser call.
    static const bool initialised = (xmlInitParser(), true);
    (void)initialised;
  }

  xmlParserCtxtPtr parser_;
};

// One tag of the head parsed as a strict XML element: its attributes, entities decoded, or
// nothing when the text is not well-formed. Neither the network nor files are read.
class ParsedTag {
 public:
  ParsedTag(std::string_view tagText, const ScanParser& parser) {
    // The tag text runs up to its ">": close it as an empty element.
    std::string element(tagText);
    // `<link rel="icon" href="a.png"` becomes `<link rel="icon" href="a.png"/>`; text already
    // ending in "/" only gets ">".
    element += !element.empty() && element.back() == '/' ? ">" : "/>";
    // xmlCtxtReadMemory takes an int length, hence the size check; on any early return or parse
    // failure doc_ stays null and every attribute lookup gives nullopt.
    if (!parser.get() || element.size() > static_cast<std::size_t>(INT32_MAX)) return;
    doc_.reset(xmlCtxtReadMemory(parser.get(), element.data(), static_cast<int>(element.size()), nullptr, "UTF-8",
                                 XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
  }

  // The attribute without namespace whose name is exactly `name`.
  std::optional<std::string> attribute(const char* name) const {
    xmlNodePtr root = doc_ ? xmlDocGetRootElement(doc_.get()) : nullptr;
    if (!root) return std::nullopt;
    // The value is allocated by libxml2, so it is copied into a std::string and released with
    // xmlFree.
    xmlChar* value = xmlGetNoNsProp(root, reinterpret_cast<const xmlChar*>(name));
    if (!value) return std::nullopt;
    std::string text(reinterpret_cast<const char*>(value));
    xmlFree(value);
    return text;
  }

 private:
  struct FreeDoc {
    void operator()(xmlDocPtr doc) const { xmlFreeDoc(doc); }
  };
  std::unique_ptr<xmlDoc, FreeDoc> doc_;
};

// Calls `each` with the text of every tag that begins with `marker` (any case) in `head`: from
// the marker up to the next ">" (exclusive), or to the end of the head. The first kMaxHeadTags
// tags only, those within kHeadTagLimits only, and none once the budget is spent.
template <class Each>
void forEachTag(std::string_view head, std::string_view marker, const MRVLookupBudget* budget, Each each) {
  NSScanner scanner(head);
  scanner.setSkipsWhitespace(false);
  // Every marker found counts toward kMaxHeadTags, including tags later skipped for exceeding
  // kHeadTagLimits.
  for (std::size_t tags = 0; tags < kMaxHeadTags; ++tags) {
    scanner.scanUpToString(marker);
    // The budget is checked before each tag, so a spent or cancelled lookup stops parsing
    // mid-head.
    if (scanner.isAtEnd() || (budget && budget->exhausted())) return;
    const std::size_t start = scanner.scanLocation();
    scanner.scanUpToString(">");
    const std::string_view tag = head.substr(start, scanner.scanLocation() - start);
    if (MRVTagWithinLimits(tag, kHeadTagLimits)) each(tag);
  }
}

bool isValidUTF8(const NSData& bytes) {
  const auto* s = bytes.data();
  const std::size_t length = bytes.size();
  for (std::size_t i = 0; i < length;) {
    // ASCII runs are the bulk of any page: eight bytes at a time.
    if (i + 8 <= length) {
      std::uint64_t word;
      std::memcpy(&word, s + i, 8);
      // No byte in the eight has its high bit set, so all eight are ASCII.
      if ((word & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    if (s[i] < 0x80) {
      ++i;
      continue;
    }
    std::int32_t at = 0;
    // At most four bytes, and never past the end, so a sequence cut off by the end of the data
    // decodes as invalid.
    const std::int32_t chunk = static_cast<std::int32_t>(std::min<std::size_t>(length - i, 4));
    UChar32 c;
    U8_NEXT(s + i, at, chunk, c);
    // U8_NEXT gives a negative code point for an ill-formed or truncated sequence; `at` then holds
    // the bytes it consumed.
    if (c < 0) return false;
    i += static_cast<std::size_t>(at);
  }
  return true;
}

std::optional<NSURL> urlFromText(const std::string& text) { return NSURL::URLWithString(text); }

void appendConventionalNames(std::vector<NSURL>& candidates, const NSURL& base) {
  for (const char* name : kConventionalNames)
    if (auto url = NSURL::URLWithString(name, base)) candidates.push_back(std::move(*url));
}

bool isWebURL(const std::string& url) {
  auto starts = [&](std::string_view prefix) {
    if (url.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(url[i])) != prefix[i]) return false;
    return true;
  };
  return starts("http://") || starts("https://");
}

bool contains(const std::vector<std::string>& visited, const std::string& address) {
  return std::find(visited.begin(), visited.end(), address) != visited.end();
}

}  // namespace

std::vector<std::string> domainVariationsForDomain(const std::string& domain) {
  std::vector<std::string_view> labels;
  for (std::size_t start = 0;;) {
    std::size_t dot = domain.find('.', start);
    labels.push_back(std::string_view(domain).substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  std::vector<std::string> variations{domain};
  const std::size_t n = labels.size();
  for (std::size_t i = 1; i + 2 <= n; ++i) {
    std::string suffix(labels[i]);
    for (std::size_t j = i + 1; j < n; ++j) (suffix += '.') += labels[j];
    variations.push_back(suffix);
    variations.push_back("www." + suffix);
  }
  return variations;
}

std::optional<NSURL> faviconURLForPath(const std::optional<std::string>& path, const std::optional<NSURL>& baseURL) {
  if (!path || !baseURL) return std::nullopt;
  if (path->rfind("//", 0) == 0) return urlFromText("http:" + *path);
  if (auto absolute = NSURL::URLWithString(*path); absolute && absolute->host()) return absolute;
  return NSURL::URLWithString(*path, *baseURL);
}

std::optional<NSData> load(NSURLRequest request, MRVLookupBudget* budget, int keep, NSHTTPURLResponse* response,
                           NSError* error) {
  // Refused before the budget is touched, so a non-web address costs no request.
  if (!isWebURL(request.url)) return std::nullopt;
  if (budget) {
    std::optional<double> timeout = budget->spend(request.timeoutInterval, keep);
    if (!timeout) return std::nullopt;
    request.timeoutInterval = *timeout;
  }
  request.refusesLocalNetwork = true;
  return NSURLConnection::sendSynchronousRequest(request, response, error);
}

// The address the request finally ended at after any redirects, possibly the one asked for.
// Nothing when the load was refused or failed, even if a response arrived.
std::optional<NSURL> redirectedURLForURL(const std::optional<NSURL>& url, MRVLookupBudget* budget) {
  if (!url) return std::nullopt;
  NSURLRequest request(url->absoluteString());
  request.cachePolicy = NSURLRequestCachePolicy::ReloadIgnoringLocalCacheData;
  request.timeoutInterval = kRedirectProbeTimeout;
  request.maxResponseBytes = kPageMaxBytes;
  NSHTTPURLResponse response;
  if (!load(request, budget, MRVLookupBudget::kCandidateReserve, &response)) return std::nullopt;
  return urlFromText(response.URL);
}

std::vector<NSURL> faviconURLsFromPage(const std::optional<NSData>& page, const NSURL& baseURL,
                                       const MRVLookupBudget* budget, LaterCandidates* later) {
  std::vector<NSURL> candidates;
  // No page or bytes that are not UTF-8: only the conventional names under the base.
  if (!page || !isValidUTF8(*page)) {
    appendConventionalNames(candidates, baseURL);
    return candidates;
  }
  const std::string_view text(reinterpret_cast<const char*>(page->data()), page->size());

  // The head section: from "<head" up to "</head>" or the end. A page that starts with it
  // (blanks aside) is read as having none, as the scanner finds nothing before it.
  NSScanner scanner(text);
  if (!scanner.scanUpToString("<head")) return candidates;
  const std::size_t headStart = scanner.scanLocation();
  // No "<head" anywhere: the scanner stopped at the end and this fails, so such a page gives no
  // candidates at all, not even the conventional names.
  if (!scanner.scanString("<head")) return candidates;
  scanner.scanUpToString("</head>");
  const std::string_view head = text.substr(headStart, scanner.scanLocation() - headStart);

  ScanParser parser;
  std::optional<std::string> tileImage, tileColor;
  forEachTag(head, "<meta", budget, [&](std::string_view tagText) {
    ParsedTag tag(tagText, parser);
    const auto property = tag.attribute("property"), itemprop = tag.attribute("itemprop"),
               name = tag.attribute("name"), content = tag.attribute("content");
    // One branch per tag, tried in this order; itemprop and og:image candidates keep the order of
    // their tags.
    if (itemprop == "image") {
      if (auto url = faviconURLForPath(content, baseURL)) candidates.push_back(std::move(*url));
    } else if (name == "msapplication-TileImage") {
      // A later tile tag replaces an earlier one, for image and colour alike.
      if (auto url = faviconURLForPath(content, baseURL)) tileImage = url->absoluteString();
    } else if (name == "msapplication-TileColor") {
      if (content) tileColor = content;
    } else if (property == "og:image") {
      if (auto url = faviconURLForPath(content, baseURL)) candidates.push_back(std::move(*url));
    }
  });
  if (tileImage) {
    // The colour goes after a "?", where MRVFindFaviconForDomain splits it off again; without a
    // colour tag the default colour is used. The tile comes after all meta candidates.
    if (auto tile = urlFromText(*tileImage + "?" + tileColor.value_or(kDefaultTileColor)))
      candidates.push_back(std::move(*tile));
  }

  forEachTag(head, "<link", budget, [&](std::string_view tagText) {
    ParsedTag tag(tagText, parser);
    const auto rel = tag.attribute("rel");
    // Rel values are compared exactly: "Icon" or "icon shortcut" are not matched.
    if (rel == "apple-touch-icon" || rel == "apple-touch-icon-precomposed" || rel == "shortcut icon" || rel == "icon") {
      if (auto url = faviconURLForPath(tag.attribute("href"), baseURL)) candidates.push_back(std::move(*url));
    }
    if (!later) return;
    // An SVG icon is also a candidate above; it is recorded here in addition, not instead.
    if ((rel == "icon" || rel == "shortcut icon") && tag.attribute("type") == "image/svg+xml") {
      if (auto url = faviconURLForPath(tag.attribute("href"), baseURL)) later->svgIcons.push_back(std::move(*url));
    } else if (rel == "manifest") {
      if (auto url = faviconURLForPath(tag.attribute("href"), baseURL)) later->manifests.push_back(std::move(*url));
    }
  });

  // Conventional names come after every candidate the page names itself.
  appendConventionalNames(candidates, baseURL);
  return candidates;
}

std::vector<NSURL> getFaviconURLsFromDomain(const std::optional<NSURL>& baseURL, MRVLookupBudget* budget,
                                            LaterCandidates* later) {
  if (!baseURL) return {};
  NSURLRequest request(baseURL->absoluteString());
  request.timeoutInterval = kPageTimeout;
  request.maxResponseBytes = kPageMaxBytes;
  // A refused or failed page load passes nullopt on, which gives the conventional names only.
  return faviconURLsFromPage(load(request, budget, MRVLookupBudget::kCandidateReserve), *baseURL, budget, later);
}

// Each scan appends its own conventional names, so one address can appear more than once in the
// result.
std::vector<NSURL> faviconURLsForDomain(const std::string& domain, MRVLookupBudget* budget, LaterCandidates* later) {
  std::vector<NSURL> candidates;
  candidates.reserve(10);
  std::vector<std::string> visited;
  visited.reserve(5);
  auto scan = [&](const NSURL& base) {
    std::vector<NSURL> found = getFaviconURLsFromDomain(base, budget, later);
    candidates.insert(candidates.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
    visited.push_back(base.absoluteString());
  };
  for (const std::string& variation : domainVariationsForDomain(domain)) {
    std::optional<NSURL> base = urlFromText("http://" + variation + "/");
    if (base && !contains(visited, base->absoluteString())) scan(*base);

    // The redirect probe runs for every variation, even when its root page was already scanned.
    std::optional<NSURL> landed = redirectedURLForURL(base, budget);
    if (!landed || contains(visited, landed->absoluteString())) continue;
    scan(*landed);
    std::optional<NSURL> root;
    if (landed->scheme() && landed->host())
      root = urlFromText(*landed->scheme() + "://" + *landed->host() + "/");
    if (root && !contains(visited, root->absoluteString())) scan(*root);
  }
  return candidates;
}

}  // namespace MRVSiteIconDiscovery
