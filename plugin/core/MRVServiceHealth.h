#pragma once
// Telling "the service has no picture" from "the service could not be reached", per source.
// Each lookup runs inside a Watch that sees every synchronous load it makes. After
// kFailuresInARow loads in a row that could not reach one service (scheme, host and port: the
// name did not resolve, the connection was refused, no answer in time, TLS failed; loads still
// running to it when one fails count among them), the source stops asking that service for a
// while: its loads fail at once instead of each waiting out a time-out. The pause is kFirstPause, doubled each time the first load after a pause fails
// again, up to kLongestPause; any answer ends it. Starting and ending a pause is announced to
// the host (MRVHost::kServiceUnreachableNotification, kServiceReachableNotification), so it
// can say which service could not be reached and why.
//
// Threads: any thread; one leaf lock guards the table of services. Announcements are posted
// on the main queue.
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "foundation/NSURLConnection.h"

class MRVServiceHealth {
 public:
  static constexpr int kFailuresInARow = 3;
  static constexpr double kFirstPause = 60;     // seconds
  static constexpr double kLongestPause = 3600;

  explicit MRVServiceHealth(std::string sourceName);
  MRVServiceHealth(const MRVServiceHealth&) = delete;
  MRVServiceHealth& operator=(const MRVServiceHealth&) = delete;

  // Watches the loads made on the calling thread while it lives (one lookup). A lookup waits out
  // at most one failure per service: once one of its loads could not reach a service (a
  // time-out counts when the load waited the platform's full time-out, not a shorter one it
  // asked for), its later loads there fail at once.
  class Watch final : public NSURLLoadWatcher {
   public:
    explicit Watch(MRVServiceHealth& health) : health_(health), scope_(this) {}
    // A load of this lookup did not reach its service: "nothing found" says nothing about the
    // address.
    bool sawUnreachable() const { return skippedWhilePaused_ || failed_; }
    // Every such load was skipped because the service is paused, none went out: the address
    // was not asked at all, and a later lookup may ask it once the pause is over.
    bool onlySkippedWhilePaused() const { return skippedWhilePaused_ && !failed_; }
    std::optional<NSError> willLoad(const NSURLRequest& request) override;
    void didLoad(const NSURLRequest& request, const NSError* failure) override;

   private:
    MRVServiceHealth& health_;
    bool skippedWhilePaused_ = false;
    bool failed_ = false;
    std::optional<NSError> failure_;  // the first load of this lookup that could not reach its service
    std::string failedService_;
    NSURLLoadWatcherScope scope_;
  };

  // Whether loads to the service of `url` are paused now.
  bool isPaused(const std::string& url) const;

  // An address a lookup could not ask because the service was paused: handed to `returned`
  // when a service of the source answers again, so it can be asked then (and not on every
  // drawing before).
  void rememberSkipped(const std::string& email);
  void onServiceReturned(std::function<void(const std::vector<std::string>& skipped)> returned);

 private:
  struct Service {
    int inFlight = 0;        // loads to it running now
    int failuresInRow = 0;
    double pause = 0;        // the length of the current or last pause; 0: none since an answer
    double pausedUntil = 0;  // clock time
    std::string reason;
    bool announced = false;
  };
  std::optional<NSError> refusal(const std::string& url);
  void record(const std::string& url, const NSError* failure);
  void announce(const char* notification, const std::string& host, const std::string& reason) const;

  const std::string sourceName_;
  mutable std::mutex lock_;
  std::map<std::string, Service> services_;  // by MRVURLForLog(url)
  std::set<std::string> skipped_;
  std::function<void(const std::vector<std::string>&)> returned_;
};
