// What a domain publishes about its brand is read strictly: only a single well-formed DMARC
// record with an enforcing policy over all mail, and a single BIMI record with an https logo.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sources/MRVBrandRecords.h"

namespace {

// atOrganizationalDomain means the record was found at the parent organisational domain while
// judging a subdomain, so sp= applies in place of p=. readable is whether parsing succeeded, and
// allows is the brand decision.
TEST(DMARCRecord, OnlyEnforcingPoliciesOverAllMailAllowABrand) {
  struct Case {
    std::vector<std::string> records;
    bool atOrganizationalDomain;
    bool readable;
    bool allows;
  };
  // Well formed but longer than 64 KiB, so it is treated as unreadable.
  const std::string longRecord = "v=DMARC1; p=reject; rua=mailto:" + std::string(64 * 1024, 'a') + "@x.test";
  // Tag names, values and spacing are read loosely. "v" must still come first, p must be one known
  // word appearing once, and pct must be a plain integer from 0 to 100 where only 100 allows. For
  // example, pct=50 parses but does not allow.
  const std::vector<Case> cases = {
      {{"v=DMARC1; p=reject"}, false, true, true},
      {{"v=DMARC1;p=quarantine;"}, false, true, true},
      {{" v = DMARC1 ; P = Reject ; pct = 100 ; rua=mailto:d@x.test"}, false, true, true},
      {{"v=DMARC1; p=none"}, false, true, false},
      {{"v=DMARC1; p=reject; pct=50"}, false, true, false},
      {{"v=DMARC1; p=reject; pct=0"}, false, true, false},
      // sp= rules the subdomains of the organisational domain, not the domain itself.
      {{"v=DMARC1; p=reject; sp=none"}, true, true, false},
      {{"v=DMARC1; p=reject; sp=none"}, false, true, true},
      {{"v=DMARC1; p=none; sp=quarantine"}, true, true, true},
      {{"v=DMARC1; p=reject"}, true, true, true},
      // Broken or ambiguous records count as none.
      {{"v=DMARC1; p=rejected"}, false, false, false},
      {{"v=DMARC1; pct=100"}, false, false, false},
      {{"p=reject; v=DMARC1"}, false, false, false},
      {{"v=DMARC2; p=reject"}, false, false, false},
      {{"v=DMARC1; p=reject; p=none"}, false, false, false},
      {{"v=DMARC1; p=reject; pct=1e2"}, false, false, false},
      {{"v=DMARC1; p=reject; pct=101"}, false, false, false},
      {{"v=DMARC1; p=reject; sp=maybe"}, false, false, false},
      {{"v=DMARC1; p reject"}, false, false, false},
      {{"v=DMARC1; p=reject", "v=DMARC1; p=quarantine"}, false, false, false},
      {{longRecord}, false, false, false},
      {{}, false, false, false},
      // Other TXT records beside it do not matter.
      {{"google-site-verification=abc", "v=DMARC1; p=reject"}, false, true, true},
  };
  for (const Case& c : cases) {
    // Only the first 60 characters go into the trace, so the 64 KiB case does not flood failure
    // output.
    const std::string trace = c.records.empty() ? "(none)" : c.records.front().substr(0, 60);
    std::optional<MRVDMARCRecord> record = MRVReadDMARCRecord(c.records);
    EXPECT_EQ(record.has_value(), c.readable) << trace;
    // The && short-circuits, so an unreadable record always counts as not allowing.
    EXPECT_EQ(record && MRVDMARCAllowsBrand(*record, c.atOrganizationalDomain), c.allows) << trace;
  }
}

// l= must name exactly one https URL that has a host, v=BIMI1 must come first, other tags such as
// a= are ignored, and two BIMI records or an oversized one give nothing. The 300-character path
// shows that a value longer than one DNS string's 255 bytes is still accepted.
TEST(BIMIRecord, OnlyAnHttpsLogoOfASingleRecordIsRead) {
  struct Case {
    std::vector<std::string> records;
    std::optional<std::string> logo;
  };
  const std::vector<Case> cases = {
      {{"v=BIMI1; l=https://brand.example.test/logo.svg"}, "https://brand.example.test/logo.svg"},
      {{"v=BIMI1;l=https://brand.example.test/logo.svg;a=https://brand.example.test/vmc.pem"},
       "https://brand.example.test/logo.svg"},
      // Split across strings and joined by the resolver, as a long record arrives.
      {{std::string("v=BIMI1; l=https://brand.example.test/") + std::string(300, 'p') + ".svg"},
       std::string("https://brand.example.test/") + std::string(300, 'p') + ".svg"},
      {{"v=BIMI1;"}, std::nullopt},
      {{"v=BIMI1; l="}, std::nullopt},
      {{"v=BIMI1; l=http://brand.example.test/logo.svg"}, std::nullopt},
      {{"v=BIMI1; l=data:image/svg+xml;base64,PHN2Zz4="}, std::nullopt},
      {{"v=BIMI1; l=file:///etc/passwd"}, std::nullopt},
      {{"v=BIMI1; l=https:///logo.svg"}, std::nullopt},
      {{"v=BIMI1; l=https://a.test/1.svg,https://b.test/2.svg"}, std::nullopt},
      {{"l=https://brand.example.test/logo.svg; v=BIMI1"}, std::nullopt},
      {{"v=BIMI1; l=https://a.test/1.svg", "v=BIMI1; l=https://b.test/2.svg"}, std::nullopt},
      {{"v=BIMI1; l=https://a.test/" + std::string(64 * 1024, 'x')}, std::nullopt},
      {{"v=spf1 -all", "v=BIMI1; l=https://a.test/1.svg"}, "https://a.test/1.svg"},
  };
  for (const Case& c : cases) {
    // back() is used because the BIMI record is last in the mixed case.
    const std::string trace = c.records.empty() ? "(none)" : c.records.back().substr(0, 60);
    EXPECT_EQ(MRVReadBIMILogoURL(c.records), c.logo) << trace;
  }
}

// The name is lowercased and its trailing dot is dropped. A name that is itself a public suffix,
// or is empty, has no organisational domain. The "test" suffix is treated as public too:
// shop.brand.test gives brand.test.
TEST(OrganizationalDomain, FollowsThePublicSuffixList) {
  EXPECT_EQ(MRVOrganizationalDomain("news.mail.example.co.uk"), "example.co.uk");
  EXPECT_EQ(MRVOrganizationalDomain("Example.COM."), "example.com");
  EXPECT_EQ(MRVOrganizationalDomain("shop.brand.test"), "brand.test");
  EXPECT_EQ(MRVOrganizationalDomain("co.uk"), std::nullopt);
  EXPECT_EQ(MRVOrganizationalDomain(""), std::nullopt);
}

}  // namespace
