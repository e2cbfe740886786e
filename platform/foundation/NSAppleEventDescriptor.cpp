/*
 * Builds descriptors for get-URL events: getURLEvent wraps the URL in a string descriptor stored
 * under the direct-object keyword, where paramDescriptorForKeyword finds it again.
 */
#include "foundation/NSAppleEventDescriptor.h"

NSAppleEventDescriptor NSAppleEventDescriptor::getURLEvent(const std::string& url) {
  NSAppleEventDescriptor event;
  event.eventClass_ = kInternetEventClass;
  event.eventID_ = kAEGetURL;
  event.setParamDescriptor(descriptorWithString(url), keyDirectObject);
  return event;
}

NSAppleEventDescriptor NSAppleEventDescriptor::descriptorWithString(const std::string& text) {
  NSAppleEventDescriptor d;
  d.string_ = text;
  return d;
}

const NSAppleEventDescriptor* NSAppleEventDescriptor::paramDescriptorForKeyword(AEKeyword keyword) const {
  auto it = params_.find(keyword);
  return it == params_.end() ? nullptr : it->second.get();
}

void NSAppleEventDescriptor::setParamDescriptor(const NSAppleEventDescriptor& descriptor, AEKeyword keyword) {
  // Stores a copy, so later changes to the argument do not reach it; a second call with the same
  // keyword replaces the first.
  params_[keyword] = std::make_shared<const NSAppleEventDescriptor>(descriptor);
}
