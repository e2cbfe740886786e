#include "foundation/NSNotificationCenter.h"

#include <atomic>
#include <mutex>
#include <vector>

struct NSNotificationCenter::Impl {
  struct Entry {
    Token token;
    std::string name;
    std::shared_ptr<Observer> observer;
    // Cleared on removal, so an observer removed during a post is not called afterwards.
    std::shared_ptr<std::atomic<bool>> active;
  };
  std::mutex mutex;
  std::vector<Entry> entries;
  Token nextToken = 1;
};

NSNotificationCenter::NSNotificationCenter() : impl_(std::make_shared<Impl>()) {}

NSNotificationCenter& NSNotificationCenter::defaultCenter() {
  static NSNotificationCenter* center = new NSNotificationCenter;  // lives for the process
  return *center;
}

NSNotificationCenter::Token NSNotificationCenter::addObserverForName(const std::string& name,
                                                                     Observer observer) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  Token token = impl_->nextToken++;
  impl_->entries.push_back(Impl::Entry{token, name,
                                       std::make_shared<Observer>(std::move(observer)),
                                       std::make_shared<std::atomic<bool>>(true)});
  return token;
}

void NSNotificationCenter::removeObserver(Token token) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  std::erase_if(impl_->entries, [&](const Impl::Entry& e) {
    if (e.token != token) return false;
    e.active->store(false);
    return true;
  });
}

void NSNotificationCenter::postNotificationName(const std::string& name, std::any object,
                                                std::map<std::string, std::string> userInfo) {
  NSNotification note{name, std::move(object), std::move(userInfo)};
  // Observers are called without the lock, from a copy of the list: they may add or remove
  // observers, or post, while being called.
  std::vector<Impl::Entry> matching;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    for (const auto& e : impl_->entries) {
      if (e.name.empty() || e.name == name) matching.push_back(e);
    }
  }
  for (const auto& e : matching) {
    if (e.active->load() && *e.observer) (*e.observer)(note);
  }
}
