/*
 * Turns a command's argument words into positional words, option values and the help and verbose
 * flags, checking each option against the command's OptionSpec list; it also reads second counts
 * for options such as --timeout. Both functions report a bad command line by throwing UsageError.
 */
#include "CommandLine.h"

#include <charconv>
#include <cmath>

namespace mailhost {

std::optional<std::string> CommandLine::value(const std::string& name) const {
  auto it = values.find(name);
  if (it == values.end()) return std::nullopt;
  return it->second;
}

CommandLine parseCommandLine(const std::vector<std::string>& args, const std::vector<OptionSpec>& options) {
  CommandLine line;
  bool optionsEnded = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A lone "-" and every word after "--" count as positional words, not options.
    if (optionsEnded || a.size() < 2 || a[0] != '-') {
      line.positional.push_back(a);
      continue;
    }
    if (a == "--") {
      optionsEnded = true;
    } else if (a == "-h" || a == "--help") {
      line.help = true;
    } else if (a == "-v" || a == "--verbose") {
      line.verbose = true;
    } else {
      const auto equals = a.find('=');
      const std::string name = a.substr(0, equals);
      const OptionSpec* spec = nullptr;
      for (const auto& o : options) {
        if (o.name == name) spec = &o;
      }
      // Only long names are accepted, so a listed short name such as "-x" is still refused.
      if (!spec || name.rfind("--", 0) != 0) throw UsageError{"unknown option " + name};
      if (!spec->takesValue) {
        if (equals != std::string::npos) throw UsageError{name + " takes no value"};
        line.values[name] = "";
      } else if (equals != std::string::npos) {
        line.values[name] = a.substr(equals + 1);
      } else if (i + 1 < args.size()) {
        // The next word is taken as the value even when it starts with a dash: "--html -v" stores
        // "-v".
        line.values[name] = args[++i];
      } else {
        throw UsageError{name + " needs a value"};
      }
    }
  }
  return line;
}

double parseSeconds(const std::string& option, const std::string& text) {
  double seconds = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  // "!(seconds > 0)" also rejects NaN; "1.5" passes, while "0", "2s" and "inf" throw.
  if (ec != std::errc() || end != text.data() + text.size() || !(seconds > 0) || !std::isfinite(seconds)) {
    throw UsageError{option + " needs a positive number of seconds, not \"" + text + "\""};
  }
  return seconds;
}

}  // namespace mailhost
