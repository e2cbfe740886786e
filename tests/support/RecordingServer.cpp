/*
 * Runs an HTTP or HTTPS server on its own thread that records each request and answers it through
 * routes that tests register. dispatch copies each request into requests_, then uses the most
 * recently added matching route, else the fallback handler, else a 404. The handler runs outside
 * the lock. One mutex guards the routes, the fallback, the recorded requests and released_, and
 * changed_ wakes both waitForRequests and handlers made by holdUntilReleased.
 */
#include "RecordingServer.h"

#include <chrono>
#include <stdexcept>

std::string RecordedRequest::header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

namespace {
constexpr int kFirstRequestWaitSeconds = 10;
}

RecordingServer::RecordingServer(int keepAliveSeconds, std::string host, int port)
    : RecordingServer(nullptr, keepAliveSeconds, std::move(host), port) {}

RecordingServer::RecordingServer(const TLSFiles& tls, int keepAliveSeconds)
    : RecordingServer(std::make_unique<httplib::SSLServer>(tls.certificatePath.c_str(), tls.keyPath.c_str()),
                      keepAliveSeconds, "127.0.0.1", 0) {
  scheme_ = "https";
}

RecordingServer::RecordingServer(std::unique_ptr<httplib::Server> server, int keepAliveSeconds, std::string host,
                                 int port)
    : server_(server ? std::move(server) : std::make_unique<httplib::Server>()), host_(std::move(host)) {
  // is_valid is false when the SSL server could not load its certificate or key; the plain server
  // is always made here when none is given.
  if (!server_->is_valid()) throw std::runtime_error("RecordingServer: the certificate or key cannot be used");
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { dispatch(req, res); };
  // Every method and path goes to dispatch, so routes can be added or changed while the server
  // runs without re-registering them with httplib.
  const std::string any = ".*";
  server_->Get(any, handler);
  server_->Post(any, handler);
  server_->Put(any, handler);
  server_->Patch(any, handler);
  server_->Delete(any, handler);
  server_->Options(any, handler);
  if (keepAliveSeconds > 0) {
    server_->set_keep_alive_timeout(keepAliveSeconds);
  } else {
    // The keep-alive time-out is also how long the server waits for a new connection's first
    // request: 0 would drop a client that is a moment slow to send (seen under sanitizers).
    server_->set_keep_alive_max_count(1);
    server_->set_keep_alive_timeout(kFirstRequestWaitSeconds);
  }

  if (port > 0) {
    // A fixed port gives true or false, so a failure is stored as -1.
    port_ = server_->bind_to_port(host_, port) ? port : -1;
  } else {
    // With no fixed port the system picks one, and bind_to_any_port answers it, or a negative
    // number on failure.
    port_ = server_->bind_to_any_port(host_);
  }
  if (port_ <= 0) throw std::runtime_error("RecordingServer: cannot bind " + host_ + (port > 0 ? " port " + std::to_string(port) : ""));
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // The socket already listens, so clients can connect at once; stop() however only works
  // once the accept loop runs, so wait for that (it starts within microseconds).
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!server_->is_running() && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
}

RecordingServer::~RecordingServer() {
  // Releases held handlers first; a worker still waiting in holdUntilReleased could otherwise keep
  // stop and join from finishing.
  release();
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string RecordingServer::baseURL() const {
  // An IPv6 literal contains ':' and is put in brackets, so host "::1" and port 8080 give
  // "[::1]:8080" after the scheme.
  const bool v6 = host_.find(':') != std::string::npos;
  return scheme_ + "://" + (v6 ? "[" + host_ + "]" : host_) + ":" + std::to_string(port_);
}

void RecordingServer::on(const std::string& method, const std::string& pathPattern, Handler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The pattern is compiled once, here; dispatch scans from the back, so a later route for the
  // same path overrides an earlier one.
  routes_.push_back(Route{method, std::regex(pathPattern), std::move(handler)});
}

void RecordingServer::setHandler(Handler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  fallback_ = std::move(handler);
}

RecordingServer::Handler RecordingServer::holdUntilReleased() {
  return [this](const httplib::Request&, httplib::Response& res) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Waits with no time limit, and the mutex is released during the wait; released_ is never
    // reset, so after release this and every later held request answers 503 at once.
    changed_.wait(lock, [this] { return released_; });
    res.status = 503;
  };
}

void RecordingServer::release() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under the lock so a waiter cannot check its predicate between the write and the notify
    // and then miss the wake-up.
    released_ = true;
  }
  changed_.notify_all();
}

void RecordingServer::dispatch(const httplib::Request& req, httplib::Response& res) {
  RecordedRequest record;
  record.method = req.method;
  record.path = req.path;
  record.target = req.target;
  auto q = req.target.find('?');
  // The query is the raw text after the first '?' of the target, not decoded.
  if (q != std::string::npos) record.query = req.target.substr(q + 1);
  record.headers = req.headers;
  record.body = req.body;
  record.remotePort = req.remote_port;

  Handler handler;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The request is recorded even when no route matches and a 404 follows.
    requests_.push_back(std::move(record));
    for (auto it = routes_.rbegin(); it != routes_.rend(); ++it) {
      // "*" matches any method; regex_match must match the whole path, which does not include the
      // query.
      if ((it->method == "*" || it->method == req.method) && std::regex_match(req.path, it->pattern)) {
        handler = it->handler;
        break;
      }
    }
    if (!handler) handler = fallback_;
  }
  // Notified after the lock is released, to wake waitForRequests callers.
  changed_.notify_all();

  if (handler) {
    // Runs without the lock, so a slow or held handler blocks neither other requests nor a test's
    // calls.
    handler(req, res);
  } else {
    res.status = 404;
    res.set_content("not found", "text/plain");
  }
}

std::vector<RecordedRequest> RecordingServer::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Answers a copy, so the caller can read it while new requests arrive.
  return requests_;
}

std::size_t RecordingServer::requestCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_.size();
}

void RecordingServer::clearRequests() {
  std::lock_guard<std::mutex> lock(mutex_);
  requests_.clear();
}

bool RecordingServer::waitForRequests(std::size_t n, double limitSeconds) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // The predicate is checked first, so this answers true at once when enough requests are already
  // recorded; otherwise it answers false on time-out. n counts only requests since the last
  // clearRequests.
  return changed_.wait_for(lock, std::chrono::duration<double>(limitSeconds),
                           [&] { return requests_.size() >= n; });
}
