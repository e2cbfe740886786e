/*
 * Runs the Libravatar search as a source made by MRVMakeLibravatarSource. serversForDomain picks
 * SRV targets (https kind first, then http, else the central URL) and only checks that each target
 * is a name that can be queried. Fetches from federated servers go through MRVDNSChosenLoad, and
 * the central server is fetched with a plain request. find turns both kinds of fetch into one
 * MRVDNSChosenLoad result and handles them alike, stopping at the first server that answers.
 */
#include "sources/MRVLibravatarSource.h"

#include "core/MRVAvatar.h"
#include "core/MRVAvatarLoader.h"
#include "core/MRVAvatarSource.h"
#include "foundation/DNSResolver.h"
#include "foundation/NSURLConnection.h"
#include "util/MRVDNSChosenLoad.h"
#include "util/NSString+VLAdditions.h"

namespace {

class LibravatarSource : public MRVAvatarSource {
 public:
  std::optional<MRVFoundPicture> lookUp(MRVLookupContext& context, std::size_t) const override {
    MRVLibravatar::Result result =
        MRVLibravatar::find(context.email(), context.size(), context.textSetting(kMRVLibravatarURLKey).value_or(""),
                            [&context](const std::string& what) { context.note(what); });
    if (result.outcome != MRVLibravatar::Outcome::Found) return std::nullopt;
    return MRVFoundPicture::withBytes(std::move(result.picture));
  }
};

}  // namespace

std::shared_ptr<const MRVAvatarSource> MRVMakeLibravatarSource() { return std::make_shared<LibravatarSource>(); }

namespace MRVLibravatar {

Servers serversForDomain(const std::string& domain, const std::string& centralURL) {
  struct Service {
    const char* prefix;
    const char* scheme;
    std::uint16_t defaultPort;
  };
  static const Service kServices[] = {{"_avatars-sec._tcp.", "https", 443}, {"_avatars._tcp.", "http", 80}};
  for (const Service& service : kServices) {
    DNSAnswer<DNSSRVRecord> answer = DNSResolver::querySRV(service.prefix + domain);
    // A DNS failure returns reachable false, so find reports Unreachable without trying the
    // central service.
    if (answer.outcome == DNSOutcome::Unreachable) return {false, {}};
    if (answer.outcome != DNSOutcome::Answered) continue;
    // Records that name only "." (no service here) send the domain on to the next kind.
    std::vector<DNSSRVRecord> targets = DNSResolver::orderedSRVTargets(std::move(answer.records), kMaxServers);
    if (targets.empty()) continue;
    Servers found;
    for (DNSSRVRecord& target : targets) {
      while (!target.target.empty() && target.target.back() == '.') target.target.pop_back();
      // Targets with port 0, or with names DNS cannot be asked about, are skipped; no address is
      // resolved here.
      if (target.port == 0 || !DNSResolver::isQueryableName(target.target)) continue;
      std::string base = std::string(service.scheme) + "://" + target.target;
      if (target.port != service.defaultPort) base += ":" + std::to_string(target.port);
      found.servers.push_back({std::move(base), true});
    }
    // Returned even when every target was skipped: an empty but reachable list, which find reports
    // as NoPicture.
    return found;
  }
  Servers central;
  std::string base = centralURL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (!base.empty()) central.servers.push_back({std::move(base), false});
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
    const std::string url = server.baseURL + avatarPath(email, size);
    MRVDNSChosenLoad load;
    if (server.federated) {
      // Federated servers get the same timeout and size cap as the central request.
      load = MRVDNSChosenLoad::get(url, kRequestTimeout, kMaxPictureBytes);
    } else {
      // The central service is the user's own setting: asked as configured.
      NSURLRequest request(url);
      request.timeoutInterval = kRequestTimeout;
      request.maxResponseBytes = kMaxPictureBytes;
      NSHTTPURLResponse response;
      NSError error;
      std::optional<NSData> body = NSURLConnection::sendSynchronousRequest(request, &response, &error);
      // A body counts as Answered. No body with an unreachable error counts as Unreachable. Any
      // other error counts as Refused, which passes the turn on without marking the search
      // unreachable.
      load.outcome = body                    ? MRVDNSChosenLoad::Outcome::Answered
                     : error.isUnreachable() ? MRVDNSChosenLoad::Outcome::Unreachable
                                             : MRVDNSChosenLoad::Outcome::Refused;
      load.status = response.statusCode;
      // An empty body stands in when nothing arrived, so the load always holds a status, a body
      // and a reason.
      load.body = body.value_or(NSData{});
      load.why = error.localizedDescription;
    }
    if (load.outcome != MRVDNSChosenLoad::Outcome::Answered) {
      tell("asked " + MRVURLForLog(url) + ": " + load.why);
      // Only Unreachable loads are recorded, so if every server refused, the result is NoPicture.
      if (load.outcome == MRVDNSChosenLoad::Outcome::Unreachable) unreachable = true;
      continue;
    }
    // A body no longer than kMRVMaxEmptyBodyLength counts as no picture, even with status 200.
    if (load.status == 200 && load.body.size() > kMRVMaxEmptyBodyLength) {
      tell("asked " + MRVURLForLog(url) + ": " + std::to_string(load.body.size()) + " bytes");
      return {Outcome::Found, std::move(load.body)};
    }
    tell("asked " + MRVURLForLog(url) + ": status " + std::to_string(load.status) + ", no picture");
    // The first real answer without a picture ends the search; later servers are not asked.
    return {};
  }
  // Reached only when no server answered, or when there were no servers.
  return {unreachable ? Outcome::Unreachable : Outcome::NoPicture, {}};
}

}  // namespace MRVLibravatar
