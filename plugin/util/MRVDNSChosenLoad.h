#pragma once
// A GET of an address that a sender's domain chose through DNS (a Libravatar server its SRV
// records name, the brand logo its BIMI record names): the host's name is looked up with our
// own resolver (so MIROVIA_DNS_SERVERS holds for it too), the load connects to that address,
// and it never connects to this machine or its network (the local-network check, on the
// address actually connected to). Everything DNS-chosen is fetched here.
//
// Threads: any; blocks its thread.
#include <cstddef>
#include <string>

#include "foundation/NSData.h"

struct MRVDNSChosenLoad {
  enum class Outcome {
    Answered,     // a response (any status): `status` and `body`
    Refused,      // no address, one on this machine or its network, or more than maxBytes
    Unreachable,  // DNS could not be asked, or the host could not be reached (`why`)
  };
  Outcome outcome = Outcome::Unreachable;
  long status = 0;
  NSData body;
  std::string why;

  static MRVDNSChosenLoad get(const std::string& url, double timeout, std::size_t maxBytes);
};
