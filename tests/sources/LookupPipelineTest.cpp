// The lookup pipeline's own promises, shown through real sources against a recording server:
// forgetting cancels lookups in flight, a loader may go away while its lookups run, and the
// debug log tells what happened without naming keys.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "SourceTestSupport.h"
#include "foundation/NSLog.h"
#include "core/MRVLookupWork.h"
#include "sources/MRVAvatarsIoLoader.h"

using namespace sourcetest;

namespace {

// Holds every request until opened, then answers it with a picture: a slow service that does
// find something.
struct Gate {
  std::mutex lock;
  std::condition_variable changed;
  bool open = false;
  void release() {
    {
      std::lock_guard<std::mutex> g(lock);
      open = true;
    }
    changed.notify_all();
  }
  static RecordingServer::Handler holding(const std::shared_ptr<Gate>& gate) {
    return [gate](const httplib::Request&, httplib::Response& res) {
      std::unique_lock<std::mutex> g(gate->lock);
      gate->changed.wait(g, [&] { return gate->open; });
      answerWith(res, pngOf(20, 20, 9, 9, 9));
    };
  }
};

class LookupPipelineTest : public SourceFixture {
 protected:
  void SetUp() override {
    SourceFixture::SetUp();
    defaults().setObject(PlistValue(server_.baseURL()), kMRVGravatarURLKey);
    defaults().setObject(PlistValue(server_.baseURL()), kMRVAvatarsIoURLKey);
  }
  void TearDown() override {
    setLogSink(nullptr);
    defaults().removeObjectForKey(kMRVDebugLogKey);
    SourceFixture::TearDown();
  }
};

TEST_F(LookupPipelineTest, ForgettingDropsTheLookupsInFlightAndTheNextStartIsFresh) {
  for (bool clearCache : {false, true}) {
    SCOPED_TRACE(clearCache ? "clearCache" : "clearCheckedAvatars");
    server_.clearRequests();
    const std::size_t reportsBefore = recorder_.reports().size();
    auto gate = std::make_shared<Gate>();
    server_.setHandler(Gate::holding(gate));
    auto loader = MRVMakeLoader(MRVSourceRowNamed("Gravatar"));
    const std::string address = "inflight@example.com";
    ASSERT_TRUE(loader->loadImageForEmail(address, 100));
    ASSERT_TRUE(server_.waitForRequests(1, 10));
    if (clearCache) {
      loader->clearCache();
    } else {
      loader->clearCheckedAvatars();
    }
    gate->release();
    ASSERT_TRUE(settle(*loader));
    EXPECT_EQ(recorder_.reports().size(), reportsBefore);
    EXPECT_FALSE(MRVAvatarLoader::allAvatars().contains(address));
    EXPECT_FALSE(loader->cache()->hasCacheForKey(address));

    // Started again (the tried mark is gone with clearCheckedAvatars; after clearCache the
    // address is still tried, so forget that too), the new lookup delivers.
    loader->clearCheckedAvatars();
    ASSERT_TRUE(loader->loadImageForEmail(address, 100));
    ASSERT_TRUE(pumpMainUntil([&] { return recorder_.reports().size() == reportsBefore + 1; }));
    EXPECT_TRUE(loader->cache()->hasCacheForKey(address));
    MRVAvatarLoader::allAvatars().removeAllAvatars();
    loader->clearCache();
  }
}

TEST_F(LookupPipelineTest, ALoaderMayGoAwayWhileItsLookupsRun) {
  auto gate = std::make_shared<Gate>();
  server_.setHandler(Gate::holding(gate));
  auto loader = std::make_shared<MRVAvatarsIoLoader>();
  defaults().setObject(PlistValue("client-a"), kMRVAvatarsIoClientIdAKey);
  defaults().setObject(PlistValue("client-b"), kMRVAvatarsIoClientIdBKey);
  ASSERT_TRUE(loader->loadImageForEmail("leaving@example.com", 100));
  ASSERT_TRUE(server_.waitForRequests(2, 10));  // both lookups are running
  // The destructor waits for the running lookups, so it runs on a thread of its own while the
  // server is let go.
  std::thread destroyer([&] { loader.reset(); });
  gate->release();
  destroyer.join();
  ASSERT_TRUE(pumpMainUntil([] { return !NSRunLoop::hasPendingBlocks(); }));
  EXPECT_TRUE(recorder_.reportsFor("leaving@example.com").empty());
}

TEST_F(LookupPipelineTest, TheDebugLogTellsWhatWasAskedAndHowEachLookupEndedWithoutKeys) {
  std::mutex linesLock;
  std::vector<std::string> lines;
  setLogSink([&](const std::string& line) {
    std::lock_guard<std::mutex> g(linesLock);
    lines.push_back(line);
  });
  const std::string clientA = "clientidsecretA", clientB = "clientidsecretB";
  defaults().setObject(PlistValue(clientA), kMRVAvatarsIoClientIdAKey);
  defaults().setObject(PlistValue(clientB), kMRVAvatarsIoClientIdBKey);
  // Client A's namespace has the picture; client B's answers too short a body.
  server_.setHandler([&](const httplib::Request& req, httplib::Response& res) {
    if (req.path.find(clientA) != std::string::npos) {
      answerWith(res, pngOf(30, 30, 200, 0, 0));
    } else {
      res.set_content("nothing", "text/plain");
    }
  });
  auto loader = std::make_shared<MRVAvatarsIoLoader>();

  const std::string quiet = "quiet@example.com", logged = "logged@example.com";
  ASSERT_TRUE(loader->loadImageForEmail(quiet, 100));
  ASSERT_TRUE(settle(*loader));
  {
    std::lock_guard<std::mutex> g(linesLock);
    EXPECT_TRUE(lines.empty()) << "the log is off by default";
  }

  defaults().setBool(true, kMRVDebugLogKey);
  ASSERT_TRUE(loader->loadImageForEmail(logged, 100));
  ASSERT_TRUE(settle(*loader));
  std::lock_guard<std::mutex> g(linesLock);
  std::string all;
  for (const auto& line : lines) all += line + "\n";
  EXPECT_NE(all.find("AvatarsIo " + logged + ": asked " + server_.baseURL() + ": "), std::string::npos) << all;
  EXPECT_NE(all.find("too short for a picture"), std::string::npos) << all;
  EXPECT_NE(all.find("ended: found a picture"), std::string::npos) << all;
  EXPECT_NE(all.find("ended: nothing found"), std::string::npos) << all;
  EXPECT_EQ(all.find("clientidsecret"), std::string::npos) << all;
  EXPECT_EQ(all.find(quiet), std::string::npos) << all;
  loader->clearCache();
}

}  // namespace

namespace {

// A host waiting for an address hears that the sources are done only after the last one ended,
// and after the winning picture was announced; an address nobody has goes the same way.
TEST_F(LookupPipelineTest, TheEndOfAnAddressesLookupsIsAnnouncedAfterItsLastSourceAndPicture) {
  struct Case {
    const char* address;
    bool gravatarHasIt;
  };
  for (const Case& c : {Case{"ends-with-picture@example.com", true}, Case{"ends-empty@example.com", false}}) {
    SCOPED_TRACE(c.address);
    auto gate = std::make_shared<Gate>();
    const bool found = c.gravatarHasIt;
    server_.on("GET", "/avatar/.*", [found](const httplib::Request&, httplib::Response& res) {
      if (found) return answerWith(res, pngOf(20, 20, 200, 10, 10));
      res.status = 404;
    });
    server_.setHandler([gate](const httplib::Request& req, httplib::Response& res) {
      std::unique_lock<std::mutex> g(gate->lock);
      gate->changed.wait(g, [&] { return gate->open; });
      res.status = 404;
    });
    std::vector<std::string> heard;  // in the order posted
    auto& center = NSNotificationCenter::defaultCenter();
    const auto onPicture = center.addObserverForName(kMRVPhotoAvailableNotification, [&](const NSNotification& n) {
      if (n.userInfo.at(kMRVPhotoAvailableEmailKey) == c.address) heard.push_back("picture");
    });
    const auto onEnd = center.addObserverForName(MRVHost::kLookupsFinishedNotification, [&](const NSNotification& n) {
      if (n.userInfo.at(kMRVPhotoAvailableEmailKey) == c.address) heard.push_back("finished");
    });
    auto gravatar = MRVMakeLoader(MRVSourceRowNamed("Gravatar"));
    auto held = std::make_shared<MRVAvatarsIoLoader>();
    defaults().setObject(PlistValue("client-a"), kMRVAvatarsIoClientIdAKey);
    defaults().setObject(PlistValue("client-b"), kMRVAvatarsIoClientIdBKey);
    ASSERT_TRUE(gravatar->loadImageForEmail(std::string(c.address), 100));
    ASSERT_TRUE(held->loadImageForEmail(std::string(c.address), 100));
    EXPECT_TRUE(MRVIsLookingUp(c.address));

    // Gravatar has answered; the held service has not.
    ASSERT_TRUE(settle(*gravatar));
    ASSERT_TRUE(pumpMainUntil([&] {
      for (const auto& r : server_.requests())
        if (r.path.rfind("/avatar/", 0) != 0) return true;
      return false;
    }));
    pumpMainUntil([&] { return !heard.empty() || !c.gravatarHasIt; }, 5);
    EXPECT_TRUE(MRVIsLookingUp(c.address));
    EXPECT_EQ(std::count(heard.begin(), heard.end(), "finished"), 0);

    gate->release();
    ASSERT_TRUE(pumpMainUntil([&] { return !heard.empty() && heard.back() == "finished"; }));
    EXPECT_FALSE(MRVIsLookingUp(c.address));
    const std::vector<std::string> expected =
        c.gravatarHasIt ? std::vector<std::string>{"picture", "finished"} : std::vector<std::string>{"finished"};
    EXPECT_EQ(heard, expected);
    center.removeObserver(onPicture);
    center.removeObserver(onEnd);
  }
}

}  // namespace
