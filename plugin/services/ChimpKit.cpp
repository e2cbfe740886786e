/*
 * Sends web API requests for the mailing-list service one at a time and reports them to a weakly
 * held delegate. The address is derived from the host setting and the data-centre part of the key.
 * callApiMethod cancels any earlier request, then connects with a fresh Link as the connection's
 * delegate. The Link forwards events only while its owner is set; cleanup clears that owner, so
 * late events of a cancelled request or a destroyed client go nowhere. finish notifies the
 * delegate first and cleans up only if the same request is still current afterwards.
 */
#include "services/ChimpKit.h"

#include <atomic>
#include <utility>
#include <vector>

#include "foundation/NSUserDefaults.h"
#include "foundation/RunLoop.h"
#include "util/NSString+VLAdditions.h"

namespace {

// Atomic because it is class-wide state; read when each request is built, so a change affects only
// later requests.
std::atomic<unsigned> gTimeout{10};

constexpr const char* kAPIPath = "/1.3/?method=";

struct APIHost {
  std::string scheme;
  std::string host;  // with the port, when the setting names one
};

// The host setting, read now: a host name for https, or "<scheme>://<host>".
std::optional<APIHost> configuredHost() {
  std::optional<std::string> value = NSUserDefaults::standardUserDefaults().stringForKey(kMRVMailChimpAPIHostKey);
  if (!value || value->empty()) return std::nullopt;
  APIHost api{"https", *value};
  if (std::size_t sep = value->find("://"); sep != std::string::npos) {
    api.scheme = value->substr(0, sep);
    api.host = value->substr(sep + 3);
  }
  if (api.scheme.empty() || api.host.empty()) return std::nullopt;
  return api;
}

// The key picks this part of the host name, so it may be nothing but one DNS label.
bool isPlainDNSLabel(const std::string& label) {
  // 63 characters is the DNS limit for one label; a dot, slash, colon or other sign would let the
  // key change which host or path the address names.
  if (label.empty() || label.size() > 63) return false;
  for (char c : label) {
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool digit = c >= '0' && c <= '9';
    if (!letter && !digit && c != '-') return false;
  }
  return true;
}

// Empty parts are kept: "abc-us5" gives "abc", "us5"; "a--b" gives "a", "", "b"; text without a
// dash gives itself.
std::vector<std::string> splitAtDashes(const std::string& text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t dash = text.find('-', start);
    parts.push_back(text.substr(start, dash == std::string::npos ? std::string::npos : dash - start));
    if (dash == std::string::npos) return parts;
    start = dash + 1;
  }
}

}  // namespace

// The running request's end of the connection. Events reach the client only while attached.
struct ChimpKit::Link : NSURLConnection::Delegate {
  ChimpKit* owner = nullptr;

  void didReceiveResponse(NSURLConnection&, const NSHTTPURLResponse& response) override {
    if (owner) owner->didReceiveResponse(response);
  }
  void didReceiveData(NSURLConnection&, const NSData& data) override {
    if (owner) owner->didReceiveData(data);
  }
  void didFinishLoading(NSURLConnection&) override { finish(nullptr); }
  void didFailWithError(NSURLConnection&, const NSError& error) override { finish(&error); }

  // The owner is read before the delegate call and compared after it, since that call may cancel,
  // restart or destroy the client.
  void finish(const NSError* error) {
    ChimpKit* client = owner;
    if (!client) return;
    if (error)
      client->notifyDelegateOfError(*error);
    else
      client->notifyDelegateOfSuccess();
    // The delegate may have started another request, or destroyed the client (which detaches).
    if (owner == client && client->link_.get() == this) client->cleanup();
  }
};

void ChimpKit::setTimeout(unsigned seconds) { gTimeout = seconds; }

unsigned ChimpKit::timeout() { return gTimeout; }

std::optional<std::string> ChimpKit::configuredApiKey() {
  return NSUserDefaults::standardUserDefaults().stringForKey(kMRVMailChimpAPIKeyKey);
}

ChimpKit::ChimpKit(std::weak_ptr<ChimpKitDelegate> delegate, std::optional<std::string> apiKey) {
  if (std::optional<APIHost> api = configuredHost()) apiUrl_ = api->scheme + "://" + api->host + kAPIPath;
  setApiKey(std::move(apiKey));
  delegate_ = std::move(delegate);
}

ChimpKit::~ChimpKit() {
  // Nobody will hear this request any more: stop it rather than let it run out.
  cancel();
  apiKey_.reset();
}

void ChimpKit::setApiKey(std::optional<std::string> key) {
  apiKey_ = std::move(key);
  if (!apiKey_) return;
  std::vector<std::string> parts = splitAtDashes(*apiKey_);
  if (parts.size() < 2) return;
  std::optional<APIHost> api = configuredHost();
  if (!api || !isPlainDNSLabel(parts[1])) {
    apiUrl_.reset();
    return;
  }
  apiUrl_ = api->scheme + "://" + parts[1] + "." + api->host + kAPIPath;
}

// Cancelling first detaches the previous Link, so nothing from the old request reaches this
// client. Without an address the failure is still posted asynchronously. The lambda keeps the Link
// alive until it runs, and finish then cleans up only if no newer request has replaced it.
void ChimpKit::callApiMethod(const std::string& method, const nlohmann::json& params) {
  cancel();
  auto link = std::make_shared<Link>();
  link->owner = this;
  link_ = link;
  if (!apiUrl_) {
    // Reported like a load that failed at once: later, on the main run loop.
    NSError refused{kChimpKitErrorDomain, 1, "The mailing-list API address is not usable"};
    dispatch_async_main([link, refused] { link->finish(&refused); });
    return;
  }
  NSURLRequest request(*apiUrl_ + method);
  request.HTTPMethod = "POST";
  request.timeoutInterval = static_cast<double>(timeout());
  request.HTTPBody = encodeRequestParams(params);
  connection_ = NSURLConnection::connectionWithRequest(request, link);
}

// "apikey" is set before the parameters, so a parameter of that name overwrites it; parameters
// that are not an object are ignored. The replace handler turns invalid UTF-8 into replacement
// characters instead of throwing.
NSData ChimpKit::encodeRequestParams(const nlohmann::json& params) const {
  nlohmann::json body = nlohmann::json::object();
  if (apiKey_) body["apikey"] = *apiKey_;
  if (params.is_object())
    for (const auto& [key, value] : params.items()) body[key] = value;
  std::string text = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return dataFromString(encodeString(text));
}

std::string ChimpKit::encodeString(const std::string& text) { return urlEncodedString(text); }

void ChimpKit::cancel() {
  if (connection_) connection_->cancel();
  cleanup();
}

// The Link is detached before it is released, since the connection may still hold it and deliver
// events.
void ChimpKit::cleanup() {
  if (link_) {
    link_->owner = nullptr;
    link_.reset();
  }
  connection_.reset();
  responseData_.clear();
}

void ChimpKit::didReceiveResponse(const NSHTTPURLResponse& response) {
  responseStatusCode_ = static_cast<std::int64_t>(response.statusCode);
}

void ChimpKit::didReceiveData(const NSData& data) {
  responseData_.insert(responseData_.end(), data.begin(), data.end());
}

void ChimpKit::notifyDelegateOfSuccess() {
  // Built only on success, from the bytes collected so far; cleanup empties them only after the
  // delegate has returned.
  responseString_ = NSStringFromData(responseData_);
  if (std::shared_ptr<ChimpKitDelegate> delegate = delegate_.lock(); delegate && delegate->ckRequestSucceeded)
    delegate->ckRequestSucceeded(*this);
}

void ChimpKit::notifyDelegateOfError(const NSError& error) {
  // Kept even when no delegate is left to hear it.
  error_ = error;
  std::shared_ptr<ChimpKitDelegate> delegate = delegate_.lock();
  if (!delegate) return;
  if (delegate->ckRequestFailedAndError)
    delegate->ckRequestFailedAndError(*this, error);
  else if (delegate->ckRequestFailed)
    delegate->ckRequestFailed(error);
}
