#include "services/MRVAlertPanel.h"

#include "foundation/NSUserDefaults.h"
#include "util/MRVPluginBundle.h"

namespace {

constexpr const char* kIconName = "Mirovia";
constexpr const char* kIconType = "icns";

// Read anew for every alert; a missing or unreadable file leaves the platform's icon.
NSImageRef pluginIcon() {
  auto bundle = MRVPluginBundle();
  if (!bundle) return nullptr;
  std::optional<std::string> path = bundle->pathForResource(kIconName, kIconType);
  return path ? NSImage::imageWithContentsOfFile(*path) : nullptr;
}

}  // namespace

std::string MRVFormatMessage(const std::string& format, const std::vector<std::string>& arguments) {
  std::string out;
  out.reserve(format.size());
  std::size_t next = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] == '%' && i + 1 < format.size()) {
      if (format[i + 1] == '@') {
        if (next < arguments.size()) out += arguments[next];
        ++next;
        ++i;
        continue;
      }
      if (format[i + 1] == '%') {
        out += '%';
        ++i;
        continue;
      }
    }
    out += format[i];
  }
  return out;
}

std::shared_ptr<NSAlert> MRVMakeAlertPanel(const std::string& title, const std::string& format,
                                           MRVAlertButton defaultButton, MRVAlertButton alternateButton,
                                           MRVAlertButton otherButton, const std::vector<std::string>& arguments) {
  // The filled message is the informative text itself; it is never read as a format again.
  auto alert = NSAlert::alertWithMessageText(title, std::move(defaultButton), std::move(alternateButton),
                                             std::move(otherButton), MRVFormatMessage(format, arguments));
  if (NSImageRef icon = pluginIcon()) alert->setIcon(std::move(icon));
  alert->setLevel(CGWindowLevelForKey(kMRVAlertWindowLevelKey));
  return alert;
}

long MRVRunAlertPanel(const std::string& title, const std::string& format, MRVAlertButton defaultButton,
                      MRVAlertButton alternateButton, MRVAlertButton otherButton,
                      const std::vector<std::string>& arguments) {
  auto alert = MRVMakeAlertPanel(title, format, std::move(defaultButton), std::move(alternateButton),
                                 std::move(otherButton), arguments);
  return alert->runModal();
}

long MRVRunAlertPanelWithCheckbox(const std::string& title, const std::string& format, MRVAlertButton defaultButton,
                                  MRVAlertButton alternateButton, MRVAlertButton otherButton,
                                  const std::vector<std::string>& arguments) {
  NSUserDefaults& defaults = NSUserDefaults::standardUserDefaults();
  if (defaults.boolForKey(title)) return MRVAlertSuppressedReturn;
  auto alert = MRVMakeAlertPanel(title, format, std::move(defaultButton), std::move(alternateButton),
                                 std::move(otherButton), arguments);
  alert->setShowsSuppressionButton(true);
  long result = alert->runModal();
  defaults.setBool(alert->suppressionButtonState(), title);
  return result;
}
