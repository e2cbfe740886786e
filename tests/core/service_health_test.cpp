// A source's view of the services it asks: failures that mean "could not be reached" (against
// real local peers: a port that refuses, a server that never answers, a name that does not
// resolve) are told apart from answers, pause the service after a few in a row, back off
// doubling while it stays away, and end with its first answer. Time is a manual clock.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "RecordingServer.h"
#include "TestEnvironment.h"
#include "core/MRVServiceHealth.h"
#include "foundation/NSNotificationCenter.h"
#include "foundation/NSUserDefaults.h"
#include "foundation/PropertyList.h"
#include "host/MRVHostInterface.h"

namespace {

// One load as a lookup makes it: inside a watch of `health`.
struct Load {
  bool answered = false;
  bool unreachable = false;
  NSError error;
};
Load load(MRVServiceHealth& health, const std::string& url) {
  MRVServiceHealth::Watch watch(health);
  Load result;
  result.answered = NSURLConnection::sendSynchronousRequest(NSURLRequest(url), nullptr, &result.error).has_value();
  result.unreachable = watch.sawUnreachable();
  return result;
}

class ServiceHealth : public ::testing::Test {
 protected:
  void SetUp() override {
    NSUserDefaults::standardUserDefaults().setObject(PlistValue(0.2), kNSURLLongestTimeoutKey);
    auto& center = NSNotificationCenter::defaultCenter();
    for (const char* name : {MRVHost::kServiceUnreachableNotification, MRVHost::kServiceReachableNotification}) {
      tokens_.push_back(center.addObserverForName(name, [this, name](const NSNotification& note) {
        heard_.push_back(std::string(name == MRVHost::kServiceReachableNotification ? "reachable " : "unreachable ") +
                         note.userInfo.at(MRVHost::kServiceNameKey) + ": " +
                         (note.userInfo.count(MRVHost::kServiceReasonKey) ? note.userInfo.at(MRVHost::kServiceReasonKey)
                                                                          : std::string()));
      }));
    }
  }
  void TearDown() override {
    for (auto token : tokens_) NSNotificationCenter::defaultCenter().removeObserver(token);
    NSUserDefaults::standardUserDefaults().removeObjectForKey(kNSURLLongestTimeoutKey);
  }

  ScopedTempHome home_;
  ScopedManualClock clock_;
  std::vector<NSNotificationCenter::Token> tokens_;
  std::vector<std::string> heard_;
};

TEST_F(ServiceHealth, EachWayOfNotReachingAServiceIsToldApartAndPausesItAfterThreeInARow) {
  RecordingServer silent;
  silent.setHandler(silent.holdUntilReleased());
  struct Case {
    std::string url;
    NSURLFailureKind kind;
    std::string said;
  } cases[] = {
      {"http://127.0.0.1:" + std::to_string(refusingPort()) + "/avatar/x", NSURLFailureKind::CannotConnect,
       "unreachable Refusing: could not connect"},
      {"http://pictures.example.invalid/avatar/x", NSURLFailureKind::CannotFindHost,
       "unreachable Unresolved: could not resolve host"},
      {silent.baseURL() + "/avatar/x", NSURLFailureKind::TimedOut, "unreachable Silent: timed out"},
  };
  const char* names[] = {"Refusing", "Unresolved", "Silent"};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    heard_.clear();
    MRVServiceHealth health(names[i]);
    for (int attempt = 0; attempt < MRVServiceHealth::kFailuresInARow; ++attempt) {
      EXPECT_FALSE(health.isPaused(c.url)) << c.url << " attempt " << attempt;
      Load l = load(health, c.url);
      EXPECT_FALSE(l.answered);
      EXPECT_TRUE(l.unreachable);
      EXPECT_EQ(l.error.kind, c.kind) << c.url << ": " << l.error.localizedDescription;
    }
    EXPECT_TRUE(health.isPaused(c.url)) << c.url;
    // Paused: the next load fails at once, and the server never hears of it.
    const std::size_t heardBySilent = silent.requestCount();
    Load paused = load(health, c.url);
    EXPECT_TRUE(paused.unreachable);
    EXPECT_NE(paused.error.localizedDescription.find(std::string(names[i]) + " could not be reached"), std::string::npos)
        << paused.error.localizedDescription;
    EXPECT_EQ(silent.requestCount(), heardBySilent);
    ASSERT_TRUE(pumpMainUntil([&] { return !heard_.empty(); }, 5)) << c.url;
    EXPECT_EQ(heard_, std::vector<std::string>{c.said});
  }
}

TEST_F(ServiceHealth, APausedServiceIsAskedAgainLaterWithTheWaitDoublingUntilItAnswers) {
  RecordingServer server;
  server.setHandler(server.holdUntilReleased());
  const std::string url = server.baseURL() + "/avatar/x";
  MRVServiceHealth health("Gravatar");
  std::vector<std::string> askedAgain;
  health.onServiceReturned([&](const std::vector<std::string>& skipped) { askedAgain = skipped; });
  for (int i = 0; i < MRVServiceHealth::kFailuresInARow; ++i) load(health, url);
  ASSERT_TRUE(health.isPaused(url));
  health.rememberSkipped("later@example.com");  // a lookup that found the service paused

  clock_.advance(MRVServiceHealth::kFirstPause + 1);
  EXPECT_FALSE(health.isPaused(url));
  const std::size_t before = server.requestCount();
  EXPECT_TRUE(load(health, url).unreachable);  // asked again, and still no answer
  EXPECT_EQ(server.requestCount(), before + 1);
  EXPECT_TRUE(health.isPaused(url)) << "one failure after a pause is enough";
  clock_.advance(MRVServiceHealth::kFirstPause + 1);
  EXPECT_TRUE(health.isPaused(url)) << "the second pause is twice as long";
  clock_.advance(MRVServiceHealth::kFirstPause);

  server.release();  // from now on it answers (503: an answer, not a picture)
  Load answered = load(health, url);
  EXPECT_TRUE(answered.answered);
  EXPECT_FALSE(answered.unreachable);
  EXPECT_FALSE(health.isPaused(url));
  EXPECT_EQ(askedAgain, std::vector<std::string>{"later@example.com"}) << "asked again now that it answers";
  ASSERT_TRUE(pumpMainUntil([&] { return heard_.size() >= 2; }, 5));
  EXPECT_EQ(heard_, (std::vector<std::string>{"unreachable Gravatar: timed out", "reachable Gravatar: "}));
}

// Five lookups wait out one time-out together: when the first gives up, the others still
// waiting count as failures already, so the lookups queued behind them are not sent to wait
// out another time-out each.
TEST_F(ServiceHealth, LoadsStillWaitingWhenOneTimesOutCountAsFailuresAlready) {
  NSUserDefaults::standardUserDefaults().setObject(PlistValue(5.0), kNSURLLongestTimeoutKey);
  RecordingServer silent;
  silent.setHandler(silent.holdUntilReleased());
  const std::string url = silent.baseURL() + "/services/rest";
  MRVServiceHealth health("Flickr");
  auto loadWithin = [&](double seconds) {
    MRVServiceHealth::Watch watch(health);
    NSURLRequest request(url);
    request.timeoutInterval = seconds;
    NSURLConnection::sendSynchronousRequest(request);
    return watch.sawUnreachable();
  };
  std::thread second([&] { loadWithin(1.0); }), third([&] { loadWithin(1.0); });
  ASSERT_TRUE(silent.waitForRequests(2, 5));
  EXPECT_TRUE(loadWithin(0.1));  // gives up while the other two still wait
  EXPECT_TRUE(health.isPaused(url));
  EXPECT_TRUE(loadWithin(0.1));  // queued behind them: fails at once
  EXPECT_EQ(silent.requestCount(), 3u);
  second.join();
  third.join();
}

// A lookup that asks a service twice (a profile, then its photo) waits out one failure, not two.
TEST_F(ServiceHealth, ALookupWaitsOutOneFailurePerService) {
  RecordingServer silent;
  silent.setHandler(silent.holdUntilReleased());
  MRVServiceHealth health("AvatarsIo");
  MRVServiceHealth::Watch watch(health);
  NSError first, second;
  EXPECT_FALSE(NSURLConnection::sendSynchronousRequest(NSURLRequest(silent.baseURL() + "/medium"), nullptr, &first));
  EXPECT_FALSE(NSURLConnection::sendSynchronousRequest(NSURLRequest(silent.baseURL() + "/large"), nullptr, &second));
  EXPECT_EQ(second.kind, NSURLFailureKind::TimedOut);
  EXPECT_EQ(silent.requestCount(), 1u);
  EXPECT_TRUE(watch.sawUnreachable());
  EXPECT_FALSE(watch.onlySkippedWhilePaused()) << "it waited: the address is not asked again this run";
  EXPECT_FALSE(health.isPaused(silent.baseURL())) << "one failure does not pause the service";
}

// "Nothing here" answers never pause a service, however many come in a row, and fewer failures
// than the limit do not either.
TEST_F(ServiceHealth, AnswersWithoutAPictureNeverPauseTheService) {
  RecordingServer server;
  server.setHandler([](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  MRVServiceHealth health("Gravatar");
  for (int i = 0; i < 10; ++i) {
    Load l = load(health, server.baseURL() + "/avatar/" + std::to_string(i));
    EXPECT_FALSE(l.unreachable);
  }
  EXPECT_FALSE(health.isPaused(server.baseURL()));
  const std::string refused = "http://127.0.0.1:" + std::to_string(refusingPort());
  load(health, refused);
  load(health, refused);
  EXPECT_FALSE(health.isPaused(refused));
  EXPECT_EQ(server.requestCount(), 10u);
}

}  // namespace
