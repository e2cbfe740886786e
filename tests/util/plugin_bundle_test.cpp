// The plug-in finds its own bundle from the loaded shared object.
#include <gtest/gtest.h>

#include <filesystem>

#include "util/MRVPluginBundle.h"

TEST(PluginBundle, FoundFromTheLoadedObjectWithItsIdentifier) {
  auto bundle = MRVPluginBundle();
  ASSERT_TRUE(bundle);
  EXPECT_EQ(std::filesystem::canonical(bundle->bundlePath()), std::filesystem::canonical(MRV_BUNDLE_PATH));
  EXPECT_EQ(bundle.get(), MRVPluginBundle().get());  // looked up once
  EXPECT_EQ(MRVBundleIdentifier(), "com.velorim.mirovia");
  EXPECT_EQ(MRVQueueName("MRVGravatarLoaderQueue"), "com.velorim.mirovia.MRVGravatarLoaderQueue");
  EXPECT_EQ(NSBundle::bundleWithIdentifier("com.velorim.mirovia").get(), bundle.get());
}
