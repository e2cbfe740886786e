#pragma once
// `mailhost defaults ...`: reads and changes the host's settings like the platform's tool.
#include <iosfwd>
#include <string>
#include <vector>

namespace mailhost {

// args: the words after "defaults". Answers an exit code; output to `out`, messages to `err`.
int runDefaultsCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace mailhost
