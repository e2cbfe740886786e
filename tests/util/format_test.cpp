// Filling "%@" formats: arguments inserted literally, numbered arguments, "%%".
#include <gtest/gtest.h>

#include "util/MRVFormat.h"

// Arguments go in verbatim, so "%" sequences inside them are not expanded. In the format, "%%"
// becomes "%" and a missing argument becomes empty text. Other directives, and a final lone "%",
// stay as written.
TEST(FormatWithObjects, FillsObjectDirectivesAndLeavesArgumentsAsTheyAre) {
  struct Case {
    std::string format;
    std::vector<std::string> arguments;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"'%@' and '%@'", {"a", "b"}, "'a' and 'b'"},
      {"%@", {"100% %d %@ %%"}, "100% %d %@ %%"},
      {"%2$@ before %1$@", {"one", "two"}, "two before one"},
      {"50%% off", {}, "50% off"},
      {"%@ and %@ and %3$@", {"only"}, "only and  and "},
      {"%d stays, as does a final %", {"x"}, "%d stays, as does a final %"},
  };
  for (const Case& c : cases) EXPECT_EQ(MRVFormatWithObjects(c.format, c.arguments), c.expected) << c.format;
}
