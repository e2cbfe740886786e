/*
 * Picks one plug-in that is not yet installed from a bundled property list and offers it in a
 * modal alert. checkForVelorimPlugins guards with a once flag and finds the list.
 * offerPluginFromList filters the entries, checks and then rewrites the suppression setting, and
 * runs the alert built by alertForPlugin. That alert's icon is fetched synchronously from the
 * entry's address.
 */
#include "services/VLMailPluginHelper.h"

#include <stdlib.h>

#include <mutex>
#include <optional>
#include <vector>

#include "appkit/NSImage.h"
#include "appkit/NSWindow.h"
#include "appkit/NSWorkspace.h"
#include "foundation/NSURLConnection.h"
#include "foundation/NSUserDefaults.h"
#include "runtime/Runtime.h"
#include "util/MRVFormat.h"
#include "util/MRVPluginBundle.h"

namespace {

constexpr const char* kTitle = "More Plugins from Velorim";
constexpr const char* kInformativeFormat =
    "Velorim offers more great plugins extending Mail's functionality. One of these plugins is '%@':\n\n%@\n\n"
    "Do you want to find our more about this plugin?";
constexpr std::int32_t kPopUpMenuWindowLevelKey = 11;
// The icon is loaded while the main thread waits: a short time and a small picture.
constexpr double kIconTimeoutSeconds = 10;
constexpr std::size_t kIconMaxBytes = 1024 * 1024;
constexpr int kIconPixels = 64;

std::string localized(const std::string& english) {
  auto bundle = MRVPluginBundle();
  return bundle ? bundle->localizedStringForKey(english, english, "") : english;
}

std::string stringMember(const PlistDict& entry, const std::string& key) {
  auto it = entry.find(key);
  // A missing key or a non-string value gives an empty string, so each text member degrades to
  // blank.
  const std::string* text = it == entry.end() ? nullptr : it->second.get<std::string>();
  return text ? *text : std::string();
}

NSImageRef loadIcon(const std::string& url) {
  if (url.empty()) return nullptr;
  NSURLRequest request(url);
  request.timeoutInterval = kIconTimeoutSeconds;
  request.maxResponseBytes = kIconMaxBytes;
  NSHTTPURLResponse response;
  std::optional<NSData> data = NSURLConnection::sendSynchronousRequest(request, &response);
  // A failed request, or any status outside 200–299, means no icon.
  if (!data || response.statusCode < 200 || response.statusCode >= 300) return nullptr;
  return NSImage::imageWithData(*data, kIconPixels);
}

bool isInstalled(const PlistDict& entry) {
  const std::string pluginClass = stringMember(entry, "pluginClass");
  // An entry without a class name counts as not installed and stays offerable. An entry whose
  // class the runtime already knows is skipped.
  return !pluginClass.empty() && objc_getClass(pluginClass.c_str()) != nullptr;
}

}  // namespace

std::shared_ptr<NSAlert> VLMailPluginHelper::alertForPlugin(const PlistDict& entry) {
  auto alert = NSAlert::alertWithMessageText(
      localized(kTitle), localized("Yes"), localized("Not now"), std::nullopt,
      MRVFormatWithObjects(localized(kInformativeFormat), {stringMember(entry, "name"), stringMember(entry, "description")}));
  if (NSImageRef icon = loadIcon(stringMember(entry, "iconURL"))) alert->setIcon(icon);
  alert->setLevel(CGWindowLevelForKey(kPopUpMenuWindowLevelKey));
  alert->setShowsSuppressionButton(true);
  return alert;
}

void VLMailPluginHelper::offerPluginFromList(const std::string& listPath) {
  std::optional<PlistValue> list = PlistFromFile(listPath);
  const PlistDict* root = list ? list->get<PlistDict>() : nullptr;
  if (!root) return;
  auto plugins = root->find("VelorimPlugins");
  const PlistArray* entries = plugins == root->end() ? nullptr : plugins->second.get<PlistArray>();
  if (!entries || entries->empty()) return;

  std::vector<const PlistDict*> candidates;
  for (const PlistValue& value : *entries) {
    // An entry that is no dictionary names no plug-in to offer.
    if (const PlistDict* entry = value.get<PlistDict>(); entry && !isInstalled(*entry)) candidates.push_back(entry);
  }
  NSUserDefaults& defaults = NSUserDefaults::standardUserDefaults();
  // The setting is checked after filtering, so a suppressed offer still reads the list but shows
  // nothing.
  if (defaults.boolForKey(kVLDontAskForPluginsKey) || candidates.empty()) return;

  // The pick is uniform over [0, n); with three candidates, indexes 0, 1 and 2 are equally likely.
  const PlistDict& chosen = *candidates[arc4random_uniform(static_cast<std::uint32_t>(candidates.size()))];
  std::shared_ptr<NSAlert> alert = alertForPlugin(chosen);
  long answer = alert->runModal();
  // The setting is written before the answer is acted on, whichever button was pressed, and this
  // point is reached only when it was NO.
  defaults.setBool(alert->suppressionButtonState(), kVLDontAskForPluginsKey);
  if (answer == NSAlertDefaultReturn) {
    // An empty or malformed productURL opens nothing.
    if (auto url = NSURL::URLWithString(stringMember(chosen, "productURL"))) NSWorkspace::sharedWorkspace().openURL(*url);
  }
}

void VLMailPluginHelper::checkForVelorimPlugins() {
  static std::once_flag once;
  // call_once makes concurrent first callers wait for the single run. A missing bundle or list
  // still uses up the once.
  std::call_once(once, [] {
    auto bundle = MRVPluginBundle();
    if (!bundle) return;
    if (std::optional<std::string> path = bundle->pathForResource(kVLPluginInfoResource, "plist"))
      offerPluginFromList(*path);
  });
}
