/*
 * Builds and runs the plug-in's modal alerts. MRVMakeAlertPanel fills the message and sets the
 * buttons, icon and window level. Both run functions build their alert through it and then block
 * in runModal. The check box variant also reads the user setting keyed by the alert's title before
 * it builds anything, and writes that setting afterwards, so the settings store is the only state
 * that calls share.
 */
#include "services/MRVAlertPanel.h"

#include "foundation/NSUserDefaults.h"
#include "util/MRVFormat.h"
#include "util/MRVPluginBundle.h"

namespace {

constexpr const char* kIconName = "Mirovia";
constexpr const char* kIconType = "icns";

// Read anew for every alert; a missing or unreadable file leaves the platform's icon.
NSImageRef pluginIcon() {
  // Without a plug-in bundle there is no icon, and the alert keeps its default one.
  auto bundle = MRVPluginBundle();
  if (!bundle) return nullptr;
  std::optional<std::string> path = bundle->pathForResource(kIconName, kIconType);
  return path ? NSImage::imageWithContentsOfFile(*path) : nullptr;
}

}  // namespace

std::shared_ptr<NSAlert> MRVMakeAlertPanel(const std::string& title, const std::string& format,
                                           MRVAlertButton defaultButton, MRVAlertButton alternateButton,
                                           MRVAlertButton otherButton, const std::vector<std::string>& arguments) {
  // The filled message is the informative text itself; it is never read as a format again.
  auto alert = NSAlert::alertWithMessageText(title, std::move(defaultButton), std::move(alternateButton),
                                             std::move(otherButton), MRVFormatWithObjects(format, arguments));
  // Only a loaded icon replaces the default, so setIcon is never called with null.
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
  // A title stored as YES returns -2 before any alert is built. For example, a reminder whose box
  // was once ticked never reaches runModal again.
  if (defaults.boolForKey(title)) return MRVAlertSuppressedReturn;
  auto alert = MRVMakeAlertPanel(title, format, std::move(defaultButton), std::move(alternateButton),
                                 std::move(otherButton), arguments);
  alert->setShowsSuppressionButton(true);
  long result = alert->runModal();
  // This is written after every shown alert. Since this point is reached only when the stored
  // value was NO, an unticked box writes NO again, and a ticked one turns every later call into
  // -2.
  defaults.setBool(alert->suppressionButtonState(), title);
  return result;
}
