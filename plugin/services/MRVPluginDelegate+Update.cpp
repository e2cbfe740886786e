/*
 * Hands the plug-in's update check to an outside helper program through a file.
 * MRVCheckForUpdateOfBundle decides the path. If the helper tool is found, writeActionFile drops a
 * property-list request into the user's action folder and returns. Otherwise offerManagerDownload
 * queues the alert built by MRVMissingManagerAlert. The beta flag is read from the user settings
 * at each check and travels inside the request file; nothing is read back and no process is
 * started here.
 */
#include "services/MRVPluginDelegate+Update.h"

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "appkit/NSWorkspace.h"
#include "foundation/NSData.h"
#include "foundation/NSFileManager.h"
#include "foundation/NSLog.h"
#include "foundation/NSProcessInfo.h"
#include "foundation/NSUserDefaults.h"
#include "foundation/PropertyList.h"
#include "foundation/RunLoop.h"
#include "services/MRVPluginDelegate.h"
#include "util/MRVFormat.h"
#include "util/MRVPluginBundle.h"

namespace {

constexpr const char* kManagerApplicationName = "Mail Plugin Manager.app";
constexpr const char* kManagerIdentifierSuffix = "MailPluginManager";
constexpr const char* kToolName = "MailPluginTool";
constexpr const char* kDownloadURLFallback = "https://brindlewick.net/mail-plugin-manager/download";

constexpr const char* kMissingManagerMessage =
    "The Plugin \u2018%@\u2019 is trying to update, however the \u2018Mail Plugin Manager\u2019 app is missing.\n\n"
    "It is required by '%@' to look for updates.\n";
constexpr const char* kMissingManagerInformative =
    "Click \u2018Download\u2019 to download the latest version, then put it into your Applications folder.";

std::string localized(const NSBundle& bundle, const std::string& english) {
  return bundle.localizedStringForKey(english, english, "");
}

std::string bundleName(const NSBundle& bundle) {
  // When the info dictionary has no name or an empty one, the bundle folder's name without its
  // extension is used, e.g. "/x/Mirovia.mailbundle" gives "Mirovia".
  if (auto name = bundle.objectForInfoDictionaryKey("CFBundleName"); name && !name->empty()) return *name;
  return std::filesystem::path(bundle.bundlePath()).stem().string();
}

// The bundle's path with links and "." / ".." resolved, so the outside program finds the
// installed plug-in whichever way the host reached it.
std::string realBundlePath(const NSBundle& bundle) {
  std::error_code ec;
  std::filesystem::path real = std::filesystem::canonical(bundle.bundlePath(), ec);
  if (!ec) return real.string();
  // If canonical fails, for example on a dangling link, the absolute path is normalised by text
  // alone. If that fails too, the path goes out as the bundle reports it.
  std::filesystem::path absolute = std::filesystem::absolute(bundle.bundlePath(), ec);
  return ec ? bundle.bundlePath() : absolute.lexically_normal().string();
}

std::optional<std::string> applicationWithIdentifierSuffix(const std::string& suffix) {
  return NSWorkspace::sharedWorkspace().absolutePathForAppBundleWithIdentifier(
      std::string(kMRVPluginToolMakerPrefix) + suffix);
}

bool toolIsInstalled() {
  NSFileManager& files = NSFileManager::defaultManager();
  std::optional<std::string> managerPath;
  std::vector<std::string> applications =
      NSSearchPathForDirectoriesInDomains(NSApplicationDirectory, NSLocalDomainMask, true);
  // Only the first machine-wide applications folder is tried. If the app is not there, the lookup
  // by registered identifier is used instead, and that lookup may also leave managerPath empty.
  if (!applications.empty()) managerPath = joinPath(applications.front(), kManagerApplicationName);
  if (!managerPath || !files.fileExistsAtPath(*managerPath))
    managerPath = applicationWithIdentifierSuffix(kManagerIdentifierSuffix);

  // The tool counts as installed when it is registered by itself or found as a copy inside the
  // manager. A manager without the tool inside gives false.
  if (applicationWithIdentifierSuffix(kToolName)) return true;
  return managerPath &&
         files.fileExistsAtPath(joinPath(joinPath(*managerPath, "Contents/Resources"), std::string(kToolName) + ".app"));
}

void writeActionFile(const NSBundle& bundle, bool beta) {
  PlistDict action;
  action["action"] = PlistValue("-update");
  action["plugin-path"] = PlistValue(realBundlePath(bundle));
  // The flag is sent as the string "1" or "0", not as a boolean.
  action["-sparkle-value"] = PlistValue(PlistDict{{"beta", PlistValue(beta ? "1" : "0")}});

  std::vector<std::string> library = NSSearchPathForDirectoriesInDomains(NSLibraryDirectory, NSUserDomainMask, true);
  std::string folder = library.empty() ? std::string() : joinPath(library.front(), kMRVActionFolder);
  NSFileManager& files = NSFileManager::defaultManager();
  // A file (or a dangling link) where the folder belongs counts as a folder we cannot create.
  if (!files.isDirectoryAtPath(folder) && !files.createDirectoryAtPath(folder, false)) {
    NSLog("Unable to create the action file, since the required folder doesn't exist and I can't create it");
    return;
  }
  std::string path = joinPath(
      folder, NSProcessInfo::processInfo().globallyUniqueString() + "." + kMRVActionFileExtension);
  if (!NSDataWriteToFile(dataFromString(PlistToXML(PlistValue(std::move(action)))), path, false))
    NSLog("Unable to write the contents of the action file");
}

void offerManagerDownload(const NSBundle& bundle) {
  NSUserDefaults& defaults = NSUserDefaults::standardUserDefaults();
  // Once the box has been ticked, a missing manager is only logged.
  if (defaults.boolForKey(kMRVSuppressMissingManagerAlertKey)) return;
  std::shared_ptr<NSAlert> alert = MRVMissingManagerAlert(bundle);
  // Run after the timer that started the check has returned, in the default mode: it waits
  // while another dialog does.
  NSRunLoop::performInDefaultMode([alert] {
    long answer = alert->runModal();
    NSUserDefaults& settings = NSUserDefaults::standardUserDefaults();
    if (answer == NSAlertDefaultReturn) {
      std::optional<std::string> page = settings.stringForKey(kMRVPluginManagerDownloadURLKey);
      if (auto url = NSURL::URLWithString(page && !page->empty() ? *page : kDownloadURLFallback))
        NSWorkspace::sharedWorkspace().openURL(*url);
    }
    // Only a ticked box is written, so the setting goes from NO to YES here and never back.
    if (alert->suppressionButtonState()) settings.setBool(true, kMRVSuppressMissingManagerAlertKey);
  });
}

}  // namespace

std::shared_ptr<NSAlert> MRVMissingManagerAlert(const NSBundle& bundle) {
  const std::string name = bundleName(bundle);
  auto alert = NSAlert::alertWithMessageText(
      MRVFormatWithObjects(localized(bundle, kMissingManagerMessage), {name, name}), localized(bundle, "Download"),
      localized(bundle, "Cancel"), std::nullopt, localized(bundle, kMissingManagerInformative));
  // The icon comes from the workspace's icon for the bundle path, not from the bundle's resources
  // as in MRVAlertPanel.
  alert->setIcon(NSWorkspace::sharedWorkspace().iconForFile(bundle.bundlePath()));
  alert->setShowsSuppressionButton(true);
  return alert;
}

void MRVCheckForUpdateOfBundle(const std::shared_ptr<NSBundle>& bundle) {
  const bool beta = NSUserDefaults::standardUserDefaults().boolForKey(kMRVDownloadBetaUpdatesKey);
  if (!bundle) {
    NSLog("ERROR in MPTLaunchCommandForBundle() Macro: Cannot pass a nil bundle");
    return;
  }
  if (toolIsInstalled()) {
    writeActionFile(*bundle, beta);
    return;
  }
  // When no tool is found, this line is logged on every check, while the alert appears only until
  // it is suppressed.
  NSLog("ERROR in MPTLaunchCommandForBundle() Macro: MailPluginTool application wasn't found anywhere");
  offerManagerDownload(*bundle);
}

void MRVPluginDelegate::checkForUpdate() { MRVCheckForUpdateOfBundle(MRVPluginBundle()); }
