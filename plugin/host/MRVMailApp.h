#pragma once
// The method holder whose methods the bootstrap copies onto the host's application class
// "MailApp". It holds no methods yet, so copying it adds nothing and the exchange of the URL
// handler finds no plug-in method and leaves the host's handler in place.
#include "runtime/Runtime.h"

inline constexpr const char* kMRVMailAppClass = "MRVMailApp";

// Registers the class "MRVMailApp" (once) and answers it.
RTClass* MRVMailAppClass();
