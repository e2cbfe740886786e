#pragma once
// URL loading on libcurl. Safe by default: http and https only (also after redirects), at most
// 10 redirects, a cap on the response size, TLS peers verified, connections reused through one
// share handle. The proxy variables (http_proxy, https_proxy, all_proxy, no_proxy) are honoured
// as curl honours them.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "foundation/NSData.h"
#include "foundation/NSURL.h"

enum class NSURLRequestCachePolicy { UseProtocolCachePolicy, ReloadIgnoringLocalCacheData };

struct NSURLRequest {
  std::string url;
  std::string HTTPMethod = "GET";
  std::map<std::string, std::string> headers;  // header name -> value, sent as given
  std::optional<NSData> HTTPBody;
  double timeoutInterval = 60.0;  // the platform's default
  NSURLRequestCachePolicy cachePolicy = NSURLRequestCachePolicy::UseProtocolCachePolicy;
  // For addresses a stranger chose: never connect to this machine or its network. Every
  // connection of the load (redirects included) is checked on the address actually connected
  // to, so neither a DNS answer nor a redirect gets around it; a load refused so fails with
  // kNSURLErrorLocalNetworkRefused. A proxy named by the proxy variables is trusted and
  // connected to. The platform setting kNSURLRefuseLocalNetworkKey set to NO switches the
  // check off (tests that serve on 127.0.0.1).
  bool refusesLocalNetwork = false;
  // A response cap of this request below the shared one (0: the shared cap alone).
  std::size_t maxResponseBytes = 0;
  // A numeric address to connect to for the URL's own host and port instead of resolving its
  // name (an address found by our own DNS query); the name still goes into the request and the
  // TLS check. A load through a proxy leaves the name to the proxy; other hosts (redirects)
  // resolve as usual. The checks above apply to it as to any address.
  std::string connectAddress;

  NSURLRequest() = default;
  explicit NSURLRequest(std::string u) : url(std::move(u)) {}
  void setValue(const std::string& value, const std::string& header) { headers[header] = value; }
};

struct NSHTTPURLResponse {
  std::string URL;  // the final URL, after redirects
  long statusCode = 0;
  std::map<std::string, std::string> allHeaderFields;  // names lower-cased
  std::string MIMEType;
};

// Why a load got no answer, for callers that treat "the service could not be reached"
// differently from an answer that says "nothing here".
enum class NSURLFailureKind {
  None,                     // an answer came (any status), or the load was not tried
  CannotFindHost,           // the name did not resolve
  CannotConnect,            // refused, or no route to the peer
  TimedOut,                 // no (complete) answer in time
  SecureConnectionFailed,   // TLS could not be set up or the peer not verified
  Other,                    // a refused scheme, a guard, too large, cancelled, ...
};
// In words for a person: "could not resolve host", "connection refused", ...
const char* NSURLFailureKindDescription(NSURLFailureKind kind);

struct NSError {
  NSError() = default;
  NSError(std::string d, long c, std::string description, NSURLFailureKind k = NSURLFailureKind::Other)
      : domain(std::move(d)), code(c), localizedDescription(std::move(description)), kind(k) {}

  std::string domain;
  long code = 0;
  std::string localizedDescription;
  NSURLFailureKind kind = NSURLFailureKind::Other;
  std::string failingURL;  // where it failed: after redirects, not the URL first asked
  // The service itself could not be reached (as opposed to a load refused or cut off here).
  bool isUnreachable() const {
    return kind == NSURLFailureKind::CannotFindHost || kind == NSURLFailureKind::CannotConnect ||
           kind == NSURLFailureKind::TimedOut || kind == NSURLFailureKind::SecureConnectionFailed;
  }
};

// The error code of a load that refusesLocalNetwork stopped (the platform's "cannot connect").
inline constexpr long kNSURLErrorLocalNetworkRefused = -1004;
// The error code of a load whose response was larger than its cap.
inline constexpr long kNSURLErrorDataLengthExceedsMaximum = -1103;
// Platform setting (default YES): whether refusesLocalNetwork is obeyed.
inline constexpr const char* kNSURLRefuseLocalNetworkKey = "PlatformRefuseLocalNetwork";

// Whether a numeric IPv4 or IPv6 address (a zone suffix "%eth0" allowed) is one that
// refusesLocalNetwork refuses: an address of one of this machine's interfaces (read at each
// call), or one of the special-purpose blocks that are not globally reachable (loopback,
// private, shared/carrier-grade, link-local, unique-local and the old site-local, documentation,
// benchmarking, reserved, discard-only, unspecified, broadcast) or multicast. IPv6 forms that
// carry an IPv4 address (mapped, translated, compatible, NAT64, 6to4) count as that address.
// Text that is no address counts as local. One check, for every connection a stranger chooses.
bool isLocalNetworkAddress(const std::string& numericAddress);

// Platform setting (seconds, default unset): when above 0, no load waits longer than this,
// whatever time-out its request asks for (so tests need not wait out a real time-out).
inline constexpr const char* kNSURLLongestTimeoutKey = "PlatformLongestURLTimeout";

// Watches the synchronous loads made on one thread: asked before each load (an error answers
// the load at once, without touching the network) and told how each ended. The plug-in's
// lookups use it to stop asking a service that cannot be reached.
class NSURLLoadWatcher {
 public:
  virtual ~NSURLLoadWatcher() = default;
  virtual std::optional<NSError> willLoad(const NSURLRequest& request) = 0;
  // `failure`: nullptr when an answer came.
  virtual void didLoad(const NSURLRequest& request, const NSError* failure) = 0;
};
// Installs `watcher` for the calling thread while it lives (the previous one comes back after).
class NSURLLoadWatcherScope {
 public:
  explicit NSURLLoadWatcherScope(NSURLLoadWatcher* watcher);
  ~NSURLLoadWatcherScope();
  NSURLLoadWatcherScope(const NSURLLoadWatcherScope&) = delete;
  NSURLLoadWatcherScope& operator=(const NSURLLoadWatcherScope&) = delete;

 private:
  NSURLLoadWatcher* previous_;
};

// Limits every load obeys; tests may lower them.
struct NSURLLoadingLimits {
  int maxRedirects = 10;
  std::size_t maxResponseBytes = 16 * 1024 * 1024;
};
NSURLLoadingLimits& NSURLLoadingLimitsShared();

class NSURLConnection {
 public:
  // Blocking load. The body of any answer (also an error status) is returned; nullopt on a
  // transport failure, a refused scheme, too many redirects or an over-large response.
  static std::optional<NSData> sendSynchronousRequest(const NSURLRequest& request,
                                                      NSHTTPURLResponse* response = nullptr,
                                                      NSError* error = nullptr);

  // Asynchronous load reporting to a delegate on the main run loop.
  struct Delegate {
    virtual ~Delegate() = default;
    virtual void didReceiveResponse(NSURLConnection&, const NSHTTPURLResponse&) {}
    virtual void didReceiveData(NSURLConnection&, const NSData&) {}
    virtual void didFinishLoading(NSURLConnection&) {}
    virtual void didFailWithError(NSURLConnection&, const NSError&) {}
  };
  static std::shared_ptr<NSURLConnection> connectionWithRequest(const NSURLRequest& request,
                                                               std::shared_ptr<Delegate> delegate);
  void cancel();

  struct Impl;
  explicit NSURLConnection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

 private:
  std::shared_ptr<Impl> impl_;
};

// GET with the default time-out; nullopt on any failure (the platform's dataWithContentsOfURL:).
std::optional<NSData> NSDataWithContentsOfURL(const std::string& url);
