#pragma once
// Notifications, delivered synchronously to the observers on the posting thread.
#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

struct NSNotification {
  std::string name;
  std::any object;  // the object posted with it (for pictures: std::shared_ptr<NSImage>)
  std::map<std::string, std::string> userInfo;
};

class NSNotificationCenter {
 public:
  using Observer = std::function<void(const NSNotification&)>;
  using Token = std::uint64_t;

  static NSNotificationCenter& defaultCenter();
  // An empty name observes every notification.
  Token addObserverForName(const std::string& name, Observer observer);
  void removeObserver(Token token);
  void postNotificationName(const std::string& name, std::any object,
                            std::map<std::string, std::string> userInfo = {});

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_ = nullptr;
  NSNotificationCenter();
};
