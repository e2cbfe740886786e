#pragma once
// What a mail domain publishes in DNS about its brand: the DMARC record (`_dmarc.<domain>`)
// and the BIMI record (`default._bimi.<domain>`), read from TXT record text, and the
// organisational domain either falls back to. The readers take text from strangers: they
// answer nothing for anything but a well-formed record and never throw.
//
// Threads: any; nothing is kept between calls.
#include <optional>
#include <string>
#include <vector>

// A record longer than this is nobody's real DMARC or BIMI record and is not read.
inline constexpr std::size_t kMRVMaxBrandRecordLength = 2048;

enum class MRVDMARCPolicy { None, Quarantine, Reject };

struct MRVDMARCRecord {
  MRVDMARCPolicy policy = MRVDMARCPolicy::None;
  std::optional<MRVDMARCPolicy> subdomainPolicy;  // sp=
  int percent = 100;                              // pct=
};

// The one DMARC record among the TXT records of a name: nullopt when there is none, more than
// one, or it is malformed (no "v=DMARC1" first, no valid p=, a pct= that is no number 0-100).
std::optional<MRVDMARCRecord> MRVReadDMARCRecord(const std::vector<std::string>& txtRecords);

// Whether mail of `domain` is protected enough to show its brand: the policy that applies to
// it (sp= when the record is the organisational domain's and the domain is below it) is
// quarantine or reject, and it covers all mail (pct=100).
bool MRVDMARCAllowsBrand(const MRVDMARCRecord& record, bool recordIsOrganizationalDomains);

// The logo address of the one BIMI record among the TXT records of a name: nullopt when there
// is none, more than one, it is malformed (no "v=BIMI1" first), or its l= is missing, empty
// (the domain declines) or not an https URL with a host.
std::optional<std::string> MRVReadBIMILogoURL(const std::vector<std::string>& txtRecords);

// The registrable domain of `domain` by the public suffix list ("mail.example.co.uk" ->
// "example.co.uk"); nullopt when it has none (a public suffix itself, or no valid name).
std::optional<std::string> MRVOrganizationalDomain(const std::string& domain);

// Whether the TXT records hold any record that claims to be BIMI ("v=BIMI1" first), usable or
// not: a domain that publishes one, even one that declines, is not looked up further.
bool MRVHasBIMIRecord(const std::vector<std::string>& txtRecords);
