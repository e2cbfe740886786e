// Senders at free-mail providers are people: the bundled list and the setting name those domains.
#include <gtest/gtest.h>

#include "TestEnvironment.h"
#include "core/MRVAvatarSource.h"
#include "foundation/NSUserDefaults.h"
#include "util/MRVFreeMailDomains.h"

namespace {

// ScopedTempHome gives an empty settings store, so only the bundled list applies at first. The
// cases expect case and a trailing dot to be ignored and subdomains to match. A look-alike such as
// "notgmail.com", or a listed name followed by further labels, must not match.
TEST(FreeMailDomains, BundledListAndSettingNameProvidersAndTheirSubdomains) {
  ScopedTempHome home;
  NSUserDefaults& store = NSUserDefaults::standardUserDefaults();
  const MRVSettings settings;
  for (const char* domain : {"gmail.com", "GMX.de", "web.de.", "proton.me", "outlook.com", "yahoo.com", "icloud.com",
                             "mx.googlemail.com"})
    EXPECT_TRUE(MRVIsFreeMailDomain(domain, settings)) << domain;
  for (const char* domain : {"northwind.example", "gmail.com.evil.test", "notgmail.com", "com", ""})
    EXPECT_FALSE(MRVIsFreeMailDomain(domain, settings)) << domain;

  // An array setting adds its entries, compared without regard to case and with their subdomains.
  store.setObject(PlistArray{PlistValue("mail.example"), PlistValue("Post.Test")}, kMRVFreeMailDomainsKey);
  EXPECT_TRUE(MRVIsFreeMailDomain("mail.example", settings));
  EXPECT_TRUE(MRVIsFreeMailDomain("eu.post.test", settings));
  // A single string is split on commas and blanks. It replaces the earlier array, so
  // "mail.example" stops matching.
  store.setObject(PlistValue("one.test, two.test three.test"), kMRVFreeMailDomainsKey);
  for (const char* domain : {"one.test", "two.test", "three.test"}) EXPECT_TRUE(MRVIsFreeMailDomain(domain, settings)) << domain;
  EXPECT_FALSE(MRVIsFreeMailDomain("mail.example", settings));
  EXPECT_TRUE(MRVIsFreeMailDomain("gmail.com", settings));  // the setting adds, never replaces
}

}  // namespace
