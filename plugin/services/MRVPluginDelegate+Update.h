#pragma once
// The update check: the plug-in does not look for new versions itself. It hands the job to the
// outside "Mail Plugin Manager" and its helper "MailPluginTool" by leaving an action file
// "<unique string>.mtperform" (XML property list: "action" = "-update", "plugin-path" = the
// bundle's real absolute path, "-sparkle-value" = {"beta": "1" or "0"}) in ~/Library/Mail/MPT.
// It starts no process and reads nothing back. When neither program is installed it offers the
// manager's download page once per start, until the user ticks "do not show again".
//
// Where the programs are looked for:
// - the manager: "Mail Plugin Manager.app" in the machine-wide applications folder (the platform
//   setting "PlatformLocalApplicationsFolder", default /opt), else the application registered
//   with the bundle identifier kMRVPluginToolMakerPrefix + "MailPluginManager";
// - the tool: the application registered as kMRVPluginToolMakerPrefix + "MailPluginTool", or
//   "Contents/Resources/MailPluginTool.app" inside the manager.
// Applications are registered by desktop entries named "<identifier>.desktop".
//
// MRVPluginDelegate::checkForUpdate is this check for the plug-in's own bundle.
//
// Threads: main thread (a start-up timer); the alert runs from a block queued on the main queue.
#include <memory>

#include "appkit/NSAlert.h"
#include "foundation/NSBundle.h"

// The reverse-domain prefix of the tool maker's bundle identifiers.
inline constexpr const char* kMRVPluginToolMakerPrefix = "net.brindlewick.";
inline constexpr const char* kMRVDownloadBetaUpdatesKey = "VLDownloadBetaUpdates";
inline constexpr const char* kMRVSuppressMissingManagerAlertKey = "MPTSuppressMissingMPMAlert";
// Setting: the manager's download page, opened from the missing-manager alert.
inline constexpr const char* kMRVPluginManagerDownloadURLKey = "MRVPluginManagerDownloadURL";
// The folder of action files inside the user's Library folder, and their extension.
inline constexpr const char* kMRVActionFolder = "Mail/MPT";
inline constexpr const char* kMRVActionFileExtension = "mtperform";

// The check for `bundle` (null: the "nil bundle" log line and nothing else).
void MRVCheckForUpdateOfBundle(const std::shared_ptr<NSBundle>& bundle);

// The missing-manager alert for `bundle`, as shown: texts localised from the bundle's strings,
// buttons "Download" (1) and "Cancel" (0), the bundle's icon, the suppression check box.
std::shared_ptr<NSAlert> MRVMissingManagerAlert(const NSBundle& bundle);
