#pragma once
// The plug-in's services object.
#include <cstdint>

class MRVPluginDelegate {
 public:
  void checkForUpdate();  // the update hand-off (MRVPluginDelegate+Update.h)
  // The y of the running system's version 10.y (Gestalt 'sys2'), widened with its sign.
  static std::int64_t systemVersionMinor();
};
