// Synchronous URL loading against a real HTTP server on 127.0.0.1.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "RecordingServer.h"
#include "foundation/NSURLConnection.h"

namespace {

// SetUp saves the process-wide loading limits and TearDown puts them back.
// ResponseOverTheSizeCapIsRefused lowers the shared cap to 1000 bytes, and without the restore
// every later test would run under that cap.
class URLLoadingTest : public ::testing::Test {
 protected:
  void SetUp() override { savedLimits_ = NSURLLoadingLimitsShared(); }
  void TearDown() override { NSURLLoadingLimitsShared() = savedLimits_; }

  std::string url(const std::string& path) const { return server.baseURL() + path; }

  RecordingServer server;

 private:
  NSURLLoadingLimits savedLimits_;
};

TEST_F(URLLoadingTest, SendsMethodHeadersAndBodyAsGiven) {
  server.setHandler([](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  struct Case {
    std::string method;
    std::optional<std::string> body;
  };
  // The last case is a POST with an empty body, which must arrive like the cases with no body at
  // all.
  const Case cases[] = {{"GET", std::nullopt}, {"POST", std::string("{\"a\":1}")}, {"PUT", std::string("x=1&y=2")},
                        {"DELETE", std::nullopt}, {"POST", std::string()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " body=" + c.body.value_or("<none>"));
    // Clearing first means each case sees only its own request, so seen.size() must be exactly 1.
    server.clearRequests();
    NSURLRequest request(url("/v1/token?size=medium&q=a%40b"));
    request.HTTPMethod = c.method;
    request.setValue("application/json; charset=utf-8", "Content-Type");
    request.setValue("OAuth 2f6c", "Authorization");
    request.setValue("6a3e", "x-client_id");
    if (c.body) request.HTTPBody = dataFromString(*c.body);

    NSHTTPURLResponse response;
    auto data = NSURLConnection::sendSynchronousRequest(request, &response);
    ASSERT_TRUE(data);
    EXPECT_EQ(NSStringFromData(*data), "ok");
    EXPECT_EQ(response.statusCode, 200);

    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, c.method);
    EXPECT_EQ(seen[0].path, "/v1/token");
    EXPECT_EQ(seen[0].query, "size=medium&q=a%40b");
    EXPECT_EQ(seen[0].header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(seen[0].header("Authorization"), "OAuth 2f6c");
    EXPECT_EQ(seen[0].header("x-client_id"), "6a3e");
    // When the caller sets none, the loader adds this default User-Agent. The default cache policy
    // adds no Cache-Control, and no Expect header goes out even when there is a body.
    EXPECT_EQ(seen[0].header("User-Agent"), "Mirovia/1.0");
    EXPECT_FALSE(seen[0].hasHeader("Cache-Control"));
    EXPECT_FALSE(seen[0].hasHeader("Expect"));
    // Both a missing body and an empty body reach the server as "".
    EXPECT_EQ(seen[0].body, c.body.value_or(""));
  }
}

TEST_F(URLLoadingTest, ReloadPolicyAsksForFreshContentAndCallerUserAgentWins) {
  NSURLRequest request(url("/fresh"));
  request.cachePolicy = NSURLRequestCachePolicy::ReloadIgnoringLocalCacheData;
  request.setValue("Tester/2", "User-Agent");
  NSURLConnection::sendSynchronousRequest(request);
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  // The reload policy is sent to the server as "Cache-Control: no-cache".
  EXPECT_EQ(seen[0].header("Cache-Control"), "no-cache");
  EXPECT_EQ(seen[0].header("User-Agent"), "Tester/2");
  // The caller's User-Agent replaces the default rather than being sent beside it.
  EXPECT_EQ(seen[0].headers.count("User-Agent"), 1u);
}

TEST_F(URLLoadingTest, HeaderWithLineBreakIsRefusedBeforeAnythingIsSent) {
  // The line break may sit in the value or in the name, and a bare "\n" counts as well as "\r\n".
  for (auto [name, value] : {std::pair<std::string, std::string>{"X-A", "v\r\nX-Injected: 1"},
                             {"X-B\r\nX-Injected", "1"},
                             {"X-C", std::string("a\nb")}}) {
    NSURLRequest request(url("/h"));
    request.setValue(value, name);
    NSError error;
    EXPECT_FALSE(NSURLConnection::sendSynchronousRequest(request, nullptr, &error));
    EXPECT_NE(error.code, 0);
  }
  // A refused header stops the request before it connects, so the server records nothing.
  EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(URLLoadingTest, FollowsRedirectsAndReportsFinalURLStatusAndHeaders) {
  server.on("GET", "/start", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/middle", 301); });
  server.on("GET", "/middle", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/final?x=1", 302); });
  server.on("GET", "/final", [](const httplib::Request&, httplib::Response& res) {
    res.status = 201;
    res.set_header("X-Avatar-Source", "test");
    res.set_header("Set-Thing", "a");
    res.set_content("final body", "image/png; charset=binary");
  });
  NSHTTPURLResponse response;
  auto data = NSURLConnection::sendSynchronousRequest(NSURLRequest(url("/start")), &response);
  ASSERT_TRUE(data);
  EXPECT_EQ(NSStringFromData(*data), "final body");
  // The reported URL is the last hop, query included, not the one that was asked for.
  EXPECT_EQ(response.URL, url("/final?x=1"));
  EXPECT_EQ(response.statusCode, 201);
  EXPECT_EQ(response.allHeaderFields["x-avatar-source"], "test");
  // Only the final response's headers are kept, so the Location headers of the two redirects are
  // gone.
  EXPECT_EQ(response.allHeaderFields.count("location"), 0u) << "headers of the redirect must not leak into the final ones";
  // MIMEType keeps only the part before ';', so "image/png; charset=binary" gives "image/png".
  EXPECT_EQ(response.MIMEType, "image/png");
  // There is one request per hop: /start, /middle and /final.
  EXPECT_EQ(server.requestCount(), 3u);
}

TEST_F(URLLoadingTest, ErrorStatusStillAnswersItsBody) {
  server.setHandler([](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content("no such avatar", "text/plain");
  });
  NSHTTPURLResponse response;
  auto data = NSURLConnection::sendSynchronousRequest(NSURLRequest(url("/avatar/x")), &response);
  ASSERT_TRUE(data);
  EXPECT_EQ(NSStringFromData(*data), "no such avatar");
  EXPECT_EQ(response.statusCode, 404);

  // The convenience loader also returns the body of an error status instead of failing.
  auto plain = NSDataWithContentsOfURL(url("/avatar/y"));
  ASSERT_TRUE(plain);
  EXPECT_EQ(NSStringFromData(*plain), "no such avatar");
}

TEST_F(URLLoadingTest, SilentPeerTimesOutWithinTheRequestsInterval) {
  // The handler never answers, so only the request's own timeout can end the load.
  server.setHandler(server.holdUntilReleased());
  NSURLRequest request(url("/slow"));
  request.timeoutInterval = 0.5;
  NSError error;
  auto start = std::chrono::steady_clock::now();
  auto data = NSURLConnection::sendSynchronousRequest(request, nullptr, &error);
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_FALSE(data);
  EXPECT_EQ(error.code, -1001);
  // The bounds around the 0.5 s interval leave slack for scheduling, but they still catch a load
  // that ignores the interval or returns at once.
  EXPECT_GE(elapsed, 0.4);
  EXPECT_LT(elapsed, 3.0);
}

TEST_F(URLLoadingTest, RedirectToAnotherSchemeIsRefused) {
  for (std::string target : {"file:///etc/passwd", "ftp://127.0.0.1/x", "gopher://127.0.0.1/"}) {
    SCOPED_TRACE(target);
    server.clearRequests();
    server.setHandler([target](const httplib::Request&, httplib::Response& res) { res.set_redirect(target, 302); });
    NSError error;
    EXPECT_FALSE(NSURLConnection::sendSynchronousRequest(NSURLRequest(url("/r")), nullptr, &error));
    // This test expects -1002 whenever a redirect leads off HTTP, whichever target scheme is used.
    EXPECT_EQ(error.code, -1002);
    EXPECT_FALSE(NSDataWithContentsOfURL(url("/r")));
  }
  // A file URL given directly to the convenience loader is refused as well.
  EXPECT_FALSE(NSDataWithContentsOfURL("file:///etc/passwd"));
}

TEST_F(URLLoadingTest, RedirectChainsAreCappedAtTenHops) {
  // /hop/N redirects to /hop/N-1; /hop/0 answers.
  server.on("GET", "/hop/[0-9]+", [](const httplib::Request& req, httplib::Response& res) {
    // substr(5) skips "/hop/", so "/hop/10" gives n = 10.
    int n = std::stoi(req.path.substr(5));
    if (n == 0) res.set_content("landed", "text/plain");
    else res.set_redirect("/hop/" + std::to_string(n - 1), 302);
  });
  server.on("GET", "/loop", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop", 302); });

  // From /hop/10 it takes exactly ten redirects to reach /hop/0, which is still allowed; /hop/11
  // needs eleven and fails with -1007.
  auto ten = NSDataWithContentsOfURL(url("/hop/10"));
  ASSERT_TRUE(ten);
  EXPECT_EQ(NSStringFromData(*ten), "landed");

  server.clearRequests();
  NSError error;
  EXPECT_FALSE(NSURLConnection::sendSynchronousRequest(NSURLRequest(url("/hop/11")), nullptr, &error));
  EXPECT_EQ(error.code, -1007);

  server.clearRequests();
  EXPECT_FALSE(NSDataWithContentsOfURL(url("/loop")));
  // The endless /loop is cut off after its eleventh request.
  EXPECT_EQ(server.requestCount(), 11u);  // the first request and ten redirects, then it stops
}

TEST_F(URLLoadingTest, ResponseOverTheSizeCapIsRefused) {
  // TearDown restores the shared cap once this test ends.
  NSURLLoadingLimitsShared().maxResponseBytes = 1000;
  // With a length announced up front, streamed in chunks without one, and compressed on the
  // wire (the server compresses text) so that only the decoded size is over the cap.
  server.on("GET", "/text/[0-9]+", [](const httplib::Request& req, httplib::Response& res) {
    // The offsets skip the route prefixes: 6 for "/text/", 7 for "/fixed/" and 9 for "/chunked/".
    // The number that follows is the body length.
    res.set_content(std::string(std::stoul(req.path.substr(6)), 't'), "text/plain");
  });
  server.on("GET", "/fixed/[0-9]+", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(std::string(std::stoul(req.path.substr(7)), 'a'), "application/octet-stream");
  });
  server.on("GET", "/chunked/[0-9]+", [](const httplib::Request& req, httplib::Response& res) {
    std::size_t total = std::stoul(req.path.substr(9));
    // The body is written in 300-byte pieces until offset reaches total. For 1001 that is 300,
    // 300, 300, then 101, and no length is announced beforehand.
    res.set_chunked_content_provider("application/octet-stream", [total](std::size_t offset, httplib::DataSink& sink) {
      if (offset >= total) {
        sink.done();
        return true;
      }
      std::string piece(std::min<std::size_t>(300, total - offset), 'b');
      return sink.write(piece.data(), piece.size());
    });
  });
  for (std::string kind : {"/fixed/", "/chunked/", "/text/"}) {
    SCOPED_TRACE(kind);
    NSHTTPURLResponse response;
    auto atCap = NSURLConnection::sendSynchronousRequest(NSURLRequest(url(kind + "1000")), &response);
    ASSERT_TRUE(atCap);
    EXPECT_EQ(atCap->size(), 1000u);
    // Exactly 1000 bytes passes, and the result buffer must not have been grown past the cap.
    EXPECT_LE(atCap->capacity(), 1000u) << "the buffer never grows past the cap";
    if (kind == "/text/") {
      // The text route arrives compressed, so a content-encoding header is present and the cap is
      // met on the decoded size.
      EXPECT_FALSE(response.allHeaderFields["content-encoding"].empty());
    }
    NSError error;
    // One byte over the cap fails; 50000 bytes fails through the convenience loader too.
    EXPECT_FALSE(NSURLConnection::sendSynchronousRequest(NSURLRequest(url(kind + "1001")), nullptr, &error));
    EXPECT_EQ(error.code, -1103);
    EXPECT_FALSE(NSDataWithContentsOfURL(url(kind + "50000")));
  }
}

TEST_F(URLLoadingTest, RefusedConnectionFailsWithAnError) {
  std::string closed;
  {
    // The server leaves scope here, so closed names a port where nothing listens any more.
    RecordingServer gone;
    closed = gone.baseURL();
  }
  NSError error;
  NSHTTPURLResponse response;
  EXPECT_FALSE(NSURLConnection::sendSynchronousRequest(NSURLRequest(closed + "/x"), &response, &error));
  EXPECT_EQ(error.code, -1004);
  EXPECT_EQ(error.domain, "NSURLErrorDomain");
  EXPECT_FALSE(error.localizedDescription.empty());
  // No response ever arrived, so the status code stays 0.
  EXPECT_EQ(response.statusCode, 0);
  EXPECT_FALSE(NSDataWithContentsOfURL(closed + "/x"));
}

TEST(URLConnectionReuseTest, ConsecutiveLoadsOnOneThreadReuseTheConnection) {
  // The server keeps idle connections open for one second, long enough for the second load to find
  // the first one's connection.
  RecordingServer server(/*keepAliveSeconds=*/1);
  auto url = [&](const std::string& path) { return server.baseURL() + path; };
  server.setHandler([](const httplib::Request&, httplib::Response& res) { res.set_content("x", "text/plain"); });
  ASSERT_TRUE(NSDataWithContentsOfURL(url("/a")));
  ASSERT_TRUE(NSDataWithContentsOfURL(url("/b")));
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  // The same client port on both requests shows that both went over one socket.
  EXPECT_EQ(seen[0].remotePort, seen[1].remotePort);
}

}  // namespace
