#pragma once
// The command-line conventions every mailhost command follows: options as "--name value" or
// "--name=value", "--" ends the options, "-h"/"--help" asks for the command's help and
// "-v"/"--verbose" for the plug-in's log lines on standard error. A wrong command line is a
// UsageError (exit code 2).
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace mailhost {

struct UsageError {
  std::string message;  // one line, without the "mailhost: " prefix
};

struct OptionSpec {
  std::string name;  // "--html"
  bool takesValue = true;
};

struct CommandLine {
  std::vector<std::string> positional;
  std::map<std::string, std::string> values;  // option name -> value (the last one given)
  bool help = false;
  bool verbose = false;

  std::optional<std::string> value(const std::string& name) const;
};

// Parses a command's arguments (after the command word). Throws UsageError.
CommandLine parseCommandLine(const std::vector<std::string>& args, const std::vector<OptionSpec>& options);

// A positive number of seconds given to `option`. Throws UsageError.
double parseSeconds(const std::string& option, const std::string& text);

}  // namespace mailhost
