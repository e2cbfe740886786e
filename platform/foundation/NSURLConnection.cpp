#include "foundation/NSURLConnection.h"

#include "foundation/CurrentLoadWatcher.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/NSUserDefaults.h"
#include "foundation/RunLoop.h"
#include "foundation/NSOperationQueue.h"
#include "foundation/TextTrim.h"

namespace {

constexpr const char* kUserAgent = "Mirovia/1.0";
constexpr const char* kErrorDomain = "NSURLErrorDomain";
constexpr double kDefaultTimeout = 60.0;
// Reaching the peer never gets longer than this, whatever the whole-transfer bound is.
constexpr double kMaxConnectTimeout = 30.0;

// One share handle for the process: DNS answers and TLS sessions are reused by every
// transfer on every thread. Live connections are kept by each thread's own easy handle
// (below): libcurl of this generation documents sharing its connection cache between
// concurrently running threads as unsafe.
class CurlGlobal {
 public:
  static CurlGlobal& shared() {
    // Never destroyed: transfers on detached threads may outlive static destruction.
    static CurlGlobal* instance = new CurlGlobal();
    return *instance;
  }
  CURLSH* share() const { return share_; }

 private:
  CurlGlobal() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    share_ = curl_share_init();
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &CurlGlobal::lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &CurlGlobal::unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<CurlGlobal*>(user)->mutexFor(data).lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<CurlGlobal*>(user)->mutexFor(data).unlock();
  }
  std::mutex& mutexFor(curl_lock_data data) {
    auto i = static_cast<std::size_t>(data);
    return mutexes_[i < mutexes_.size() ? i : 0];
  }

  CURLSH* share_ = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST + 1> mutexes_;
};

// Each thread keeps one easy handle so that its live connections are reused by its next
// transfer to the same host.
struct ThreadHandle {
  CURL* easy = nullptr;
  ~ThreadHandle() {
    if (easy) curl_easy_cleanup(easy);
  }
  CURL* get() {
    if (!easy) easy = curl_easy_init();
    else curl_easy_reset(easy);
    return easy;
  }
};

std::string trim(const std::string& s) { return std::string(trimmedText(s)); }

bool hasLineBreak(const std::string& s) { return s.find_first_of("\r\n") != std::string::npos || s.find('\0') != std::string::npos; }

bool hasHeader(const NSURLRequest& request, const std::string& name) {
  auto want = asciiLowercase(name);
  return std::any_of(request.headers.begin(), request.headers.end(),
                     [&](const auto& h) { return asciiLowercase(h.first) == want; });
}

NSError makeError(long code, std::string description) {
  return NSError{kErrorDomain, code, std::move(description)};
}

// The platform's error codes for the failures callers may want to tell apart.
long errorCodeFor(CURLcode rc) {
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT: return -1001;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT: return -1002;
    case CURLE_COULDNT_RESOLVE_HOST: return -1003;
    case CURLE_COULDNT_CONNECT: return -1004;
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE: return -1005;
    case CURLE_TOO_MANY_REDIRECTS: return -1007;
    case CURLE_FILESIZE_EXCEEDED: return -1103;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CONNECT_ERROR: return -1202;
    case CURLE_ABORTED_BY_CALLBACK: return -999;
    default: return -1;
  }
}

NSURLFailureKind failureKindFor(CURLcode rc) {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return NSURLFailureKind::CannotFindHost;
    case CURLE_COULDNT_CONNECT: return NSURLFailureKind::CannotConnect;
    case CURLE_OPERATION_TIMEDOUT: return NSURLFailureKind::TimedOut;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CONNECT_ERROR: return NSURLFailureKind::SecureConnectionFailed;
    default: return NSURLFailureKind::Other;
  }
}

thread_local NSURLLoadWatcher* tLoadWatcher = nullptr;

// ---- Refusing this machine and its network ------------------------------------------------

// The addresses of this machine's own interfaces, read when asked: an address that came up a
// moment ago counts.
struct OwnAddresses {
  std::vector<std::uint32_t> v4;  // host byte order
  std::vector<std::array<std::uint8_t, 16>> v6;

  static OwnAddresses read() {
    OwnAddresses own;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return own;
    for (ifaddrs* i = list; i; i = i->ifa_next) {
      if (!i->ifa_addr) continue;
      if (i->ifa_addr->sa_family == AF_INET) {
        sockaddr_in in;
        std::memcpy(&in, i->ifa_addr, sizeof in);
        own.v4.push_back(ntohl(in.sin_addr.s_addr));
      } else if (i->ifa_addr->sa_family == AF_INET6) {
        sockaddr_in6 in6;
        std::memcpy(&in6, i->ifa_addr, sizeof in6);
        std::array<std::uint8_t, 16> a;
        std::memcpy(a.data(), &in6.sin6_addr, 16);
        own.v6.push_back(a);
      }
    }
    freeifaddrs(list);
    return own;
  }
};

// IANA's IPv4 special-purpose registry, the blocks that are not globally reachable, and
// multicast: none of them is a company's web site.
bool isSpecialPurposeIPv4(std::uint32_t a) {  // host byte order
  struct Block {
    std::uint32_t network;
    int bits;
  };
  static constexpr Block kBlocks[] = {
      {0x00000000, 8},   // "this network", unspecified
      {0x0A000000, 8},   // private
      {0x64400000, 10},  // shared address space (carrier-grade NAT, mesh VPNs)
      {0x7F000000, 8},   // loopback
      {0xA9FE0000, 16},  // link-local
      {0xAC100000, 12},  // private
      {0xC0000000, 24},  // IETF protocol assignments (two anycast services excepted below)
      {0xC0000200, 24},  // documentation
      {0xC0586300, 24},  // 6to4 relay anycast (deprecated)
      {0xC0A80000, 16},  // private
      {0xC6120000, 15},  // benchmarking
      {0xC6336400, 24},  // documentation
      {0xCB007100, 24},  // documentation
      {0xE0000000, 4},   // multicast
      {0xF0000000, 4},   // reserved, and the limited broadcast
  };
  if (a == 0xC0000009 || a == 0xC000000A) return false;  // port control and relay anycast
  for (const Block& b : kBlocks)
    if ((a >> (32 - b.bits)) == (b.network >> (32 - b.bits))) return true;
  return false;
}

bool refusedIPv4(std::uint32_t a, const OwnAddresses& own) {
  return isSpecialPurposeIPv4(a) || std::find(own.v4.begin(), own.v4.end(), a) != own.v4.end();
}

// IANA's IPv6 special-purpose registry likewise. The forms that carry an IPv4 address (mapped,
// translated, compatible, NAT64, 6to4) are judged by the IPv4 address they carry.
bool refusedIPv6(const std::uint8_t* b, const OwnAddresses& own) {
  auto zero = [b](int from, int to) {
    for (int i = from; i < to; ++i)
      if (b[i]) return false;
    return true;
  };
  auto v4At = [b](int i0, int i1, int i2, int i3) {
    return (std::uint32_t{b[i0]} << 24) | (std::uint32_t{b[i1]} << 16) | (std::uint32_t{b[i2]} << 8) | b[i3];
  };
  for (const auto& a : own.v6)
    if (std::memcmp(a.data(), b, 16) == 0) return true;
  const std::uint32_t last32 = v4At(12, 13, 14, 15);
  if (zero(0, 10) && b[10] == 0xff && b[11] == 0xff) return refusedIPv4(last32, own);  // mapped
  if (zero(0, 8) && b[8] == 0xff && b[9] == 0xff && zero(10, 12)) return refusedIPv4(last32, own);  // translated
  if (zero(0, 12)) return refusedIPv4(last32, own);  // compatible, also :: and ::1
  const bool nat64 = b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xff && b[3] == 0x9b;
  if (nat64 && zero(4, 12)) return refusedIPv4(last32, own);  // the well-known prefix
  // A local-use prefix: translators there use the /96 layout, the IPv4 address last.
  if (nat64 && b[4] == 0x00 && b[5] == 0x01) return refusedIPv4(last32, own);
  if (b[0] == 0x20 && b[1] == 0x02) return refusedIPv4(v4At(2, 3, 4, 5), own);  // 6to4
  if (b[0] == 0x01 && b[1] == 0x00 && zero(2, 8)) return true;                   // discard-only
  if (b[0] == 0x20 && b[1] == 0x01 && (b[2] & 0xfe) == 0) {
    // IETF protocol assignments (Teredo, benchmarking, …) but for the globally reachable ones.
    const bool anycast = b[2] == 0 && b[3] == 1 && zero(4, 15) && b[15] >= 1 && b[15] <= 3;
    const bool amt = b[2] == 0 && b[3] == 3;
    const bool as112 = b[2] == 0 && b[3] == 4 && b[4] == 0x01 && b[5] == 0x12;
    const bool orchidOrDrip = b[2] == 0 && (b[3] & 0xf0) >= 0x20 && (b[3] & 0xf0) <= 0x30;
    return !(anycast || amt || as112 || orchidOrDrip);
  }
  return (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0d && b[3] == 0xb8)  // documentation
         || (b[0] == 0x3f && (b[1] & 0xf0) == 0xf0)                     // documentation
         || (b[0] == 0x5f && b[1] == 0x00)                              // segment routing
         || (b[0] & 0xfe) == 0xfc                                       // unique-local
         || (b[0] == 0xfe && (b[1] & 0xc0) == 0x80)                     // link-local
         || (b[0] == 0xfe && (b[1] & 0xc0) == 0xc0)                     // site-local (old private)
         || b[0] == 0xff;                                               // multicast
}

// One address and port, as connected to.
struct Endpoint {
  int family = AF_UNSPEC;
  std::array<std::uint8_t, 16> address{};
  int port = 0;
  bool operator==(const Endpoint&) const = default;
};

std::optional<Endpoint> endpointOf(const sockaddr* sa) {
  Endpoint e;
  if (sa->sa_family == AF_INET) {
    sockaddr_in in;
    std::memcpy(&in, sa, sizeof in);
    e.family = AF_INET;
    std::memcpy(e.address.data(), &in.sin_addr, 4);
    e.port = ntohs(in.sin_port);
    return e;
  }
  if (sa->sa_family == AF_INET6) {
    sockaddr_in6 in6;
    std::memcpy(&in6, sa, sizeof in6);
    e.family = AF_INET6;
    std::memcpy(e.address.data(), &in6.sin6_addr, 16);
    e.port = ntohs(in6.sin6_port);
    return e;
  }
  return std::nullopt;
}

std::optional<Endpoint> endpointOf(const std::string& numeric, int port) {
  std::string text = numeric.substr(0, numeric.find('%'));  // a zone names no other address
  Endpoint e;
  e.port = port;
  if (inet_pton(AF_INET, text.c_str(), e.address.data()) == 1) {
    e.family = AF_INET;
    return e;
  }
  if (inet_pton(AF_INET6, text.c_str(), e.address.data()) == 1) {
    e.family = AF_INET6;
    return e;
  }
  return std::nullopt;
}

bool isLocal(const Endpoint& e, const OwnAddresses& own) {
  if (e.family == AF_INET) {
    const auto* b = e.address.data();
    return refusedIPv4((std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3], own);
  }
  if (e.family == AF_INET6) return refusedIPv6(e.address.data(), own);
  return true;
}

// The proxies the proxy variables name, resolved to addresses with the port curl uses (1080
// when none is given, 443 for an https proxy). Resolved again only when the variables change.
std::vector<Endpoint> configuredProxyEndpoints() {
  static const char* const kNames[] = {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};
  std::string key;
  std::vector<std::string> proxies;
  for (const char* name : kNames) {
    const char* value = std::getenv(name);
    std::string text = value ? value : "";
    key += text + '\n';
    if (!text.empty()) proxies.push_back(std::move(text));
  }
  static std::mutex lock;
  static std::string cachedKey;
  static std::vector<Endpoint> cached;
  {
    std::lock_guard<std::mutex> g(lock);
    if (key == cachedKey) return cached;
  }
  std::vector<Endpoint> endpoints;
  for (const std::string& proxy : proxies) {
    CURLU* url = curl_url();
    if (!url) continue;
    char* host = nullptr;
    char* port = nullptr;
    char* scheme = nullptr;
    if (curl_url_set(url, CURLUPART_URL, proxy.c_str(), CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
        curl_url_get(url, CURLUPART_HOST, &host, 0) == CURLUE_OK && host) {
      curl_url_get(url, CURLUPART_PORT, &port, 0);
      curl_url_get(url, CURLUPART_SCHEME, &scheme, 0);
      std::string hostText = host;
      if (hostText.size() > 2 && hostText.front() == '[') hostText = hostText.substr(1, hostText.size() - 2);
      std::string portText = port ? port : (scheme && asciiLowercase(scheme) == "https" ? "443" : "1080");
      addrinfo hints{};
      hints.ai_socktype = SOCK_STREAM;
      addrinfo* found = nullptr;
      if (getaddrinfo(hostText.c_str(), portText.c_str(), &hints, &found) == 0) {
        for (addrinfo* a = found; a; a = a->ai_next)
          if (auto e = endpointOf(a->ai_addr)) endpoints.push_back(*e);
        freeaddrinfo(found);
      }
    }
    curl_free(host);
    curl_free(port);
    curl_free(scheme);
    curl_url_cleanup(url);
  }
  std::lock_guard<std::mutex> g(lock);
  cachedKey = key;
  cached = endpoints;
  return endpoints;
}

// Decides each connection of one guarded load.
struct LocalNetworkGuard {
  std::vector<Endpoint> trustedProxies;
  bool refused = false;

  bool allows(const std::optional<Endpoint>& e) {
    if (e && (!isLocal(*e, OwnAddresses::read()) || std::find(trustedProxies.begin(), trustedProxies.end(), *e) != trustedProxies.end()))
      return true;
    refused = true;
    return false;
  }

  // Before a new connection is made: refused ones are never connected.
  static curl_socket_t openSocket(void* user, curlsocktype purpose, curl_sockaddr* address) {
    auto* guard = static_cast<LocalNetworkGuard*>(user);
    if (purpose == CURLSOCKTYPE_IPCXN && !guard->allows(endpointOf(&address->addr))) return CURL_SOCKET_BAD;
    return socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  }
  // Before each request, also on a connection kept from an earlier load of this thread.
  static int beforeRequest(void* user, char* primaryIP, char*, int primaryPort, int) {
    auto* guard = static_cast<LocalNetworkGuard*>(user);
    return guard->allows(endpointOf(primaryIP ? primaryIP : "", primaryPort)) ? CURL_PREREQFUNC_OK
                                                                              : CURL_PREREQFUNC_ABORT;
  }
};

// The resolver entry that makes a load's own host and port resolve to `address` (numeric):
// "+host:port:address", expiring like a looked-up entry. A load through a proxy never resolves
// its host, so the proxy decides as it would. Empty when the URL has no host or the address is
// not numeric.
std::string pinnedAddressEntry(const std::string& url, const std::string& address) {
  std::uint8_t bytes[16];
  const bool v4 = inet_pton(AF_INET, address.c_str(), bytes) == 1;
  if (!v4 && inet_pton(AF_INET6, address.c_str(), bytes) != 1) return {};
  CURLU* parts = curl_url();
  char* host = nullptr;
  char* port = nullptr;
  std::string entry;
  if (parts && curl_url_set(parts, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(parts, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
      curl_url_get(parts, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK && host && *host && host[0] != '[')
    entry = std::string("+") + host + ":" + port + ":" + (v4 ? address : "[" + address + "]");
  curl_free(host);
  curl_free(port);
  curl_url_cleanup(parts);
  return entry;
}

bool localNetworkCheckEnabled() {
  NSUserDefaults& defaults = NSUserDefaults::standardUserDefaults();
  return !defaults.objectForKey(kNSURLRefuseLocalNetworkKey) || defaults.boolForKey(kNSURLRefuseLocalNetworkKey);
}

// One transfer. Callbacks run on the calling thread while the transfer runs.
struct Transfer {
  NSURLRequest request;
  NSURLLoadingLimits limits;
  const std::atomic<bool>* cancelled = nullptr;
  std::function<void(const NSHTTPURLResponse&)> onResponse;  // before the first body bytes
  std::function<void(const char*, std::size_t)> onData;       // each body chunk

  NSHTTPURLResponse response;
  std::size_t received = 0;
  bool responseDelivered = false;
  bool tooLarge = false;
  CURL* easy = nullptr;
  // Header lines of the response being received; a new status line (redirect, 100) restarts.
  std::map<std::string, std::string> headers;
  LocalNetworkGuard guard;

  // Status, final URL and headers as far as the transfer got.
  void captureResponse() {
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    char* finalURL = nullptr;
    curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &finalURL);
    response.statusCode = status;
    response.URL = finalURL ? finalURL : request.url;
    response.allHeaderFields = headers;
  }

  void finishResponse() {
    if (responseDelivered) return;
    responseDelivered = true;
    captureResponse();
    auto ct = headers.find("content-type");
    if (ct != headers.end()) response.MIMEType = asciiLowercase(trim(ct->second.substr(0, ct->second.find(';'))));
    if (onResponse) onResponse(response);
  }

  static std::size_t headerCallback(char* data, std::size_t size, std::size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string line(data, size * n);
    if (line.rfind("HTTP/", 0) == 0) {
      t->headers.clear();
    } else {
      auto colon = line.find(':');
      if (colon != std::string::npos) {
        auto name = asciiLowercase(trim(line.substr(0, colon)));
        auto value = trim(line.substr(colon + 1));
        auto [it, inserted] = t->headers.emplace(name, value);
        if (!inserted) it->second += ", " + value;
      }
    }
    return size * n;
  }

  static std::size_t writeCallback(char* data, std::size_t size, std::size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::size_t bytes = size * n;
    if (t->received + bytes > t->limits.maxResponseBytes) {
      t->tooLarge = true;
      return 0;  // aborts the transfer
    }
    t->received += bytes;
    t->finishResponse();
    if (t->onData && bytes) t->onData(data, bytes);
    return bytes;
  }

  static int progressCallback(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    return t->cancelled && t->cancelled->load() ? 1 : 0;
  }

  // Runs the transfer; answers whether it completed (any HTTP status counts as completed).
  bool run(NSError& error) {
    for (const auto& [name, value] : request.headers) {
      if (name.empty() || hasLineBreak(name) || hasLineBreak(value) || name.find(':') != std::string::npos) {
        error = makeError(-1000, "invalid header in request");
        return false;
      }
    }
    if (hasLineBreak(request.url) || hasLineBreak(request.HTTPMethod) || request.HTTPMethod.empty()) {
      error = makeError(-1000, "bad URL or method");
      return false;
    }

    std::string resolveEntry;
    if (!request.connectAddress.empty()) {
      resolveEntry = pinnedAddressEntry(request.url, request.connectAddress);
      if (resolveEntry.empty()) {
        error = makeError(-1000, "bad connect address");
        return false;
      }
    }

    if (request.maxResponseBytes > 0) limits.maxResponseBytes = std::min(limits.maxResponseBytes, request.maxResponseBytes);
    const bool guarded = request.refusesLocalNetwork && localNetworkCheckEnabled();
    if (guarded) guard.trustedProxies = configuredProxyEndpoints();

    auto& global = CurlGlobal::shared();
    static thread_local ThreadHandle handle;
    easy = handle.get();
    if (!easy) {
      error = makeError(-1, "cannot create a transfer");
      return false;
    }

    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(easy, CURLOPT_SHARE, global.share());
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, static_cast<long>(limits.maxRedirects));
    curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.maxResponseBytes));
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    // The certificate authorities a user names as curl's command line takes them; else the
    // library's built-in bundle (set again each time: the handle is reused).
    static const std::string builtInAuthorities = [] {
      char* path = nullptr;
      CURL* probe = curl_easy_init();
      if (probe) curl_easy_getinfo(probe, CURLINFO_CAINFO, &path);
      std::string text = path ? path : "";
      if (probe) curl_easy_cleanup(probe);
      return text;
    }();
    const char* authorities = std::getenv("CURL_CA_BUNDLE");
    if (!authorities || !*authorities) authorities = std::getenv("SSL_CERT_FILE");
    if (!authorities || !*authorities) authorities = builtInAuthorities.empty() ? nullptr : builtInAuthorities.c_str();
    curl_easy_setopt(easy, CURLOPT_CAINFO, authorities);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");  // decoded bytes count against the cap

    double timeout = request.timeoutInterval > 0 ? request.timeoutInterval : kDefaultTimeout;
    if (double longest = NSUserDefaults::standardUserDefaults().doubleForKey(kNSURLLongestTimeoutKey); longest > 0)
      timeout = std::min(timeout, longest);
    auto ms = [](double s) { return static_cast<long>(std::max(1.0, s * 1000.0)); };
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, ms(timeout));
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, ms(std::min(timeout, kMaxConnectTimeout)));

    const std::string& method = request.HTTPMethod;
    if (method == "HEAD") {
      curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else if (method == "GET" && !request.HTTPBody) {
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else {
      static const char empty[] = "";
      const char* body = request.HTTPBody && !request.HTTPBody->empty()
                             ? reinterpret_cast<const char*>(request.HTTPBody->data())
                             : empty;
      curl_off_t length = request.HTTPBody ? static_cast<curl_off_t>(request.HTTPBody->size()) : 0;
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, length);
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body);
      if (method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    curl_slist* resolve = resolveEntry.empty() ? nullptr : curl_slist_append(nullptr, resolveEntry.c_str());
    curl_easy_setopt(easy, CURLOPT_RESOLVE, resolve);

    curl_slist* list = nullptr;
    for (const auto& [name, value] : request.headers) {
      // "Name;" is libcurl's way to send a header with an empty value.
      std::string line = value.empty() ? name + ";" : name + ": " + value;
      list = curl_slist_append(list, line.c_str());
    }
    if (!hasHeader(request, "User-Agent")) curl_easy_setopt(easy, CURLOPT_USERAGENT, kUserAgent);
    if (!hasHeader(request, "Expect")) list = curl_slist_append(list, "Expect:");
    // A request without a body has nothing to type: libcurl's default form type would be false.
    if (!request.HTTPBody && method != "GET" && method != "HEAD" && !hasHeader(request, "Content-Type"))
      list = curl_slist_append(list, "Content-Type:");
    if (request.cachePolicy == NSURLRequestCachePolicy::ReloadIgnoringLocalCacheData &&
        !hasHeader(request, "Cache-Control"))
      list = curl_slist_append(list, "Cache-Control: no-cache");
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list);

    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::headerCallback);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::writeCallback);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
    if (guarded) {
      curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &LocalNetworkGuard::openSocket);
      curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, &guard);
      curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &LocalNetworkGuard::beforeRequest);
      curl_easy_setopt(easy, CURLOPT_PREREQDATA, &guard);
    }
    if (cancelled) {
      curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
      curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &Transfer::progressCallback);
      curl_easy_setopt(easy, CURLOPT_XFERINFODATA, this);
    }

    CURLcode rc = curl_easy_perform(easy);
    bool ok = rc == CURLE_OK;
    if (ok) {
      finishResponse();
    } else if (guard.refused) {
      error = makeError(kNSURLErrorLocalNetworkRefused, "refused to connect to this machine or its network");
    } else if (tooLarge || rc == CURLE_FILESIZE_EXCEEDED) {
      error = makeError(-1103, "response larger than " + std::to_string(limits.maxResponseBytes) + " bytes");
    } else {
      error = makeError(errorCodeFor(rc), errbuf[0] ? errbuf : curl_easy_strerror(rc));
      error.kind = failureKindFor(rc);
    }
    if (!ok && !responseDelivered) {
      // Whatever was learnt before the failure (a final URL, a status) is still reported.
      captureResponse();
    }
    if (!ok) error.failingURL = response.URL.empty() ? request.url : response.URL;
    // Detach the per-request pointers before the list and this object go away.
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(easy, CURLOPT_RESOLVE, nullptr);
    curl_slist_free_all(resolve);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
    curl_slist_free_all(list);
    easy = nullptr;
    return ok;
  }
};

}  // namespace

const char* NSURLFailureKindDescription(NSURLFailureKind kind) {
  switch (kind) {
    case NSURLFailureKind::None: return "answered";
    case NSURLFailureKind::CannotFindHost: return "could not resolve host";
    case NSURLFailureKind::CannotConnect: return "could not connect";
    case NSURLFailureKind::TimedOut: return "timed out";
    case NSURLFailureKind::SecureConnectionFailed: return "secure connection failed";
    case NSURLFailureKind::Other: break;
  }
  return "failed";
}

NSURLLoadWatcherScope::NSURLLoadWatcherScope(NSURLLoadWatcher* watcher) : previous_(tLoadWatcher) {
  tLoadWatcher = watcher;
}

NSURLLoadWatcherScope::~NSURLLoadWatcherScope() { tLoadWatcher = previous_; }

NSURLLoadWatcher* NSURLCurrentLoadWatcher() { return tLoadWatcher; }

bool isLocalNetworkAddress(const std::string& numericAddress) {
  std::optional<Endpoint> e = endpointOf(numericAddress, 0);
  return !e || isLocal(*e, OwnAddresses::read());
}

NSURLLoadingLimits& NSURLLoadingLimitsShared() {
  static NSURLLoadingLimits limits;
  return limits;
}

std::optional<NSData> NSURLConnection::sendSynchronousRequest(const NSURLRequest& request,
                                                              NSHTTPURLResponse* response,
                                                              NSError* error) {
  Transfer t;
  t.request = request;
  t.limits = NSURLLoadingLimitsShared();
  NSData body;
  t.onData = [&](const char* p, std::size_t n) {
    // Grown by doubling as usual, but never past the cap: the transfer stops at the cap anyway.
    if (body.size() + n > body.capacity())
      body.reserve(std::min(std::max(body.capacity() * 2, body.size() + n), t.limits.maxResponseBytes));
    body.insert(body.end(), p, p + n);
  };
  NSError failure;
  // A watcher that answers at once spares the network; it sees how every other load ended.
  NSURLLoadWatcher* watcher = tLoadWatcher;
  if (watcher) {
    if (std::optional<NSError> refused = watcher->willLoad(request)) {
      if (response) *response = NSHTTPURLResponse{};
      if (error) *error = *refused;
      return std::nullopt;
    }
  }
  bool ok = t.run(failure);
  if (watcher) watcher->didLoad(request, ok ? nullptr : &failure);
  if (response) *response = t.response;
  if (!ok) {
    if (error) *error = failure;
    return std::nullopt;
  }
  return body;
}

struct NSURLConnection::Impl {
  std::atomic<bool> cancelled{false};
  // Touched on the main thread only: released after the last callback so the connection and
  // its delegate stay alive while the load runs, as the platform keeps them.
  std::shared_ptr<NSURLConnection> self;
  std::shared_ptr<Delegate> delegate;
};

std::shared_ptr<NSURLConnection> NSURLConnection::connectionWithRequest(const NSURLRequest& request,
                                                                        std::shared_ptr<Delegate> delegate) {
  auto impl = std::make_shared<Impl>();
  auto connection = std::make_shared<NSURLConnection>(impl);
  impl->self = connection;
  impl->delegate = std::move(delegate);

  auto limits = NSURLLoadingLimitsShared();
  // Until the last callback is on the main queue, the process is not settled.
  std::thread([impl, request, limits, busy = NSOperationQueue::busyToken()] {
    // Every callback runs on the main thread and checks for a cancel made before it ran.
    auto deliver = [impl](std::function<void(Delegate&, NSURLConnection&)> call, bool last) {
      dispatch_async_main([impl, call = std::move(call), last] {
        if (!impl->cancelled && impl->delegate && impl->self) call(*impl->delegate, *impl->self);
        if (last) {
          impl->delegate.reset();
          impl->self.reset();
        }
      });
    };
    Transfer t;
    t.request = request;
    t.limits = limits;
    t.cancelled = &impl->cancelled;
    t.onResponse = [&](const NSHTTPURLResponse& r) {
      deliver([r](Delegate& d, NSURLConnection& c) { d.didReceiveResponse(c, r); }, false);
    };
    t.onData = [&](const char* p, std::size_t n) {
      NSData chunk(p, p + n);
      deliver([chunk = std::move(chunk)](Delegate& d, NSURLConnection& c) { d.didReceiveData(c, chunk); }, false);
    };
    NSError failure;
    if (t.run(failure)) {
      deliver([](Delegate& d, NSURLConnection& c) { d.didFinishLoading(c); }, true);
    } else {
      deliver([failure](Delegate& d, NSURLConnection& c) { d.didFailWithError(c, failure); }, true);
    }
  }).detach();
  return connection;
}

void NSURLConnection::cancel() {
  if (impl_) impl_->cancelled = true;
}

std::optional<NSData> NSDataWithContentsOfURL(const std::string& url) {
  NSURLRequest request(url);
  request.timeoutInterval = kDefaultTimeout;
  return NSURLConnection::sendSynchronousRequest(request);
}
