#pragma once
// User notifications, shown by the desktop's notification server: each delivery is one
// org.freedesktop.Notifications.Notify call on the session bus, sent without waiting.
//
// Threads: main thread only.
#include <optional>
#include <string>
#include <vector>

struct NSUserNotification {
  static constexpr const char* NSUserNotificationDefaultSoundName = "message-new-instant";
  std::string title;
  std::string informativeText;
  std::optional<double> deliveryDate;  // seconds since 1970; the server shows it on arrival
  std::optional<std::string> soundName;
};

class NSUserNotificationCenter {
 public:
  // The centre, or null when there is no session bus to reach a notification server on
  // ("the platform offers no user notifications").
  static NSUserNotificationCenter* defaultUserNotificationCenter();

  void deliverNotification(const NSUserNotification& notification);
  // What was delivered so far, oldest first.
  const std::vector<NSUserNotification>& deliveredNotifications() const { return delivered_; }

 private:
  std::vector<NSUserNotification> delivered_;
};
