#pragma once
// Brand logos for company mail (BIMI): a domain whose DMARC policy rejects or quarantines all
// unauthenticated mail (`_dmarc.<domain>`, else its organisational domain's) and that
// publishes a BIMI record (`default._bimi.<domain>`, else the organisational domain's) gets
// the SVG logo that record names, fetched over https and drawn only in the SVG Tiny
// Portable/Secure profile. The brand's own logo ranks above a site icon. Free-mail domains are
// skipped: their senders are people. Certificates (VMC) are not checked. On while MRVUseBIMI
// is on.
//
// The sender's domain chooses the logo's host, so the fetch refuses this machine and its
// network, and connects to the address our own DNS query gave (MIROVIA_DNS_SERVERS). The
// source (MRVMakeBIMISource) is a row of the source table, just above the company icon; a
// domain's addresses share its logo (the domain is the cache key).
//
// Threads: the lookup blocks its (loader queue) thread and keeps no state.
#include <functional>
#include <optional>
#include <string>

#include "appkit/NSImage.h"

inline constexpr const char* kMRVUseBIMIKey = "MRVUseBIMI";

namespace MRVBIMI {

inline constexpr double kLogoTimeout = 5;

enum class Outcome { Found, NoPicture, Unreachable };

struct LogoLocation {
  Outcome outcome = Outcome::NoPicture;  // Found: `url` is set
  std::optional<std::string> url;
};
// Where the brand's logo is, after the DMARC check; DNS that cannot be asked is Unreachable.
LogoLocation logoURLForDomain(const std::string& domain, const std::function<void(const std::string&)>& note = nullptr);

struct Result {
  Outcome outcome = Outcome::NoPicture;
  NSImageRef logo;  // `pixels` square
};
// The logo of `domain` drawn into a `pixels` square. A logo that cannot be fetched, is too
// large or is not in the profile is no picture; its host being unreachable is Unreachable.
Result find(const std::string& domain, int pixels, const std::function<void(const std::string&)>& note = nullptr);

}  // namespace MRVBIMI
