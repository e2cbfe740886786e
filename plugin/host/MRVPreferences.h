#pragma once
// Putting the plug-in's pane into the host's preferences window. The host builds that window
// from its own list of panes, so the pane is added to the list and its toolbar item put into
// the window's toolbar, once, the first time anybody asks for the host's preferences
// controller after the plug-in has loaded.
//
// "MRVPreferences" is a method holder: the bootstrap copies its methods onto the host class
// "NSPreferences" and exchanges the class method `miroviaSharedPreferences` with the host's
// `sharedPreferences`, so every request for the controller runs the hook and
// `miroviaSharedPreferences` reaches the host's own accessor.
//
// Threads: main thread only (the host asks for its preferences controller there).
#include <typeinfo>

#include "host/MRVHostInterface.h"
#include "runtime/Runtime.h"

inline constexpr const char* kMRVPreferencesClass = "MRVPreferences";

namespace MRVHost {
// The plug-in's accessor (class method) and the pane's close action (instance method).
inline RTTypedSEL<SharedPreferences> selMiroviaSharedPreferences() {
  static const RTTypedSEL<SharedPreferences> sel{sel_registerName("miroviaSharedPreferences")};
  return sel;
}
inline RTTypedSEL<prefs::Close> selMiroviaClosePreferences() {
  static const RTTypedSEL<prefs::Close> sel{sel_registerName("miroviaClosePreferences")};
  return sel;
}
}  // namespace MRVHost

// Registers the method holder class "MRVPreferences" (once) and answers it.
RTClass* MRVPreferencesClass();

// Whether the pane's toolbar item is known to be in the host's toolbar. Never reset.
bool MRVPreferencesPaneHasBeenAdded();

// The address of the instance variable `name` inside `object`, or null: for a null object, an
// unknown name, or a variable whose type encoding does not start with `typePrefix` (when one
// is given).
void* FOOGetIvar(RTObject* object, const char* name, const char* typePrefix);

// The same, typed: also null when the variable is not a C++ `T` (several member types share
// the encoding "@"), so the answer can be dereferenced safely.
template <class T>
T* FOOGetIvar(RTObject* object, const char* name, const char* typePrefix) {
  void* address = FOOGetIvar(object, name, typePrefix);
  if (address == nullptr || ivar_getCppType(object_getInstanceVariable(object, name)) != typeid(T)) return nullptr;
  return static_cast<T*>(address);
}
