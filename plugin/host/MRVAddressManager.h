#pragma once
// The plug-in's picture lookups for the host's address manager. The bootstrap copies these
// methods onto "MFAddressManager" and exchanges each with the host method of the same name
// without "_mirovia", so the host's selector runs the code here and the "_mirovia" selector
// runs the host's own lookup.
//
// Each lookup lets the host answer first, then answers the registry's picture for the address
// (pushing it into the host's picture cache where the variant has one, and setting its display
// size), or, on a miss, starts the sources and hands back the host's answer. Any thread.
#include "host/MRVHostInterface.h"
#include "runtime/Runtime.h"

inline constexpr const char* kMRVAddressManagerClass = "MRVAddressManager";

namespace MRVHost {
inline SEL selMiroviaImageForMailAddressFull() {
  static const SEL sel = sel_registerName("imageForMailAddress_mirovia:displayName:photoSize:selected:fetchState:");
  return sel;
}
inline SEL selMiroviaImageForMailAddressFetchState() {
  static const SEL sel = sel_registerName("imageForMailAddress_mirovia:fetchState:");
  return sel;
}
inline SEL selMiroviaImageForMailAddress() {
  static const SEL sel = sel_registerName("imageForMailAddress_mirovia:");
  return sel;
}
}  // namespace MRVHost

// Registers the method holder class "MRVAddressManager" (once) and answers it.
RTClass* MRVAddressManagerClass();
