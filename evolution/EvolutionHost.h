#pragma once
// The mail application's side of the host agreement (interface/), played inside Evolution: the
// host classes the plug-in looks for, the plug-in bundle loaded once, the main run loop driven
// by Evolution's GLib main loop, and the user's own addresses from Evolution's mail identities.
//
// What the host classes answer here: "MFAddressManager" keeps one picture per address (the
// plug-in's lookups answer from the engine's registry and push into it); "MailApp" has one
// account per enabled mail identity, no message viewers (Evolution draws its own) and takes no
// URLs; "MVMailBundle" registers the bundle; "ViewerPreferences" has nothing to redraw. The
// plug-in's preferences window and dialogs are not shown in Evolution: the module has its own
// Preferences page (Module.c), and a dialog the plug-in asks for is answered as on a
// machine without a display.
//
// Threads: main thread (Evolution's), except where said.
#include <memory>
#include <string>
#include <vector>

#include "runtime/Runtime.h"

typedef struct _ESourceRegistry ESourceRegistry;

namespace evolution {

class EvolutionHost {
 public:
  // The one host, started on first use: the GLib-driven main run loop, the host classes, the
  // bundle (found as mailhost finds it; see BundleLoader.h). Never destroyed: the plug-in's
  // code stays loaded for the life of the process.
  static EvolutionHost& shared();

  // Whether the bundle loaded; when not, why (one line, also logged once).
  bool ready() const { return principal_ != nullptr; }
  const std::string& failure() const { return failure_; }
  RTClass* principalClass() const { return principal_; }
  RTObject* addressManager() const;

  // Evolution's registry of accounts; the user's own addresses are read from it at each
  // request. The first registry given is kept (with a reference). Given before the host starts,
  // the plug-in's start already sees the accounts.
  static void useRegistry(ESourceRegistry* registry);
  // The addresses of the enabled mail identities, in the registry's order.
  static std::vector<std::string> ownAddresses();

 private:
  EvolutionHost();
  RTClass* principal_ = nullptr;
  std::string failure_;
};

}  // namespace evolution
