/*
 * Finds brand logos for company mail. The source maps an address to its domain, skips empty and
 * free-mail domains, and asks MRVBIMI::find for a logo the size of an avatar. find calls
 * logoURLForDomain, which checks DMARC and then BIMI TXT records, each at the domain and else at
 * its organisational domain. It then fetches the named URL and draws it if it is SVG Tiny PS. DNS
 * that cannot be asked at any step yields Unreachable rather than NoPicture. Notes go to the
 * lookup context, and no state is kept between calls.
 */
#include "sources/MRVBIMISource.h"

#include "appkit/NSImageSVG.h"
#include "core/MRVAvatar.h"
#include "core/MRVAvatarLoader.h"
#include "core/MRVAvatarSource.h"
#include "foundation/DNSResolver.h"
#include "sources/MRVBrandRecords.h"
#include "util/MRVDNSChosenLoad.h"
#include "util/MRVFreeMailDomains.h"

namespace {

class BIMISource : public MRVAvatarSource {
 public:
  // All addresses of a domain share its logo.
  std::optional<std::string> cacheKeyForEmail(const std::string& email) const override {
    // The domain is the cache key, so every address that yields the same domain shares one cached
    // logo.
    return MRVAvatar::domainForEmail(email);
  }
  std::optional<MRVFoundPicture> lookUp(MRVLookupContext& context, std::size_t) const override {
    std::optional<std::string> domain = MRVAvatar::domainForEmail(context.email());
    if (!domain || domain->empty()) return std::nullopt;
    // Senders at free-mail providers are people, not the brand that runs the service.
    if (MRVIsFreeMailDomain(*domain, context.settings())) return std::nullopt;
    MRVBIMI::Result result = MRVBIMI::find(*domain, static_cast<int>(MRVAvatarLoader::kAvatarSide),
                                           [&context](const std::string& what) { context.note(what); });
    if (result.outcome != MRVBIMI::Outcome::Found) return std::nullopt;
    MRVFoundPicture found;
    found.image = std::move(result.logo);
    // Must match cacheKeyForEmail, or the stored logo would not be found under the key later
    // lookups use.
    found.cacheKey = *domain;
    return found;
  }
};

}  // namespace

std::shared_ptr<const MRVAvatarSource> MRVMakeBIMISource() { return std::make_shared<BIMISource>(); }

namespace MRVBIMI {
namespace {

struct TXTLookup {
  // False only when the resolver reports Unreachable. True with no records means DNS was asked and
  // had nothing.
  bool reachable = true;
  std::vector<std::string> records;
};

TXTLookup txt(const std::string& name) {
  DNSAnswer<std::string> answer = DNSResolver::queryTXT(name);
  if (answer.outcome == DNSOutcome::Unreachable) return {false, {}};
  return {true, std::move(answer.records)};
}

}  // namespace

LogoLocation logoURLForDomain(const std::string& domain, const std::function<void(const std::string&)>& note) {
  auto tell = [&note](const std::string& what) {
    if (note) note(what);
  };
  const std::optional<std::string> organizational = MRVOrganizationalDomain(domain);
  // True only when the organisational domain differs from the domain, so only a subdomain ever
  // falls back.
  const bool below = organizational && *organizational != domain;

  TXTLookup dmarc = txt("_dmarc." + domain);
  if (!dmarc.reachable) return {Outcome::Unreachable, {}};
  std::optional<MRVDMARCRecord> policy = MRVReadDMARCRecord(dmarc.records);
  bool atOrganizationalDomain = false;
  // Falls back only when the domain itself has no readable policy. The flag lets
  // MRVDMARCAllowsBrand judge a policy inherited from the organisational domain.
  if (!policy && below) {
    dmarc = txt("_dmarc." + *organizational);
    if (!dmarc.reachable) return {Outcome::Unreachable, {}};
    policy = MRVReadDMARCRecord(dmarc.records);
    atOrganizationalDomain = true;
  }
  if (!policy || !MRVDMARCAllowsBrand(*policy, atOrganizationalDomain)) {
    tell("no enforcing DMARC policy for " + domain);
    // An empty LogoLocation means NoPicture with no URL.
    return {};
  }

  TXTLookup bimi = txt("default._bimi." + domain);
  if (!bimi.reachable) return {Outcome::Unreachable, {}};
  // The BIMI fallback is decided by itself: it can apply even when DMARC was found at the domain.
  if (!MRVHasBIMIRecord(bimi.records) && below) {
    bimi = txt("default._bimi." + *organizational);
    if (!bimi.reachable) return {Outcome::Unreachable, {}};
  }
  std::optional<std::string> url = MRVReadBIMILogoURL(bimi.records);
  if (!url) {
    tell("no usable BIMI record for " + domain);
    return {};
  }
  return {Outcome::Found, std::move(url)};
}

Result find(const std::string& domain, int pixels, const std::function<void(const std::string&)>& note) {
  auto tell = [&note](const std::string& what) {
    if (note) note(what);
  };
  LogoLocation location = logoURLForDomain(domain, note);
  if (location.outcome != Outcome::Found) return {location.outcome, nullptr};

  MRVDNSChosenLoad load = MRVDNSChosenLoad::get(*location.url, kLogoTimeout, SVGLimits::kMaxBytes);
  if (load.outcome != MRVDNSChosenLoad::Outcome::Answered) {
    tell("asked " + MRVURLForLog(*location.url) + ": " + load.why);
    // Only an unreachable load becomes Unreachable; every other failed load counts as no picture.
    return {load.outcome == MRVDNSChosenLoad::Outcome::Unreachable ? Outcome::Unreachable : Outcome::NoPicture, nullptr};
  }
  if (load.status != 200) {
    tell("asked " + MRVURLForLog(*location.url) + ": status " + std::to_string(load.status));
    return {};
  }
  std::string why;
  if (!SVGConformsToProfile(load.body, SVGProfile::TinyPS, &why)) {
    tell("the logo of " + domain + " is not SVG Tiny PS: " + why);
    return {};
  }
  NSImageRef logo = NSImageFromSVG(load.body, SVGProfile::TinyPS, pixels);
  // An SVG that passes the profile check but does not draw is no picture, and nothing is noted.
  if (!logo) return {};
  tell("drew the logo of " + domain + " from " + MRVURLForLog(*location.url));
  return {Outcome::Found, std::move(logo)};
}

}  // namespace MRVBIMI
