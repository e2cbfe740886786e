/*
 * Alerts keep two parallel lists, button titles and their result codes, capped at three entries,
 * and runModal answers from one of three sources. A test answer prepared for the message text
 * comes first. Without a started window toolkit, the alert picks the prepared button or else its
 * alternate-role button. With a toolkit, it hands the toolkit a copy of its text, buttons, icon,
 * check-box state and escape choice, then maps the pressed index back to a result code.
 * alertWithMessageText gives buttons role codes; addButtonWithTitle gives them 1000 plus their
 * position.
 */
#include "appkit/NSAlert.h"

#include "appkit/WindowToolkit.h"
#include "foundation/NSLog.h"

namespace {

constexpr std::size_t kMaxButtons = 3;

}  // namespace

std::shared_ptr<NSAlert> NSAlert::alertWithMessageText(const std::string& messageText,
                                                       std::optional<std::string> defaultButton,
                                                       std::optional<std::string> alternateButton,
                                                       std::optional<std::string> otherButton,
                                                       const std::string& informativeText) {
  auto alert = std::make_shared<NSAlert>();
  alert->messageText_ = messageText;
  alert->informativeText_ = informativeText;
  // Each button answers its role, whichever of the others are absent.
  alert->addButton(defaultButton.value_or("OK"), NSAlertDefaultReturn);
  if (alternateButton) alert->addButton(*alternateButton, NSAlertAlternateReturn);
  if (otherButton) alert->addButton(*otherButton, NSAlertOtherReturn);
  return alert;
}

void NSAlert::addButtonWithTitle(const std::string& title) {
  // The code comes from the current count, so mixing both styles shifts it: after a default and an
  // alternate button, this adds one answering 1002.
  addButton(title, NSAlertFirstButtonReturn + static_cast<long>(buttons_.size()));
}

void NSAlert::addButton(const std::string& title, long result) {
  // Both vectors grow together, so buttons_[i] always pairs with results_[i]; past three nothing
  // is added to either.
  if (buttons_.size() >= kMaxButtons) return;
  buttons_.push_back(title);
  results_.push_back(result);
}

bool NSAlert::canAsk(const std::string& messageText) {
  // These are the two conditions under which runModal does not fall back to declining by itself.
  return dialogs::hasDialogAnswer(messageText) || windowtoolkit::started();
}

long NSAlert::runModal() {
  // Guarantees results_[index] below exists; an empty alert gets "OK" answering 1000.
  if (buttons_.empty()) addButtonWithTitle("OK");
  dialogs::recordShownDialog(messageText_);
  std::optional<dialogs::DialogAnswer> answer = dialogs::takeDialogAnswer(messageText_);

  WindowToolkit* toolkit = windowtoolkit::started();
  if (!toolkit) {
    // No screen to ask on: the prepared answer, else the declining (alternate) button, so a
    // run without a display never opens a page or starts anything nobody agreed to.
    std::size_t index = 0;
    // With duplicate titles the last match wins; a title matching no button leaves index 0, the
    // first button.
    if (answer) {
      for (std::size_t i = 0; i < buttons_.size(); ++i)
        if (buttons_[i] == answer->button) index = i;
      // A ticked box in the answer counts only when the alert shows the check box.
      suppressed_ = showsSuppression_ && answer->suppress;
    } else {
      // The last alternate-role button wins; alerts built only with addButtonWithTitle have none
      // and answer their first button, e.g. 1000.
      for (std::size_t i = 0; i < results_.size(); ++i)
        if (results_[i] == NSAlertAlternateReturn) index = i;
      NSLog("No display for the alert \"%s\"; answering with \"%s\"", messageText_.c_str(),
            buttons_[index].c_str());
    }
    return results_[index];
  }

  AlertOnScreen shown;
  shown.messageText = messageText_;
  shown.informativeText = informativeText_;
  shown.buttons = buttons_;
  shown.icon = icon_;
  shown.showsSuppression = showsSuppression_;
  shown.suppressed = suppressed_;
  shown.answer = std::move(answer);
  // Escape presses the declining button (the alternate one, else "Cancel"; a lone button).
  for (std::size_t k = 0; k < buttons_.size(); ++k) {
    // This branch does not check escapeButton, so an alternate-role button overrides an earlier
    // "Cancel".
    if (results_[k] == NSAlertAlternateReturn) shown.escapeButton = k;
    else if (!shown.escapeButton && buttons_[k] == "Cancel") shown.escapeButton = k;
  }
  if (!shown.escapeButton && buttons_.size() == 1) shown.escapeButton = 0;
  AlertAnswer pressed = toolkit->runAlert(shown);
  if (showsSuppression_) suppressed_ = pressed.suppressed;
  // An out-of-range index from the toolkit falls back to the first button.
  return results_[pressed.button < results_.size() ? pressed.button : 0];
}
