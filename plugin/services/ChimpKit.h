#pragma once
// A small asynchronous client of version 1.3 of the mailing-list service's web API: the API
// address comes from the API key, one POST request at a time carries the parameters as
// percent-encoded JSON text, and the outcome goes to a delegate.
//
// The API host is the setting MRVMailChimpAPIHost, read whenever the address is derived (at
// creation and on every setApiKey). It is a host name ("api.mailchimp.com"), spoken to over
// https; a value that starts with a scheme ("http://localhost:8080") keeps that scheme, which
// is how tests reach a server on this machine. The data-centre form puts the key's data-centre
// code and a dot in front of the host name. The key decides that host, so a code that is not a
// plain DNS label (letters, digits, hyphen) leaves the client without an address: no request
// is sent and the delegate hears a failure. The key is never logged.
//
// Every finished request counts as success, whatever its HTTP status or body: the service's
// answer is in responseString() and responseStatusCode(). Transport errors and time-outs
// reach the delegate as failures. The client never retries.
//
// The delegate is not owned (a weak reference); its operations are optional, asked for by
// whether the std::function is set. The delegate may start a new request or destroy the
// client from inside its call.
//
// Threads: main thread only. Requests run in the background and report on the main run loop.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "foundation/NSData.h"
#include "foundation/NSURLConnection.h"

inline constexpr const char* kMRVMailChimpAPIHostKey = "MRVMailChimpAPIHost";
inline constexpr const char* kMRVMailChimpAPIKeyKey = "MRVMailChimpAPIKey";

// The error domain of a request the client refused to send (no usable API address).
inline constexpr const char* kChimpKitErrorDomain = "ChimpKitErrorDomain";

class ChimpKit;

struct ChimpKitDelegate {
  std::function<void(ChimpKit&)> ckRequestSucceeded;
  std::function<void(ChimpKit&, const NSError&)> ckRequestFailedAndError;
  // Used only when ckRequestFailedAndError is not offered.
  std::function<void(const NSError&)> ckRequestFailed;
};

class ChimpKit {
 public:
  // The class-wide request time-out in seconds, for requests started afterwards (starts at 10).
  static void setTimeout(unsigned seconds);
  static unsigned timeout();
  // The API key setting, read now.
  static std::optional<std::string> configuredApiKey();

  // apiUrl in the general form, then the key (which may replace apiUrl), then the delegate.
  ChimpKit(std::weak_ptr<ChimpKitDelegate> delegate, std::optional<std::string> apiKey);
  ~ChimpKit();
  ChimpKit(const ChimpKit&) = delete;
  ChimpKit& operator=(const ChimpKit&) = delete;

  const std::weak_ptr<ChimpKitDelegate>& delegate() const { return delegate_; }
  void setDelegate(std::weak_ptr<ChimpKitDelegate> delegate) { delegate_ = std::move(delegate); }
  const std::shared_ptr<void>& userInfo() const { return userInfo_; }
  void setUserInfo(std::shared_ptr<void> userInfo) { userInfo_ = std::move(userInfo); }

  // Up to and including "?method="; nullopt while there is no usable address.
  const std::optional<std::string>& apiUrl() const { return apiUrl_; }
  void setApiUrl(std::optional<std::string> url) { apiUrl_ = std::move(url); }
  const std::optional<std::string>& apiKey() const { return apiKey_; }
  // Stores the key; a key with a "-" sets apiUrl to the data-centre form of its second part
  // (or to none when that part is no plain DNS label); otherwise apiUrl stays.
  void setApiKey(std::optional<std::string> key);

  // Abandons any request in progress (without a delegate call) and starts a POST to apiUrl
  // followed by the method name. `params`: a JSON object, or null for none. Returns at once.
  void callApiMethod(const std::string& method, const nlohmann::json& params = nullptr);
  // The request body: the parameters with "apikey" added (a parameter of that name wins), as
  // compact JSON text, percent-encoded.
  NSData encodeRequestParams(const nlohmann::json& params) const;
  // Percent-encodes the UTF-8 text: all but ASCII letters, digits, "-", ".", "_", "~".
  static std::string encodeString(const std::string& text);

  // Stops the request in progress, if any, without a delegate call; then cleanup().
  void cancel();
  // Drops the connection and empties responseData.
  void cleanup();

  bool isRunning() const { return static_cast<bool>(link_); }
  const NSData& responseData() const { return responseData_; }
  const std::string& responseString() const { return responseString_; }
  std::int64_t responseStatusCode() const { return responseStatusCode_; }
  const std::optional<NSError>& error() const { return error_; }

 private:
  struct Link;
  friend struct Link;

  void didReceiveResponse(const NSHTTPURLResponse& response);
  void didReceiveData(const NSData& data);
  void notifyDelegateOfSuccess();
  void notifyDelegateOfError(const NSError& error);

  std::weak_ptr<ChimpKitDelegate> delegate_;
  std::shared_ptr<void> userInfo_;
  std::optional<std::string> apiUrl_;
  std::optional<std::string> apiKey_;
  std::shared_ptr<NSURLConnection> connection_;
  // Ties the running request's events to this client; detached by cleanup, so events of an
  // abandoned request, or of a client that is gone, reach nobody.
  std::shared_ptr<Link> link_;
  NSData responseData_;
  std::string responseString_;
  std::int64_t responseStatusCode_ = 0;
  std::optional<NSError> error_;
};
