#include "appkit/NSImage.h"
#include "foundation/NSUserDefaults.h"

// The stand-in platform reports the minor system version from a setting, so tests and users
// can choose between square (below 10) and round avatars.
int Gestalt(OSType selector, std::int32_t* response) {
  constexpr int gestaltUndefSelectorErr = -5551;
  if (selector != gestaltSystemVersionMinor || !response) return gestaltUndefSelectorErr;
  NSUserDefaults& defaults = NSUserDefaults::standardUserDefaults();
  if (defaults.objectForKey(kPlatformSystemVersionMinorKey))
    *response = static_cast<std::int32_t>(defaults.integerForKey(kPlatformSystemVersionMinorKey));
  else
    *response = kPlatformSystemVersionMinorDefault;
  return 0;
}
