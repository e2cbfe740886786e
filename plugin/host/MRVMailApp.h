#pragma once
// The plug-in's get-URL handler for the host's application class "MailApp". The bootstrap copies
// it onto "MailApp" and exchanges it with the host's `handleGURLAppleEvent:replyEvent:`, so every
// URL opened in the host reaches it first and `mrvHandleGURLAppleEvent:replyEvent:` then runs the
// host's own handler.
//
// A URL of the scheme "mirovia" (any letter case) is the plug-in's: with the host part
// "refresh" (exactly) every known and cached picture is forgotten and the message lists are
// redrawn; any other host part does nothing. Such a URL never reaches the host. Every other
// event goes to the host's handler unchanged. The reply is never touched.
//
// Threads: main thread (the host delivers URL events there).
#include "host/MRVHostInterface.h"
#include "runtime/Runtime.h"

inline constexpr const char* kMRVMailAppClass = "MRVMailApp";
inline constexpr const char* kMRVURLScheme = "mirovia";
inline constexpr const char* kMRVRefreshCommand = "refresh";

namespace MRVHost {
inline RTTypedSEL<HandleGURLAppleEvent> selMrvHandleGURLAppleEvent() {
  static const RTTypedSEL<HandleGURLAppleEvent> sel{sel_registerName("mrvHandleGURLAppleEvent:replyEvent:")};
  return sel;
}
}  // namespace MRVHost

// Registers the class "MRVMailApp" (once) and answers it.
RTClass* MRVMailAppClass();
