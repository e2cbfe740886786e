#include "services/MRVPluginDelegate.h"

#include "appkit/NSImage.h"

std::int64_t MRVPluginDelegate::systemVersionMinor() {
  std::int32_t minor = 0;
  Gestalt(gestaltSystemVersionMinor, &minor);
  return static_cast<std::int64_t>(minor);
}
