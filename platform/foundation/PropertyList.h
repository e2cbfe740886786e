#pragma once
// Property-list values (settings, Info.plist, resource dictionaries) and their XML and binary
// forms (XML read and written in one pass by PropertyListXML, binary read with libplist;
// parsing loads nothing from the network or the file system).
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "foundation/Clock.h"
#include "foundation/NSData.h"

class PlistValue;
using PlistArray = std::vector<PlistValue>;
using PlistDict = std::map<std::string, PlistValue>;

class PlistValue {
 public:
  using Storage = std::variant<std::monostate, bool, std::int64_t, double, std::string, NSDate,
                               NSData, PlistArray, PlistDict>;
  PlistValue() = default;
  PlistValue(bool b) : v_(b) {}
  PlistValue(int i) : v_(static_cast<std::int64_t>(i)) {}
  PlistValue(std::int64_t i) : v_(i) {}
  PlistValue(double d) : v_(d) {}
  PlistValue(const char* s) : v_(std::string(s)) {}
  PlistValue(std::string s) : v_(std::move(s)) {}
  PlistValue(NSDate d) : v_(d) {}
  PlistValue(NSData d) : v_(std::move(d)) {}
  PlistValue(PlistArray a) : v_(std::move(a)) {}
  PlistValue(PlistDict d) : v_(std::move(d)) {}

  bool isNull() const { return std::holds_alternative<std::monostate>(v_); }
  template <class T> bool is() const { return std::holds_alternative<T>(v_); }
  template <class T> const T* get() const { return std::get_if<T>(&v_); }
  template <class T> T* get() { return std::get_if<T>(&v_); }
  const Storage& storage() const { return v_; }
  bool operator==(const PlistValue& o) const { return v_ == o.v_; }

  // Loose readings in the manner of the platform's defaults: numbers and "YES"/"true"
  // strings count as booleans, numeric strings as numbers.
  bool boolValue() const;
  std::int64_t integerValue() const;
  double doubleValue() const;

 private:
  Storage v_;
};

// Parses an XML or binary property list. nullopt when the bytes are not one.
std::optional<PlistValue> PlistFromData(const NSData& data);
std::optional<PlistValue> PlistFromFile(const std::string& path);
// Serialises as an XML property list.
std::string PlistToXML(const PlistValue& value);
