/*
 * Checks that Gestalt answers the minor system version from the PlatformSystemVersionMinor
 * setting. It falls back to 15 when that setting is absent or removed. It also checks that an
 * unrecognised selector returns non-zero and leaves its output untouched.
 */
#include <gtest/gtest.h>

#include "TestEnvironment.h"
#include "appkit/NSImage.h"
#include "foundation/NSUserDefaults.h"

namespace {

TEST(Gestalt, MinorVersionComesFromThePlatformSettingWithFifteenAsDefault) {
  ScopedTempHome home;
  NSUserDefaults& defaults = NSUserDefaults::standardUserDefaults();
  // Starts at -1 so the first check shows Gestalt wrote the default itself.
  std::int32_t minor = -1;
  EXPECT_EQ(Gestalt(gestaltSystemVersionMinor, &minor), 0);
  EXPECT_EQ(minor, 15);
  for (int value : {9, 10, 14}) {
    defaults.setObject(PlistValue(value), "PlatformSystemVersionMinor");
    EXPECT_EQ(Gestalt(gestaltSystemVersionMinor, &minor), 0);
    EXPECT_EQ(minor, value);
  }
  defaults.removeObjectForKey("PlatformSystemVersionMinor");
  EXPECT_EQ(Gestalt(gestaltSystemVersionMinor, &minor), 0);
  EXPECT_EQ(minor, 15);
}

TEST(Gestalt, UnknownSelectorsAreRefusedAndLeaveTheAnswerAlone) {
  std::int32_t answer = 42;
  EXPECT_NE(Gestalt(0x73797331 /* 'sys1' */, &answer), 0);
  EXPECT_EQ(answer, 42);
}

}  // namespace
