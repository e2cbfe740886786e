#pragma once
// Apple events as the host receives them: a descriptor holds either a string value or a set of
// parameter descriptors keyed by four-character codes. Only what a get-URL event needs exists.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

using AEKeyword = std::uint32_t;

// The direct-object keyword '----'.
constexpr AEKeyword keyDirectObject = 0x2D2D2D2D;
// Event class and ID of a get-URL event ('GURL', 'GURL').
constexpr std::uint32_t kInternetEventClass = 0x4755524C;
constexpr std::uint32_t kAEGetURL = 0x4755524C;

class NSAppleEventDescriptor {
 public:
  // An empty descriptor (no string value, no parameters); replies start like this.
  NSAppleEventDescriptor() = default;
  // A get-URL event whose direct object is the URL text.
  static NSAppleEventDescriptor getURLEvent(const std::string& url);
  // A descriptor holding a string.
  static NSAppleEventDescriptor descriptorWithString(const std::string& text);

  std::uint32_t eventClass() const { return eventClass_; }
  std::uint32_t eventID() const { return eventID_; }

  // The parameter under `keyword`, or nullptr when the event has none.
  const NSAppleEventDescriptor* paramDescriptorForKeyword(AEKeyword keyword) const;
  void setParamDescriptor(const NSAppleEventDescriptor& descriptor, AEKeyword keyword);
  // The string this descriptor holds, or nullopt when it holds none.
  std::optional<std::string> stringValue() const { return string_; }

 private:
  std::uint32_t eventClass_ = 0;
  std::uint32_t eventID_ = 0;
  std::optional<std::string> string_;
  // shared_ptr keeps the descriptor copyable while nesting itself.
  std::map<AEKeyword, std::shared_ptr<const NSAppleEventDescriptor>> params_;
};
