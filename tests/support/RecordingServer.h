#pragma once
// A real HTTP server on 127.0.0.1 for tests: random free port, runs on its own thread from
// construction to destruction, and records every request it receives. Answers come from
// routes (method + path regex) or a catch-all handler; without either it answers 404.
#include <httplib.h>

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

struct RecordedRequest {
  std::string method;
  std::string path;   // without the query
  std::string query;  // the raw text after '?', empty when none
  std::string target;  // the request target as sent: path and query with their escapes
  httplib::Headers headers;  // case-insensitive names
  std::string body;
  int remotePort = -1;  // the client's port: equal ports mean one reused connection

  // The first value of a header, or "" when absent.
  std::string header(const std::string& name) const;
  bool hasHeader(const std::string& name) const { return headers.count(name) > 0; }
};

class RecordingServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  // Idle connections are kept open for `keepAliveSeconds` between requests. With the default
  // 0 every connection serves one request and says "Connection: close", so the destructor
  // never waits for idle clients; a new connection still waits for its request to arrive.
  // `host` is the numeric address listened on (127.0.0.1 unless a test needs another of this
  // machine's addresses), `port` the port (0: a free one). Throws std::runtime_error when the
  // address and port cannot be bound (a port taken).
  explicit RecordingServer(int keepAliveSeconds = 0, std::string host = "127.0.0.1", int port = 0);
  // The same over TLS, with a certificate and key in PEM files (TestCertificate makes them).
  struct TLSFiles {
    std::string certificatePath;
    std::string keyPath;
  };
  explicit RecordingServer(const TLSFiles& tls, int keepAliveSeconds = 0);
  ~RecordingServer();
  RecordingServer(const RecordingServer&) = delete;
  RecordingServer& operator=(const RecordingServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" (the host listened on; an IPv6 one in brackets; "https://…" over TLS)
  std::string baseURL() const;

  // Answers requests whose method equals `method` ("*" for any) and whose path matches the
  // regex `pathPattern` completely. Routes added later take precedence over earlier ones.
  void on(const std::string& method, const std::string& pathPattern, Handler handler);
  // Answers every request no route matched.
  void setHandler(Handler handler);

  // A handler that holds the request until release() (or the server's destruction): a peer that
  // never answers, for time-out tests.
  Handler holdUntilReleased();
  void release();

  std::vector<RecordedRequest> requests() const;
  std::size_t requestCount() const;
  void clearRequests();
  // Waits (bounded by real time) until at least n requests were recorded; answers whether they were.
  bool waitForRequests(std::size_t n, double limitSeconds) const;

 private:
  RecordingServer(std::unique_ptr<httplib::Server> server, int keepAliveSeconds, std::string host, int port);
  void dispatch(const httplib::Request& req, httplib::Response& res);

  struct Route {
    std::string method;
    std::regex pattern;
    Handler handler;
  };

  std::unique_ptr<httplib::Server> server_;
  std::string scheme_ = "http";
  std::thread thread_;
  int port_ = -1;
  std::string host_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<RecordedRequest> requests_;
  std::vector<Route> routes_;
  Handler fallback_;
  bool released_ = false;
};
