#include "DefaultsCommand.h"

#include <cctype>
#include <charconv>
#include <ostream>
#include <variant>

#include "ExitCodes.h"
#include "foundation/NSUserDefaults.h"
#include "foundation/PropertyList.h"

namespace mailhost {
namespace {

constexpr const char* kDomain = "com.apple.mail";

// Strings print bare when they are a plain word, quoted otherwise, as the platform's tool does.
void printString(const std::string& s, std::ostream& out) {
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
    if (c == '"' || c == '\\') out << '\\';
    out << c;
  }
  out << '"';
}

void print(const PlistValue& value, std::ostream& out, int indent) {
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
          out << v.timeIntervalSince1970;
        } else if constexpr (std::is_same_v<T, NSData>) {
          static const char* hex = "0123456789abcdef";
          out << '{' << "length = " << v.size() << ", bytes = 0x";
          for (std::size_t i = 0; i < v.size() && i < 32; ++i) out << hex[v[i] >> 4] << hex[v[i] & 15];
          if (v.size() > 32) out << "...";
          out << '}';
        } else if constexpr (std::is_same_v<T, PlistArray>) {
          out << "(\n";
          for (std::size_t i = 0; i < v.size(); ++i) {
            out << pad << "    ";
            print(v[i], out, indent + 1);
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
  if (s == "YES" || s == "yes" || s == "TRUE" || s == "true" || s == "1") return true;
  if (s == "NO" || s == "no" || s == "FALSE" || s == "false" || s == "0") return false;
  return std::nullopt;
}

// The value of `defaults write KEY [-type] VALUE`; nullopt (with a message) when it does not fit.
std::optional<PlistValue> parseValue(const std::vector<std::string>& words, std::ostream& err) {
  if (words.size() == 1) {
    const std::string& s = words[0];
    if (s == "YES" || s == "NO") return PlistValue(s == "YES");
    if (auto n = parseInteger(s)) return PlistValue(*n);
    return PlistValue(s);
  }
  const std::string& type = words[0];
  const std::string& text = words[1];
  if (type == "-string") return PlistValue(text);
  if (type == "-bool" || type == "-boolean") {
    if (auto b = parseBool(text)) return PlistValue(*b);
    err << "defaults: not a boolean: " << text << "\n";
    return std::nullopt;
  }
  if (type == "-int" || type == "-integer") {
    if (auto n = parseInteger(text)) return PlistValue(*n);
    err << "defaults: not an integer: " << text << "\n";
    return std::nullopt;
  }
  if (type == "-float") {
    if (auto d = parseReal(text)) return PlistValue(*d);
    err << "defaults: not a number: " << text << "\n";
    return std::nullopt;
  }
  err << "defaults: unknown value type " << type << " (use -bool, -int, -float or -string)\n";
  return std::nullopt;
}

int usage(std::ostream& err) {
  err << "usage: mailhost defaults read [KEY] | write KEY [-bool|-int|-float|-string] VALUE | delete KEY\n";
  return kExitUsage;
}

// What the user stored (not the registration defaults), as the store read it from the file
// (never reading the file a second time: it may be a FIFO or a device the store refused).
PlistDict persistentDomain(NSUserDefaults& defaults) {
  defaults.synchronize();
  return defaults.persistentDomain();
}

}  // namespace

int runDefaultsCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  NSUserDefaults& defaults = NSUserDefaults::standardUserDefaults();
  const std::string verb = args.empty() ? "read" : args[0];

  if (verb == "read") {
    if (args.size() > 2) return usage(err);
    PlistDict domain = persistentDomain(defaults);
    if (args.size() < 2) {
      print(PlistValue(domain), out, 0);
      out << "\n";
      return kExitOK;
    }
    auto it = domain.find(args[1]);
    if (it == domain.end()) {
      err << "The domain/default pair of (" << kDomain << ", " << args[1] << ") does not exist\n";
      return kExitFailure;
    }
    print(it->second, out, 0);
    out << "\n";
    return kExitOK;
  }
  if (verb == "write") {
    if (args.size() != 3 && args.size() != 4) return usage(err);
    auto value = parseValue(std::vector<std::string>(args.begin() + 2, args.end()), err);
    if (!value) return kExitUsage;
    defaults.setObject(*value, args[1]);
  } else if (verb == "delete") {
    if (args.size() != 2) return usage(err);
    if (!persistentDomain(defaults).contains(args[1])) {
      err << "The domain/default pair of (" << kDomain << ", " << args[1] << ") does not exist\n";
      return kExitFailure;
    }
    defaults.removeObjectForKey(args[1]);
  } else {
    return usage(err);
  }
  if (!defaults.synchronize()) {
    err << "defaults: could not write " << defaults.path() << "\n";
    return kExitFailure;
  }
  return kExitOK;
}

}  // namespace mailhost
