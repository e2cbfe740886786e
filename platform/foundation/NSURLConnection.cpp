#include "foundation/NSURLConnection.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <mutex>
#include <thread>

#include "foundation/RunLoop.h"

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

std::string lowercase(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::string trim(const std::string& s) {
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

bool hasLineBreak(const std::string& s) { return s.find_first_of("\r\n") != std::string::npos || s.find('\0') != std::string::npos; }

bool hasHeader(const NSURLRequest& request, const std::string& name) {
  auto want = lowercase(name);
  return std::any_of(request.headers.begin(), request.headers.end(),
                     [&](const auto& h) { return lowercase(h.first) == want; });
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
    if (ct != headers.end()) response.MIMEType = lowercase(trim(ct->second.substr(0, ct->second.find(';'))));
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
        auto name = lowercase(trim(line.substr(0, colon)));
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
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");  // decoded bytes count against the cap

    double timeout = request.timeoutInterval > 0 ? request.timeoutInterval : kDefaultTimeout;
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

    curl_slist* list = nullptr;
    for (const auto& [name, value] : request.headers) {
      // "Name;" is libcurl's way to send a header with an empty value.
      std::string line = value.empty() ? name + ";" : name + ": " + value;
      list = curl_slist_append(list, line.c_str());
    }
    if (!hasHeader(request, "User-Agent")) curl_easy_setopt(easy, CURLOPT_USERAGENT, kUserAgent);
    if (!hasHeader(request, "Expect")) list = curl_slist_append(list, "Expect:");
    if (request.cachePolicy == NSURLRequestCachePolicy::ReloadIgnoringLocalCacheData &&
        !hasHeader(request, "Cache-Control"))
      list = curl_slist_append(list, "Cache-Control: no-cache");
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list);

    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::headerCallback);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::writeCallback);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
    if (cancelled) {
      curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
      curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &Transfer::progressCallback);
      curl_easy_setopt(easy, CURLOPT_XFERINFODATA, this);
    }

    CURLcode rc = curl_easy_perform(easy);
    bool ok = rc == CURLE_OK;
    if (ok) {
      finishResponse();
    } else if (tooLarge || rc == CURLE_FILESIZE_EXCEEDED) {
      error = makeError(-1103, "response larger than " + std::to_string(limits.maxResponseBytes) + " bytes");
    } else {
      error = makeError(errorCodeFor(rc), errbuf[0] ? errbuf : curl_easy_strerror(rc));
    }
    if (!ok && !responseDelivered) {
      // Whatever was learnt before the failure (a final URL, a status) is still reported.
      captureResponse();
    }
    // Detach the per-request pointers before the list and this object go away.
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
    curl_slist_free_all(list);
    easy = nullptr;
    return ok;
  }
};

}  // namespace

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
  bool ok = t.run(failure);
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
  std::thread([impl, request, limits] {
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
