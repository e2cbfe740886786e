/*
 * Intercepts the host's get-URL events. The event's direct object is parsed as a URL, and its
 * scheme is compared with the plug-in's without regard to letter case. Anything else, including
 * events without a parsable URL, is forwarded unchanged to the host's handler through the
 * exchanged selector. The class is built once and holds only that one method.
 */
#include "host/MRVMailApp.h"

#include <optional>
#include <string>

#include "foundation/NSAppleEventDescriptor.h"
#include "foundation/NSURL.h"
#include "foundation/TextTrim.h"
#include "prefs/MRVPreferenceModule.h"

namespace {

// The URL of the event's direct object, or none.
std::optional<NSURL> directObjectURL(const NSAppleEventDescriptor* event) {
  // A null event, a missing parameter or an unparsable text each give none, which routes the event
  // to the host.
  const NSAppleEventDescriptor* direct = event ? event->paramDescriptorForKeyword(keyDirectObject) : nullptr;
  std::optional<std::string> text = direct ? direct->stringValue() : std::nullopt;
  return text ? NSURL::URLWithString(*text) : std::nullopt;
}

// A scheme is ASCII letters, digits, "+", "-" and ".", so comparing it ignoring case needs no
// locale.
bool isOurScheme(const std::optional<std::string>& scheme) {
  return scheme && asciiLowercase(*scheme) == kMRVURLScheme;
}

void mrvHandleGURLAppleEvent(RTObject* self, SEL, NSAppleEventDescriptor* event, NSAppleEventDescriptor* reply) {
  std::optional<NSURL> url = directObjectURL(event);
  if (!url || !isOurScheme(url->scheme())) {
    // After the exchange this selector names the host's original handler, so this passes the event
    // through rather than recursing.
    msgSend(self, MRVHost::selMrvHandleGURLAppleEvent(), event, reply);
    return;
  }
  if (url->host() == std::optional<std::string>(kMRVRefreshCommand)) {
    MRVPreferenceModule::sharedInstance().clearCache(nullptr);
  }
}

}  // namespace

RTClass* MRVMailAppClass() {
  static RTClass* const cls = [] {
    RTClass* c = objc_createClass(RTRootClass(), kMRVMailAppClass);
    if (c == nullptr) return objc_getClass(kMRVMailAppClass);
    class_addMethod(c, MRVHost::selMrvHandleGURLAppleEvent(), &mrvHandleGURLAppleEvent);
    return c;
  }();
  return cls;
}
