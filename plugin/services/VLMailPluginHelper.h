#pragma once
// The offer of the maker's other plug-ins. The bundle resource "VelorimPluginInfo.plist" lists
// them (root dictionary, "VelorimPlugins": entries with "pluginClass", "name", "description",
// "iconURL", "productURL"). Once per process, one listed plug-in whose principal class is not
// loaded is picked at random and offered in a modal alert; "Yes" opens its product page in the
// browser. The alert's check box, written whichever button was pressed, turns the offer off for
// good through the setting "VelorimDontAskForPlugins". A missing or damaged list, an icon that
// does not load, a product page that is no URL: the step ends or degrades quietly.
//
// Threads: main thread; it blocks while the icon loads and while the alert is up.
#include <memory>
#include <string>

#include "appkit/NSAlert.h"
#include "foundation/PropertyList.h"

inline constexpr const char* kVLDontAskForPluginsKey = "VelorimDontAskForPlugins";
inline constexpr const char* kVLPluginInfoResource = "VelorimPluginInfo";

class VLMailPluginHelper {
 public:
  // The first call in a process makes the offer from the bundle's list; every later call,
  // also a concurrent one, does nothing.
  static void checkForVelorimPlugins();

  // One offer from the list at `listPath`, without the once-per-process guard.
  static void offerPluginFromList(const std::string& listPath);
  // The alert offering `entry`: texts localised from the plug-in's strings, buttons "Yes" (1)
  // and "Not now" (0), the entry's icon, the pop-up menu level, the suppression check box.
  static std::shared_ptr<NSAlert> alertForPlugin(const PlistDict& entry);
};
