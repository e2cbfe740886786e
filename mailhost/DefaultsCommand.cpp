/*
 * Implements the `defaults` subcommand over the mail settings store. runDefaultsCommand picks the
 * verb and reads what the user stored through persistentDomain. For a key that is not stored, it
 * falls back to the registered default from the bundle's KnownSettings. A write is checked by
 * parseValue against the registered default's type before setObject. Writes and deletes end with a
 * synchronize whose failure gives kExitFailure. print renders values as text, with nested arrays
 * and dictionaries indented four spaces per level.
 */
#include "DefaultsCommand.h"

#include <time.h>

#include <cctype>
#include <charconv>
#include <ostream>
#include <string_view>
#include <variant>
#include <vector>
#include <algorithm>

#include "BundleLoader.h"
#include "ExitCodes.h"
#include "KnownSettings.h"
#include "foundation/NSUserDefaults.h"
#include "foundation/PropertyList.h"

namespace mailhost {
namespace {

constexpr const char* kDomain = "com.apple.mail";

// Strings print bare when they are a plain word, quoted otherwise, as the platform's tool does.
void printString(const std::string& s, std::ostream& out) {
  // An empty string is never plain, so it prints as a pair of quote marks rather than nothing.
  bool plain = !s.empty();
  for (unsigned char c : s) {
    if (!(std::isalnum(c) || c == '_' || c == '.' || c == '-' || c == '/' || c == '@' || c == ':')) plain = false;
  }
  if (plain) {
    out << s;
    return;
  }
  out << '"';
  for (char c : s) {
    // Only quotes and backslashes are escaped; other characters, newlines included, pass through
    // as they are.
    if (c == '"' || c == '\\') out << '\\';
    out << c;
  }
  out << '"';
}

void print(const PlistValue& value, std::ostream& out, int indent) {
  // The children go at pad plus four spaces and recurse with indent + 1, so the closing bracket
  // lines up with its parent: at indent 1 the items sit 8 spaces in and the bracket 4.
  const std::string pad(static_cast<std::size_t>(indent) * 4, ' ');
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          out << "(null)";
        } else if constexpr (std::is_same_v<T, bool>) {
          out << (v ? 1 : 0);
        } else if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, double>) {
          out << v;
        } else if constexpr (std::is_same_v<T, std::string>) {
          printString(v, out);
        } else if constexpr (std::is_same_v<T, NSDate>) {
          // ISO 8601 in UTC, to the second.
          const time_t seconds = static_cast<time_t>(v.timeIntervalSince1970);
          tm utc{};
          char text[32] = "?";
          // If gmtime_r fails, text keeps its "?" and that is printed instead of a date.
          if (gmtime_r(&seconds, &utc)) strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
          out << text;
        } else if constexpr (std::is_same_v<T, NSData>) {
          static const char* hex = "0123456789abcdef";
          out << '{' << "length = " << v.size() << ", bytes = 0x";
          // At most 32 bytes are shown, as two lowercase hex digits each, high half first; a
          // 40-byte value shows 64 digits followed by "...".
          for (std::size_t i = 0; i < v.size() && i < 32; ++i) out << hex[v[i] >> 4] << hex[v[i] & 15];
          if (v.size() > 32) out << "...";
          out << '}';
        } else if constexpr (std::is_same_v<T, PlistArray>) {
          out << "(\n";
          for (std::size_t i = 0; i < v.size(); ++i) {
            out << pad << "    ";
            print(v[i], out, indent + 1);
            // Array items are separated by commas with none after the last, whereas every
            // dictionary entry below ends with ";".
            out << (i + 1 < v.size() ? ",\n" : "\n");
          }
          out << pad << ')';
        } else if constexpr (std::is_same_v<T, PlistDict>) {
          out << "{\n";
          for (const auto& [key, item] : v) {
            out << pad << "    ";
            printString(key, out);
            out << " = ";
            print(item, out, indent + 1);
            out << ";\n";
          }
          out << pad << '}';
        }
      },
      value.storage());
}

std::optional<std::int64_t> parseInteger(const std::string& s) {
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // from_chars takes no leading whitespace or '+', the end check rejects trailing text such as
  // "5x", and out-of-range input reports an error, so each of these yields nullopt.
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return n;
}

std::optional<double> parseReal(const std::string& s) {
  double d = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return d;
}

std::optional<bool> parseBool(const std::string& s) {
  // Only these exact spellings count, so "Yes" or "True" is rejected.
  if (s == "YES" || s == "yes" || s == "TRUE" || s == "true" || s == "1") return true;
  if (s == "NO" || s == "no" || s == "FALSE" || s == "false" || s == "0") return false;
  return std::nullopt;
}

// The type option that writes values of the registered default's type.
std::string typeOption(const PlistValue& value) {
  if (value.is<bool>()) return "-bool";
  if (value.is<std::int64_t>()) return "-int";
  if (value.is<double>()) return "-float";
  // Every other type, dates and data included, maps to -string.
  return "-string";
}

// "an integer", "a string".
std::string withArticle(const std::string& noun) {
  // Only a lowercase first vowel is recognised: "integer" gives "an integer".
  const bool vowel = !noun.empty() && std::string_view("aeiou").find(noun[0]) != std::string_view::npos;
  return (vowel ? "an " : "a ") + noun;
}

// The value of `defaults write KEY [-type] VALUE`; nullopt (with a message) when it does not fit.
// A known key takes only values of its registered default's type; without a type option the
// text is read as that type.

std::optional<PlistValue> parseValue(const std::string& key, const std::vector<std::string>& words,
                                     const std::optional<PlistValue>& registered, std::ostream& err) {
  // The caller passes either [VALUE] or [TYPE, VALUE]; with one word the type starts out empty.
  std::string type = words.size() == 2 ? words[0] : "";
  const std::string& text = words.back();
  // Array and dictionary defaults give no type, so their text is guessed below just as for an
  // unknown key.
  if (type.empty() && registered && !registered->is<PlistDict>() && !registered->is<PlistArray>()) {
    type = typeOption(*registered);
  }
  if (type.empty()) {
    // The untyped guess: exactly YES or NO becomes a boolean, "42" an integer, and anything else,
    // "3.5" included, a string.
    if (text == "YES" || text == "NO") return PlistValue(text == "YES");
    if (auto n = parseInteger(text)) return PlistValue(*n);
    return PlistValue(text);
  }
  std::optional<PlistValue> value;
  const char* wanted = "";
  if (type == "-string") {
    value = PlistValue(text);
    wanted = "a string";
  } else if (type == "-bool" || type == "-boolean") {
    if (auto b = parseBool(text)) value = PlistValue(*b);
    wanted = "a boolean (YES or NO)";
  } else if (type == "-int" || type == "-integer") {
    if (auto n = parseInteger(text)) value = PlistValue(*n);
    wanted = "an integer";
  } else if (type == "-float") {
    if (auto d = parseReal(text)) value = PlistValue(*d);
    wanted = "a number";
  } else {
    err << "mailhost: unknown value type " << type << " (use -bool, -int, -float or -string)\n";
    return std::nullopt;
  }
  if (!value) {
    err << "mailhost: " << key << " takes " << wanted << ", not \"" << text << "\"\n";
    return std::nullopt;
  }
  // An explicit type must still match the registered one: for an integer default, "-float 2"
  // parses to a double and is refused here. A date default maps to -string, so string text passes
  // this check.
  if (registered && !registered->is<PlistDict>() && !registered->is<PlistArray>() &&
      typeOption(*registered) != typeOption(*value)) {
    err << "mailhost: " << key << " takes " << withArticle(KnownSettings::typeName(*registered)) << " ("
        << typeOption(*registered) << "), not " << withArticle(KnownSettings::typeName(*value)) << "\n";
    return std::nullopt;
  }
  return value;
}

const char* kUsage =
    "usage: mailhost defaults read [--all] [KEY] | write KEY [-bool|-int|-float|-string] VALUE | delete KEY\n";

const char* kHelp =
    "\n"
    "Reads and changes the settings in ~/Library/Preferences/com.apple.mail.plist.\n"
    "\n"
    "  read             every stored setting; --all also lists the caches' expiry indexes\n"
    "  read KEY         the value in effect: the stored one, else the registered default\n"
    "  write KEY VALUE  stores VALUE; a known key takes only its own type, and a key that\n"
    "                   nothing reads is written with a warning naming the nearest known key\n"
    "  delete KEY       forgets the stored value (the registered default applies again)\n"
    "\n"
    "Dates print in ISO 8601 (UTC).\n";

std::string missing(const std::string& key, const KnownSettings& known) {
  std::string text = "mailhost: no setting named " + key;
  // The hint is added only when a nearest key exists and differs from the one typed.
  if (auto near = known.nearestKey(key); near && *near != key) text += "; did you mean " + *near + "?";
  return text + "\n";
}

int usage(std::ostream& err) {
  err << "mailhost: wrong use of defaults\n" << kUsage;
  return kExitUsage;
}

// What the user stored (not the registration defaults), as the store read it from the file
// (never reading the file a second time: it may be a FIFO or a device the store refused).
PlistDict persistentDomain(NSUserDefaults& defaults) {
  // Synchronizing first lets the returned dictionary match the store's current state; it is
  // returned by value, so callers may edit it without touching the store.
  defaults.synchronize();
  return defaults.persistentDomain();
}

}  // namespace

int runDefaultsCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  // --help or -h anywhere in the arguments wins, even after a verb.
  if (std::find(args.begin(), args.end(), "--help") != args.end() ||
      std::find(args.begin(), args.end(), "-h") != args.end()) {
    out << kUsage << kHelp;
    return kExitOK;
  }
  NSUserDefaults& defaults = NSUserDefaults::standardUserDefaults();
  const KnownSettings known = KnownSettings::load(chooseBundlePath(""));
  // No words at all means a plain read.
  std::vector<std::string> words = args.empty() ? std::vector<std::string>{"read"} : args;
  const std::string verb = words[0];

  if (verb == "read") {
    bool all = false;
    // The flag is recognised only right after "read" and is erased, so any key is always at index
    // 1 below.
    if (words.size() > 1 && (words[1] == "--all" || words[1] == "-a")) {
      all = true;
      words.erase(words.begin() + 1);
    }
    // After the flag is removed, more than one key is a usage error.
    if (words.size() > 2) return usage(err);
    PlistDict domain = persistentDomain(defaults);
    if (words.size() < 2) {
      // Cache indexes are dropped from the local copy only, unless --all was given.
      if (!all) std::erase_if(domain, [](const auto& entry) { return KnownSettings::isCacheIndex(entry.second); });
      print(PlistValue(domain), out, 0);
      out << "\n";
      return kExitOK;
    }
    const std::string& key = words[1];
    if (auto it = domain.find(key); it != domain.end()) {
      print(it->second, out, 0);
      out << "\n";
      return kExitOK;
    }
    // An unstored key with a registered default prints that default on out and a note on err, and
    // still exits OK.
    if (auto registered = known.registeredDefault(key)) {
      print(*registered, out, 0);
      out << "\n";
      err << "mailhost: " << key << " is not set; that is its registered default\n";
      return kExitOK;
    }
    err << missing(key, known);
    return kExitFailure;
  }
  if (verb == "write") {
    // Accepts write KEY VALUE or write KEY TYPE VALUE.
    if (words.size() != 3 && words.size() != 4) return usage(err);
    const std::string& key = words[1];
    auto value = parseValue(key, std::vector<std::string>(words.begin() + 2, words.end()),
                            known.registeredDefault(key), err);
    // parseValue has already written the reason, so only the usage exit code remains.
    if (!value) return kExitUsage;
    // The warning does not stop the write, and a key already in the store gets no warning even if
    // no setting reads it.
    if (!known.isKnown(key) && !persistentDomain(defaults).contains(key)) {
      err << "mailhost: warning: nothing reads " << key;
      if (auto near = known.nearestKey(key)) err << "; did you mean " << *near << "?";
      err << "\n";
    }
    defaults.setObject(*value, key);
  } else if (verb == "delete") {
    if (words.size() != 2) return usage(err);
    // Deleting fails for a key absent from the store, even when it has a registered default.
    if (!persistentDomain(defaults).contains(words[1])) {
      err << missing(words[1], known);
      return kExitFailure;
    }
    defaults.removeObjectForKey(words[1]);
  } else {
    return usage(err);
  }
  // Reached only after a write or delete, this synchronize saves the change to the file.
  if (!defaults.synchronize()) {
    err << "mailhost: could not write " << defaults.path() << "\n";
    return kExitFailure;
  }
  return kExitOK;
}

}  // namespace mailhost
