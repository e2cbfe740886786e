/*
 * Fetches a URL by first resolving its host through DNSResolver, then connecting the request to
 * the first address returned, with local-network targets refused and the body capped at maxBytes.
 * Failures are reported in the returned struct and never thrown: outcome starts as Unreachable,
 * and `why` carries the reason whenever no response was obtained.
 */
#include "util/MRVDNSChosenLoad.h"

#include "foundation/DNSResolver.h"
#include "foundation/NSURL.h"
#include "foundation/NSURLConnection.h"

MRVDNSChosenLoad MRVDNSChosenLoad::get(const std::string& url, double timeout, std::size_t maxBytes) {
  MRVDNSChosenLoad load;
  std::optional<NSURL> parsed = NSURL::URLWithString(url);
  // An unparsable URL, or one without a host, leaves `host` empty; the empty name is still asked
  // about, and its answer decides the outcome.
  const std::string host = parsed ? parsed->host().value_or("") : "";
  DNSAnswer<std::string> addresses = DNSResolver::queryAddresses(host);
  if (addresses.outcome == DNSOutcome::Unreachable) {
    load.why = "DNS could not be asked about " + host;
    return load;
  }
  // Any answer that was not Answered, such as a name with no records, counts as Refused rather
  // than Unreachable.
  if (addresses.outcome != DNSOutcome::Answered) {
    load.outcome = Outcome::Refused;
    load.why = host + " has no address";
    return load;
  }
  NSURLRequest request(url);
  request.timeoutInterval = timeout;
  request.maxResponseBytes = maxBytes;
  request.refusesLocalNetwork = true;
  // Only the first resolved record is tried; no other address is attempted if it fails.
  request.connectAddress = addresses.records.front();
  NSHTTPURLResponse response;
  NSError error;
  std::optional<NSData> body = NSURLConnection::sendSynchronousRequest(request, &response, &error);
  if (!body) {
    // A refused address or an over-large answer is the domain's doing, not the network's.
    load.outcome = error.isUnreachable() ? Outcome::Unreachable : Outcome::Refused;
    load.why = error.localizedDescription;
    return load;
  }
  load.outcome = Outcome::Answered;
  load.status = response.statusCode;
  load.body = std::move(*body);
  return load;
}
