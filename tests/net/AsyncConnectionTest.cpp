// Asynchronous loads: the transfer runs on a worker thread, the delegate hears of it on the
// main run loop, in order.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "RecordingServer.h"
#include "TestEnvironment.h"
#include "foundation/NSURLConnection.h"
#include "foundation/RunLoop.h"

namespace {

struct RecordingDelegate : NSURLConnection::Delegate {
  std::vector<std::string> events;  // touched on the main thread only (checked below)
  bool allOnMainThread = true;
  NSHTTPURLResponse response;
  NSData data;
  NSError error;
  bool done = false;
  bool cancelOnResponse = false;

  void note(const std::string& event) {
    allOnMainThread = allOnMainThread && NSRunLoop::isMainThread();
    if (events.empty() || events.back() != event) events.push_back(event);  // runs of "data" count once
  }
  void didReceiveResponse(NSURLConnection& c, const NSHTTPURLResponse& r) override {
    note("response");
    response = r;
    if (cancelOnResponse) c.cancel();
  }
  void didReceiveData(NSURLConnection&, const NSData& d) override {
    note("data");
    data.insert(data.end(), d.begin(), d.end());
  }
  void didFinishLoading(NSURLConnection&) override {
    note("finish");
    done = true;
  }
  void didFailWithError(NSURLConnection&, const NSError& e) override {
    note("fail");
    error = e;
    done = true;
  }
};

std::string bigBody() {
  std::string body;
  for (int i = 0; body.size() < 300000; ++i) body += std::to_string(i) + ",";
  return body;
}

TEST(AsyncConnectionTest, DelegateHearsResponseDataAndFinishOnTheMainThreadInOrder) {
  RecordingServer server;
  const std::string body = bigBody();
  server.setHandler([&](const httplib::Request&, httplib::Response& res) {
    res.status = 200;
    res.set_content(body, "application/octet-stream");
  });
  auto delegate = std::make_shared<RecordingDelegate>();
  NSURLRequest request(server.baseURL() + "/1.3/?method=listSubscribe");
  request.HTTPMethod = "POST";
  request.HTTPBody = dataFromString("apikey=k&id=1");
  request.timeoutInterval = 15;

  auto connection = NSURLConnection::connectionWithRequest(request, delegate);
  ASSERT_TRUE(connection);
  ASSERT_TRUE(pumpMainUntil([&] { return delegate->done; }));

  EXPECT_TRUE(delegate->allOnMainThread);
  EXPECT_EQ(delegate->events, (std::vector<std::string>{"response", "data", "finish"}));
  EXPECT_EQ(delegate->response.statusCode, 200);
  EXPECT_EQ(NSStringFromData(delegate->data), body);
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].body, "apikey=k&id=1");
}

TEST(AsyncConnectionTest, FailureReachesOnlyTheFailCallback) {
  std::string closed;
  {
    RecordingServer gone;
    closed = gone.baseURL();
  }
  auto delegate = std::make_shared<RecordingDelegate>();
  // The caller need not keep the connection: it lives until its last callback.
  NSURLConnection::connectionWithRequest(NSURLRequest(closed + "/x"), delegate);
  ASSERT_TRUE(pumpMainUntil([&] { return delegate->done; }));
  EXPECT_TRUE(delegate->allOnMainThread);
  EXPECT_EQ(delegate->events, std::vector<std::string>{"fail"});
  EXPECT_EQ(delegate->error.code, -1004);
}

TEST(AsyncConnectionTest, NothingIsDeliveredAfterCancel) {
  RecordingServer server;
  const std::string body = bigBody();
  server.setHandler([&](const httplib::Request&, httplib::Response& res) { res.set_content(body, "application/octet-stream"); });

  // Cancelled from within the first callback: data and finish are already on their way.
  auto delegate = std::make_shared<RecordingDelegate>();
  delegate->cancelOnResponse = true;
  NSURLConnection::connectionWithRequest(NSURLRequest(server.baseURL() + "/a"), delegate);
  // The connection lets go of its delegate once its work is over, delivered or not.
  ASSERT_TRUE(pumpMainUntil([&] { return delegate.use_count() == 1; }));
  EXPECT_EQ(delegate->events, std::vector<std::string>{"response"});

  // Cancelled while the peer has not answered yet.
  server.setHandler(server.holdUntilReleased());
  auto silent = std::make_shared<RecordingDelegate>();
  auto connection = NSURLConnection::connectionWithRequest(NSURLRequest(server.baseURL() + "/b"), silent);
  ASSERT_TRUE(server.waitForRequests(2, 10));
  connection->cancel();
  ASSERT_TRUE(pumpMainUntil([&] { return silent.use_count() == 1; }));
  EXPECT_TRUE(silent->events.empty());
}

}  // namespace
