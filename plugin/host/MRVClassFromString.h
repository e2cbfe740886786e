#pragma once
// Finding host classes by name. The host's classes carry a framework prefix on some versions
// ("MFAddressManager" for "AddressManager"), so a name is also tried with "MF" and "MC" in
// front. Found classes are remembered under the name as asked; a name without a class is
// searched (and reported) again on every call.
#include <string>

#include "runtime/Runtime.h"

// The class named `name`, "MF" + name or "MC" + name, or nullptr (logged). Any thread.
RTClass* MRVClassFromString(const std::string& name);
