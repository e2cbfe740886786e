// The mailing-list API client against a recording server on 127.0.0.1. The host setting names
// "http://localhost:<port>", so the data-centre form "us7.localhost" also reaches this machine
// (curl resolves every *.localhost name to loopback) and the Host header shows the derived name.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "RecordingServer.h"
#include "TestEnvironment.h"
#include "foundation/NSUserDefaults.h"
#include "foundation/RunLoop.h"
#include "services/ChimpKit.h"

namespace {

// The part after the dash is the data-centre label that becomes the first DNS label of the host,
// as in "us7.localhost" below. The whole string also goes out as "apikey" in every request body.
const std::string kKey = "5ad0c3e91b7f42e6a8d3c0f7b2e14a96-us7";

// What the delegate heard.
struct Outcomes {
  // The delegate's callbacks capture `this`, so an Outcomes must stay where it is, uncopied and
  // unmoved, for as long as its client can still report.
  std::shared_ptr<ChimpKitDelegate> delegate = std::make_shared<ChimpKitDelegate>();
  int succeeded = 0;
  std::vector<std::string> bodies;  // responseString at each success
  std::vector<NSError> failures;

  // `withClient`: offer ckRequestFailedAndError; otherwise only ckRequestFailed.
  explicit Outcomes(bool withClient = true) {
    // Reads responseString from the client passed to the callback, at the moment of success, so
    // each entry is the body of that one answer.
    delegate->ckRequestSucceeded = [this](ChimpKit& kit) {
      ++succeeded;
      bodies.push_back(kit.responseString());
    };
    // Only one failure form is set, so a test can tell which of the two the client calls. The test
    // with `false` checks the short form.
    if (withClient)
      delegate->ckRequestFailedAndError = [this](ChimpKit&, const NSError& e) { failures.push_back(e); };
    else
      delegate->ckRequestFailed = [this](const NSError& e) { failures.push_back(e); };
  }
  // Any success or failure counts, so `pumpMainUntil` can stop on the first report of either kind.
  bool heard() const { return succeeded + static_cast<int>(failures.size()) > 0; }
};

class ChimpKitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Delegate callbacks are delivered through the main run loop, and `pumpMainUntil` runs it on
    // this thread, so callbacks run here between pumps.
    NSRunLoop::setMainThreadToCurrent();
    // Sends every request to the recording server's port. The key's "us7" label makes the client
    // ask for "us7.localhost", which curl also resolves to loopback.
    setHost("http://localhost:" + std::to_string(server_.port()));
  }
  // The timeout is class-wide state that lives beyond one fixture, so a test that lowers it cannot
  // leak into the next test.
  void TearDown() override { ChimpKit::setTimeout(10); }

  static void setHost(const std::string& host) {
    NSUserDefaults::standardUserDefaults().setObject(PlistValue(host), kMRVMailChimpAPIHostKey);
  }
  // Serves `body` with `status` for every API call.
  void serve(int status, const std::string& body) {
    // The route is a regular expression: the escaped dot matches only a literal "1.3". `status`
    // and `body` are captured by value, so the handler does not depend on the caller's strings.
    server_.on("POST", "/1\\.3/", [status, body](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(body, "application/json");
    });
  }

  // Without proxy variables, curl connects straight to the loopback server.
  ScopedEnvironment environment_{ScopedEnvironment::withoutProxies()};
  ScopedTempHome home_;
  RecordingServer server_;
};

TEST_F(ChimpKitTest, TheKeyPicksTheDataCentreHostOnlyWhenItIsOneDNSLabel) {
  setHost("api.example.test");
  const std::string general = "https://api.example.test/1.3/?method=";
  const std::string us7 = "https://us7.api.example.test/1.3/?method=";
  struct Case {
    std::string key;
    std::optional<std::string> apiUrl;
  };
  // Only the field after the first dash is used, and only up to any next dash: "abc-us7-extra"
  // gives "us7", and "abc-Data-Centre-9" gives "Data" with its case kept. A label of 63 letters
  // passes and one of 64 fails, which is the DNS limit for one label. An empty label, dots, '/',
  // ':', a space or '@' leave no URL at all. A key with no dash uses the general host.
  const std::vector<Case> cases = {
      {"5ad0c3e91b7f42e6a8d3c0f7b2e14a96", general},
      {kKey, us7},
      {"abc-us7-extra", us7},
      {"abc-Data-Centre-9", "https://Data.api.example.test/1.3/?method="},
      {"abc-" + std::string(63, 'a'), "https://" + std::string(63, 'a') + ".api.example.test/1.3/?method="},
      // Anything else would let the key choose another host, a path or a port.
      {"abc-", std::nullopt},
      {"abc-us7.evil.example", std::nullopt},
      {"abc-evil.example/x?", std::nullopt},
      {"abc-evil.example:80#", std::nullopt},
      {"abc-us 7", std::nullopt},
      {"abc-us7@evil", std::nullopt},
      {"abc-" + std::string(64, 'a'), std::nullopt},
  };
  for (const Case& c : cases) {
    ChimpKit kit({}, c.key);
    EXPECT_EQ(kit.apiUrl(), c.apiUrl) << c.key;
    // The key is kept exactly as given even when no URL could be derived from it.
    EXPECT_EQ(kit.apiKey(), c.key);
  }

  // Setting no key keeps the address; a new key derives it from the host setting read now.
  ChimpKit kit({}, kKey);
  // Clearing the key leaves the URL derived from the old key in place.
  kit.setApiKey(std::nullopt);
  EXPECT_EQ(kit.apiUrl(), us7);
  EXPECT_FALSE(kit.apiKey());
  setHost("http://localhost:8080");
  kit.setApiKey("abc-eu1");
  EXPECT_EQ(kit.apiUrl(), "http://eu1.localhost:8080/1.3/?method=");
}

TEST_F(ChimpKitTest, TheBodyIsThePercentEncodedJSONWithTheKey) {
  ChimpKit kit({}, kKey);
  const NSData body = kit.encodeRequestParams({{"email_address", "a b~x_y.z-1@example.com"}});
  // The JSON object gets "apikey" added, and its keys come out sorted, so "apikey" comes before
  // "email_address". The whole text is then percent-encoded: '~', '_', '.' and '-' stay as they
  // are, a space becomes %20 and '@' becomes %40.
  EXPECT_EQ(NSStringFromData(body),
            "%7B%22apikey%22%3A%22" + kKey + "%22%2C%22email_address%22%3A%22a%20b~x_y.z-1%40example.com%22%7D");

  // A parameter named "apikey" wins; non-ASCII text goes as UTF-8 bytes.
  const NSData own = kit.encodeRequestParams({{"apikey", "mine"}, {"n", "\xC3\xA9"}});
  EXPECT_EQ(NSStringFromData(own), "%7B%22apikey%22%3A%22mine%22%2C%22n%22%3A%22%C3%A9%22%7D");
  // Every reserved character is encoded, including '%' itself, so the server cannot read any of
  // them as a delimiter.
  EXPECT_EQ(ChimpKit::encodeString("!*'();:@&=+$,/?%#[]"), "%21%2A%27%28%29%3B%3A%40%26%3D%2B%24%2C%2F%3F%25%23%5B%5D");
}

TEST_F(ChimpKitTest, ASubscriptionIsPostedToTheDataCentreHostAndSucceeds) {
  serve(200, "true");
  Outcomes outcomes;
  ChimpKit kit(outcomes.delegate, kKey);
  const nlohmann::json params = {{"id", "4c1e9a7f62"},
                                 {"email_address", "reader@example.com"},
                                 {"merge_vars", {{"FNAME", "First"}, {"LNAME", "Last"}}}};
  kit.callApiMethod("listSubscribe", params);
  // The call returns before any answer arrives, so the client already counts as running before the
  // run loop is pumped.
  EXPECT_TRUE(kit.isRunning());
  ASSERT_TRUE(pumpMainUntil([&] { return outcomes.heard(); }));

  EXPECT_EQ(outcomes.succeeded, 1);
  EXPECT_TRUE(outcomes.failures.empty());
  EXPECT_EQ(outcomes.bodies, std::vector<std::string>{"true"});
  EXPECT_EQ(kit.responseStatusCode(), 200);
  EXPECT_FALSE(kit.isRunning());
  // Once the success callback has run, the client holds no response bytes.
  EXPECT_TRUE(kit.responseData().empty());

  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/1.3/");
  EXPECT_EQ(requests[0].query, "method=listSubscribe");
  // The Host header carries the name derived from the key plus the server's port, which shows the
  // data-centre host was used.
  EXPECT_EQ(requests[0].header("Host"), "us7.localhost:" + std::to_string(server_.port()));
  // The raw body must start with the encoded `{"`, that is, the whole JSON is encoded and not sent
  // as form fields.
  EXPECT_EQ(requests[0].body.rfind("%7B%22", 0), 0u);
  // Decoding the body and comparing it as JSON makes the check independent of key order.
  nlohmann::json sent = nlohmann::json::parse(httplib::detail::decode_url(requests[0].body, false));
  nlohmann::json expected = params;
  expected["apikey"] = kKey;
  EXPECT_EQ(sent, expected);
}

// Neither the HTTP status nor an "error" member in the JSON makes a failure. The caller must read
// the status and body itself.
TEST_F(ChimpKitTest, EveryFinishedAnswerIsASuccessThatCarriesTheServicesWords) {
  struct Case {
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {500, "Internal Server Error"},
      {200, "<html>not json</html>"},
      {200, R"({"error":"Invalid Mailchimp List ID: 4c1e9a7f62","code":200})"},
      {404, ""},
  };
  for (const Case& c : cases) {
    serve(c.status, c.body);
    Outcomes outcomes;
    ChimpKit kit(outcomes.delegate, kKey);
    kit.callApiMethod("listSubscribe", {{"id", "4c1e9a7f62"}});
    ASSERT_TRUE(pumpMainUntil([&] { return outcomes.heard(); })) << c.body;
    EXPECT_EQ(outcomes.succeeded, 1) << c.body;
    EXPECT_TRUE(outcomes.failures.empty()) << c.body;
    EXPECT_EQ(kit.responseStatusCode(), c.status);
    EXPECT_EQ(kit.responseString(), c.body);
  }
}

TEST_F(ChimpKitTest, AServiceThatNeverAnswersEndsInAFailureAtTheTimeOut) {
  // The server holds the request open, so only the client's 1-second timeout can end it. The pump
  // allows up to 15 seconds.
  server_.setHandler(server_.holdUntilReleased());
  ChimpKit::setTimeout(1);
  Outcomes outcomes;
  ChimpKit kit(outcomes.delegate, kKey);
  kit.callApiMethod("listSubscribe", {{"id", "4c1e9a7f62"}});
  ASSERT_TRUE(pumpMainUntil([&] { return outcomes.heard(); }, 15));
  EXPECT_EQ(outcomes.succeeded, 0);
  ASSERT_EQ(outcomes.failures.size(), 1u);
  ASSERT_TRUE(kit.error());
  // The failure passed to the delegate and the one kept on the client carry the same code.
  EXPECT_EQ(kit.error()->code, outcomes.failures[0].code);
  EXPECT_EQ(server_.requestCount(), 1u);
  EXPECT_FALSE(kit.isRunning());
  // Releasing the held handler lets the server's thread finish before the fixture destroys the
  // server.
  server_.release();
}

TEST_F(ChimpKitTest, ADelegateWithoutTheClientFormHearsTheErrorThroughTheShortOne) {
  // A port nobody listens on: the connection is refused.
  setHost("http://localhost:9");
  Outcomes outcomes(false);
  ChimpKit kit(outcomes.delegate, kKey);
  kit.callApiMethod("listSubscribe");
  ASSERT_TRUE(pumpMainUntil([&] { return outcomes.heard(); }));
  EXPECT_EQ(outcomes.succeeded, 0);
  EXPECT_EQ(outcomes.failures.size(), 1u);
}

TEST_F(ChimpKitTest, AKeyWithAHostileDataCentreSendsNothingAndFailsWithoutLoggingTheKey) {
  LogCapture log;
  serve(200, "true");
  // The label "evil.example/" is not one DNS label, so the client derives no URL. The test expects
  // a failure in `kChimpKitErrorDomain` and no request at all.
  const std::string hostile = "5ad0c3e91b7f42e6a8d3c0f7b2e14a96-evil.example/";
  Outcomes outcomes;
  ChimpKit kit(outcomes.delegate, hostile);
  kit.callApiMethod("listSubscribe", {{"id", "4c1e9a7f62"}});
  ASSERT_TRUE(pumpMainUntil([&] { return outcomes.heard(); }));
  EXPECT_EQ(outcomes.succeeded, 0);
  ASSERT_EQ(outcomes.failures.size(), 1u);
  EXPECT_EQ(outcomes.failures[0].domain, kChimpKitErrorDomain);
  // The start of the key must appear neither in the error text nor in any captured log line.
  EXPECT_EQ(outcomes.failures[0].localizedDescription.find("5ad0c3e9"), std::string::npos);
  EXPECT_EQ(server_.requestCount(), 0u);
  for (const std::string& line : log.lines()) EXPECT_EQ(line.find("5ad0c3e9"), std::string::npos) << line;
}

TEST_F(ChimpKitTest, ASecondCallAbandonsTheFirstWhichNeverReports) {
  auto hold = server_.holdUntilReleased();
  server_.setHandler([hold](const httplib::Request& req, httplib::Response& res) {
    // Only the request named "first" is held. Every other method is answered at once with its own
    // name as a JSON string.
    if (req.get_param_value("method") == "first") return hold(req, res);
    res.set_content("\"" + req.get_param_value("method") + "\"", "application/json");
  });
  Outcomes outcomes;
  ChimpKit kit(outcomes.delegate, kKey);
  kit.callApiMethod("first");
  // Waiting until the server has received "first" makes sure "second" replaces a request that is
  // really in flight.
  ASSERT_TRUE(server_.waitForRequests(1, 10));
  kit.callApiMethod("second");
  ASSERT_TRUE(pumpMainUntil([&] { return outcomes.heard(); }));
  // The first request is answered now; whatever of it still arrives reaches nobody.
  server_.release();
  // After the release, the held answer to "first" can still arrive. The bodies list shows it
  // reached no callback and only "second" and "third" reported.
  kit.callApiMethod("third");
  ASSERT_TRUE(pumpMainUntil([&] { return outcomes.succeeded == 2; }));
  EXPECT_EQ(outcomes.bodies, (std::vector<std::string>{"\"second\"", "\"third\""}));
  EXPECT_TRUE(outcomes.failures.empty());
}

TEST_F(ChimpKitTest, TheDelegateMayStartAnotherRequestOrDropTheClientFromItsCall) {
  serve(200, "true");
  auto delegate = std::make_shared<ChimpKitDelegate>();
  auto kit = std::make_unique<ChimpKit>(delegate, kKey);
  int calls = 0;
  // The first success starts a new request on the same client from inside the callback. The second
  // success destroys the client from inside its own callback.
  delegate->ckRequestSucceeded = [&](ChimpKit& client) {
    if (++calls == 1)
      client.callApiMethod("again");
    else
      kit.reset();
  };
  kit->callApiMethod("once");
  // The loop stops once the second callback has reset `kit`. The two counts show that the nested
  // request was sent and reported.
  ASSERT_TRUE(pumpMainUntil([&] { return !kit; }));
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(server_.requestCount(), 2u);
}

}  // namespace
