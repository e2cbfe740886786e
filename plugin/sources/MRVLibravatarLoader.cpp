/*
 * Finds Libravatar pictures. serversForDomain reads the sender domain's SRV records, the https
 * kind first and then the http kind. It resolves each chosen target to an address and builds base
 * URLs tied to that address. With no records of either kind, it falls back to the configured
 * central URL. find asks those servers in order for avatarPath and stops at the first real answer,
 * reporting Found, NoPicture or Unreachable. The source's lookUp turns only Found into a picture.
 */
#include "sources/MRVLibravatarLoader.h"

#include "core/MRVAvatar.h"
#include "core/MRVAvatarSource.h"
#include "foundation/DNSResolver.h"
#include "foundation/NSURLConnection.h"
#include "util/NSString+VLAdditions.h"

namespace {

class LibravatarSource : public MRVAvatarSource {
 public:
  MRVSourceInfo info() const override {
    return {MRVLibravatarLoader::kPriority, "MRVLibravatarLoaderQueue", "MRVLibravatarCache", "libravatar_overlay",
            "Libravatar"};
  }
  std::optional<MRVFoundPicture> lookUp(MRVLookupContext& context, std::size_t) const override {
    MRVLibravatar::Result result =
        MRVLibravatar::find(context.email(), context.size(), context.textSetting(kMRVLibravatarURLKey).value_or(""),
                            [&context](const std::string& what) { context.note(what); });
    if (result.outcome != MRVLibravatar::Outcome::Found) return std::nullopt;
    return MRVFoundPicture::withBytes(std::move(result.picture));
  }
};

}  // namespace

MRVLibravatarLoader& MRVLibravatarLoader::sharedLoader() { return sharedLoaderOf<MRVLibravatarLoader>(); }

MRVLibravatarLoader::MRVLibravatarLoader(std::shared_ptr<MRVAvatarLoaderDelegate> delegate)
    : MRVAvatarLoader(std::make_shared<LibravatarSource>(), std::move(delegate)) {}

namespace MRVLibravatar {

Servers serversForDomain(const std::string& domain, const std::string& centralURL) {
  struct Service {
    const char* prefix;
    const char* scheme;
    std::uint16_t defaultPort;
  };
  // The https kind is tried first; the http kind is queried only when the https kind yields no
  // answered, non-empty record set.
  static const Service kServices[] = {{"_avatars-sec._tcp.", "https", 443}, {"_avatars._tcp.", "http", 80}};
  for (const Service& service : kServices) {
    DNSAnswer<DNSSRVRecord> answer = DNSResolver::querySRV(service.prefix + domain);
    // A DNS failure on either kind ends the search with reachable false. find then reports
    // Unreachable instead of falling back to the central service.
    if (answer.outcome == DNSOutcome::Unreachable) return {false, {}};
    if (answer.outcome != DNSOutcome::Answered) continue;
    // Records that name only "." (no service here) send the domain on to the next kind.
    std::vector<DNSSRVRecord> targets = DNSResolver::orderedSRVTargets(std::move(answer.records), kMaxServers);
    if (targets.empty()) continue;
    Servers found;
    bool anyUnreachable = false;
    for (DNSSRVRecord& target : targets) {
      while (!target.target.empty() && target.target.back() == '.') target.target.pop_back();
      DNSAnswer<std::string> addresses = DNSResolver::queryAddresses(target.target);
      if (addresses.outcome == DNSOutcome::Unreachable) anyUnreachable = true;
      // A target with no address, or with port 0, is skipped. An unreachable address lookup is
      // only recorded.
      if (addresses.outcome != DNSOutcome::Answered || target.port == 0) continue;
      std::string base = std::string(service.scheme) + "://" + target.target;
      if (target.port != service.defaultPort) base += ":" + std::to_string(target.port);
      // The first resolved address becomes the request's connect address, and the server is marked
      // federated.
      found.servers.push_back({std::move(base), addresses.records.front(), true});
    }
    // Three targets that all fail to resolve, one of them unreachable, give no servers and
    // reachable false. If none was unreachable, the empty list stays reachable and find reports
    // NoPicture.
    found.reachable = !found.servers.empty() || !anyUnreachable;
    return found;
  }
  Servers central;
  std::string base = centralURL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (!base.empty()) central.servers.push_back({std::move(base), "", false});
  return central;
}

std::string avatarPath(const std::string& email, std::int64_t size) {
  return "/avatar/" + SHA256Email(email) + "?s=" + std::to_string(size) + "&d=404";
}

Result find(const std::string& email, std::int64_t size, const std::string& centralURL,
            const std::function<void(const std::string&)>& note) {
  auto tell = [&note](const std::string& what) {
    if (note) note(what);
  };
  std::optional<std::string> domain = MRVAvatar::domainForEmail(email);
  // An address without a domain gives the default Result, NoPicture.
  if (!domain || domain->empty()) return {};
  Servers servers = serversForDomain(*domain, centralURL);
  if (!servers.reachable) {
    tell("DNS could not be asked about " + *domain);
    return {Outcome::Unreachable, {}};
  }
  bool unreachable = false;
  for (const Server& server : servers.servers) {
    NSURLRequest request(server.baseURL + avatarPath(email, size));
    request.timeoutInterval = kRequestTimeout;
    request.maxResponseBytes = kMaxPictureBytes;
    // Only federated servers refuse local-network addresses.
    request.refusesLocalNetwork = server.federated;
    request.connectAddress = server.connectAddress;
    NSHTTPURLResponse response;
    NSError error;
    std::optional<NSData> body = NSURLConnection::sendSynchronousRequest(request, &response, &error);
    if (!body) {
      tell("asked " + MRVURLForLog(request.url) + ": " + error.localizedDescription);
      // A local-network refusal does not count as unreachable, so a domain whose servers are all
      // refused ends as NoPicture.
      if (error.code != kNSURLErrorLocalNetworkRefused) unreachable = true;
      continue;
    }
    // A body no longer than kMRVMaxEmptyBodyLength counts as no picture, even with status 200.
    if (response.statusCode == 200 && body->size() > kMRVMaxEmptyBodyLength) {
      tell("asked " + MRVURLForLog(request.url) + ": " + std::to_string(body->size()) + " bytes");
      return {Outcome::Found, std::move(*body)};
    }
    tell("asked " + MRVURLForLog(request.url) + ": status " + std::to_string(response.statusCode) + ", no picture");
    // Any answer that is not a picture ends the search at once; later servers are not asked.
    return {};
  }
  // Reached only when every server failed to answer, or when there were no servers.
  return {unreachable ? Outcome::Unreachable : Outcome::NoPicture, {}};
}

}  // namespace MRVLibravatar
