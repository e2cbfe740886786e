#include "core/MRVServiceHealth.h"

#include <algorithm>

#include "core/MRVAvatarSource.h"
#include "foundation/Clock.h"
#include "foundation/NSLog.h"
#include "foundation/NSNotificationCenter.h"
#include "foundation/RunLoop.h"
#include "host/MRVHostInterface.h"

namespace {

// The host of a URL (an http to https redirect stays with the same service).
std::string hostOf(const std::string& url) {
  std::string authority = MRVURLForLog(url);
  authority.erase(0, std::min(authority.size(), authority.find("://") + 3));
  if (authority.rfind('[', 0) == 0) return authority.substr(0, authority.find(']') + 1);
  return authority.substr(0, authority.find(':'));
}

}  // namespace

MRVServiceHealth::MRVServiceHealth(std::string sourceName) : sourceName_(std::move(sourceName)) {}

std::optional<NSError> MRVServiceHealth::Watch::willLoad(const NSURLRequest& request) {
  if (failure_ && MRVURLForLog(request.url) == failedService_) return failure_;
  std::optional<NSError> refused = health_.refusal(request.url);
  if (refused) skippedWhilePaused_ = true;
  return refused;
}

void MRVServiceHealth::Watch::didLoad(const NSURLRequest& request, const NSError* failure) {
  // A redirect to a place that cannot be reached is the service's answer, not its absence.
  if (failure && !failure->failingURL.empty() && hostOf(failure->failingURL) != hostOf(request.url)) {
    health_.record(request.url, nullptr);
    return;
  }
  if (failure && failure->isUnreachable()) {
    failed_ = true;
    // A load that asked for a shorter time-out than the platform's (a page that may be slow
    // while the site's icon is not) says less about the next one.
    const bool fullWait = failure->kind != NSURLFailureKind::TimedOut || request.timeoutInterval >= NSURLRequest().timeoutInterval;
    if (!failure_ && fullWait) {
      failure_ = *failure;
      failedService_ = MRVURLForLog(request.url);
    }
  }
  health_.record(request.url, failure);
}

bool MRVServiceHealth::isPaused(const std::string& url) const {
  std::lock_guard<std::mutex> g(lock_);
  auto it = services_.find(MRVURLForLog(url));
  return it != services_.end() && it->second.pausedUntil > Clock::current().now();
}

std::optional<NSError> MRVServiceHealth::refusal(const std::string& url) {
  std::lock_guard<std::mutex> g(lock_);
  Service& s = services_[MRVURLForLog(url)];
  if (s.pausedUntil <= Clock::current().now()) {
    ++s.inFlight;
    return std::nullopt;
  }
  return NSError{"MRVServiceHealth", -1004, sourceName_ + " could not be reached: " + s.reason, NSURLFailureKind::Other};
}

void MRVServiceHealth::rememberSkipped(const std::string& email) {
  std::lock_guard<std::mutex> g(lock_);
  skipped_.insert(email);
}

void MRVServiceHealth::onServiceReturned(std::function<void(const std::vector<std::string>&)> returned) {
  std::lock_guard<std::mutex> g(lock_);
  returned_ = std::move(returned);
}

void MRVServiceHealth::record(const std::string& url, const NSError* failure) {
  const std::string host = MRVURLForLog(url);
  const bool unreachable = failure && failure->isUnreachable();
  const char* notification = nullptr;
  std::string reason;
  std::vector<std::string> askAgain;
  std::function<void(const std::vector<std::string>&)> returned;
  {
    std::lock_guard<std::mutex> g(lock_);
    Service& s = services_[host];
    if (s.inFlight > 0) --s.inFlight;
    if (!unreachable) {
      // A failure that says nothing about reaching the service (a refused redirect, an
      // over-large answer) leaves the count alone; any answer ends it, and a pause.
      if (failure) return;
      if (s.announced) notification = MRVHost::kServiceReachableNotification;
      if (s.announced && !skipped_.empty()) {
        askAgain.assign(skipped_.begin(), skipped_.end());
        skipped_.clear();
        returned = returned_;
      }
      const int running = s.inFlight;
      s = Service();
      s.inFlight = running;
    } else {
      const double now = Clock::current().now();
      s.reason = NSURLFailureKindDescription(failure->kind);
      ++s.failuresInRow;
      // The loads still running to it started before this one failed and will most likely fail
      // the same way (five lookups waiting out one time-out together): they count already, or
      // the lookups queued behind them would each start another wait. Right after a pause one
      // more failure is enough: the service has not come back.
      if (s.pause > 0 || s.failuresInRow + s.inFlight >= kFailuresInARow) {
        if (s.pausedUntil <= now) {
          s.pause = s.pause > 0 ? std::min(s.pause * 2, kLongestPause) : kFirstPause;
          s.pausedUntil = now + s.pause;
        }
        if (!s.announced) notification = MRVHost::kServiceUnreachableNotification;
        s.announced = true;
        reason = s.reason;
      }
    }
  }
  if (returned) returned(askAgain);
  if (notification) {
    if (reason.empty()) {
      logString("Mirovia: " + sourceName_ + " (" + host + ") answers again");
    } else {
      logString("Mirovia: " + sourceName_ + " (" + host + ") could not be reached (" + reason + "); not asked for a while");
    }
    announce(notification, host, reason);
  }
}

void MRVServiceHealth::announce(const char* notification, const std::string& host, const std::string& reason) const {
  std::map<std::string, std::string> info{{MRVHost::kServiceNameKey, sourceName_}, {MRVHost::kServiceHostKey, host}};
  if (!reason.empty()) info[MRVHost::kServiceReasonKey] = reason;
  dispatch_async_main([name = std::string(notification), info = std::move(info)] {
    NSNotificationCenter::defaultCenter().postNotificationName(name, std::any(), info);
  });
}
