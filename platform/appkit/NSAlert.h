#pragma once
// Modal alerts: a message, an informative text, up to three buttons, an icon, and an optional
// "do not show again" check box. `runModal` has the window toolkit (appkit/WindowToolkit.h)
// show the alert attached to the window in use and run a nested main loop (the main run loop
// keeps running inside it) until a button is pressed. When a test answered the alert by its
// message text in advance (dialogs::answerDialog), no person is needed; without a toolkit or
// display and without such an answer the alert declines (its alternate button, else its only
// button).
//
// Threads: main thread only.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "appkit/NSImage.h"
#include "appkit/NSWindow.h"  // window levels, CGWindowLevelForKey

// Results of runModal: buttons added with addButtonWithTitle answer 1000, 1001, 1002 in
// order; an alert made by alertWithMessageText answers default 1, alternate 0, other -1.
inline constexpr long NSAlertFirstButtonReturn = 1000;
inline constexpr long NSAlertSecondButtonReturn = 1001;
inline constexpr long NSAlertThirdButtonReturn = 1002;
inline constexpr long NSAlertDefaultReturn = 1;
inline constexpr long NSAlertAlternateReturn = 0;
inline constexpr long NSAlertOtherReturn = -1;

class NSAlert {
 public:
  // The check box's text, as the platform words it.
  static constexpr const char* kSuppressionText = "Do not show this message again";

  NSAlert() = default;
  // An absent default button title gives the platform's "OK"; absent other titles give no
  // button. The informative text is taken as it is (no format directives are read).
  static std::shared_ptr<NSAlert> alertWithMessageText(const std::string& messageText,
                                                       std::optional<std::string> defaultButton,
                                                       std::optional<std::string> alternateButton,
                                                       std::optional<std::string> otherButton,
                                                       const std::string& informativeText);

  const std::string& messageText() const { return messageText_; }
  void setMessageText(std::string text) { messageText_ = std::move(text); }
  const std::string& informativeText() const { return informativeText_; }
  void setInformativeText(std::string text) { informativeText_ = std::move(text); }
  // At most three buttons; a fourth is ignored.
  void addButtonWithTitle(const std::string& title);
  const std::vector<std::string>& buttonTitles() const { return buttons_; }
  NSImageRef icon() const { return icon_; }
  void setIcon(NSImageRef icon) { icon_ = std::move(icon); }
  bool showsSuppressionButton() const { return showsSuppression_; }
  void setShowsSuppressionButton(bool shows) { showsSuppression_ = shows; }
  // The check box's state: true when ticked. Read it after runModal.
  bool suppressionButtonState() const { return suppressed_; }
  // The alert window's level; the alert is modal to the application whatever its level.
  std::int64_t level() const { return level_; }
  void setLevel(std::int64_t level) { level_ = level; }

  // Shows the alert and waits for a button; answers the button's result code.
  long runModal();
  // Whether runModal would put an alert with this message text before someone: a display can
  // be opened, or an answer for it was prepared. (Otherwise it declines by itself.)
  static bool canAsk(const std::string& messageText);

 private:
  void addButton(const std::string& title, long result);

  std::string messageText_;
  std::string informativeText_;
  std::vector<std::string> buttons_;
  std::vector<long> results_;  // per button
  NSImageRef icon_;
  bool showsSuppression_ = false;
  bool suppressed_ = false;
  std::int64_t level_ = NSModalPanelWindowLevel;
};
