#include "foundation/NSNotificationCenter.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

struct NSNotificationCenter::Impl {
  // Removal waits for calls in progress on other threads, so a removed observer never runs
  // afterwards.
  struct Entry {
    Token token = 0;
    std::string name;
    Observer call;
    std::mutex mutex;
    std::condition_variable idle;
    bool removed = false;
    std::vector<std::thread::id> callers;  // threads inside `call` now
  };
  std::mutex mutex;
  std::vector<std::shared_ptr<Entry>> entries;  // in the order they were added
  Token nextToken = 1;
};

NSNotificationCenter::NSNotificationCenter() : impl_(std::make_shared<Impl>()) {}

NSNotificationCenter& NSNotificationCenter::defaultCenter() {
  static NSNotificationCenter* center = new NSNotificationCenter;  // lives for the process
  return *center;
}

NSNotificationCenter::Token NSNotificationCenter::addObserverForName(const std::string& name,
                                                                     Observer observer) {
  auto entry = std::make_shared<Impl::Entry>();
  entry->name = name;
  entry->call = std::move(observer);
  std::lock_guard<std::mutex> lock(impl_->mutex);
  entry->token = impl_->nextToken++;
  Token token = entry->token;
  impl_->entries.push_back(std::move(entry));
  return token;
}

void NSNotificationCenter::removeObserver(Token token) {
  std::shared_ptr<Impl::Entry> entry;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    auto it = std::find_if(impl_->entries.begin(), impl_->entries.end(),
                           [&](const auto& e) { return e->token == token; });
    if (it == impl_->entries.end()) return;
    entry = std::move(*it);
    impl_->entries.erase(it);
  }
  // Calls already running on other threads finish first; one on this thread (an observer
  // removing itself) cannot be waited for and is never repeated.
  const std::thread::id self = std::this_thread::get_id();
  std::unique_lock<std::mutex> lock(entry->mutex);
  entry->removed = true;
  entry->idle.wait(lock, [&] {
    return std::all_of(entry->callers.begin(), entry->callers.end(),
                       [&](std::thread::id t) { return t == self; });
  });
}

void NSNotificationCenter::postNotificationName(const std::string& name, std::any object,
                                                std::map<std::string, std::string> userInfo) {
  NSNotification note{name, std::move(object), std::move(userInfo)};
  // Observers are called without the list lock, from a copy of the list: they may add or
  // remove observers, or post, while being called.
  std::vector<std::shared_ptr<Impl::Entry>> matching;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    for (const auto& e : impl_->entries) {
      if (e->name.empty() || e->name == name) matching.push_back(e);
    }
  }
  const std::thread::id self = std::this_thread::get_id();
  for (const auto& e : matching) {
    {
      std::lock_guard<std::mutex> lock(e->mutex);
      if (e->removed || !e->call) continue;
      e->callers.push_back(self);
    }
    // Leaves the callers list even if the observer throws, so removal cannot wait forever.
    struct Leave {
      Impl::Entry& entry;
      std::thread::id self;
      ~Leave() {
        {
          std::lock_guard<std::mutex> lock(entry.mutex);
          entry.callers.erase(std::find(entry.callers.begin(), entry.callers.end(), self));
        }
        entry.idle.notify_all();
      }
    } leave{*e, self};
    e->call(note);
  }
}
