#pragma once
// DNS queries for what a sender's domain publishes (SRV and TXT records) and the addresses of
// the hosts they name, on c-ares. Each query has a time-out of its own and never waits longer.
// The servers are the system's (/etc/resolv.conf), or only those the environment variable
// MIROVIA_DNS_SERVERS lists ("127.0.0.1:5353", comma-separated; tests and the demo).
//
// A query answers one of three outcomes: records, "no such record" (the name or the record
// type does not exist), or "could not be reached" (time-out, server failure, refusal, broken
// answer, unusable server list). Callers treat the last as the service being unreachable,
// never as "no picture".
//
// Threads: any; each query blocks its thread and shares nothing with others.
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

inline constexpr const char* kMiroviaDNSServersVariable = "MIROVIA_DNS_SERVERS";

enum class DNSOutcome { Answered, NoSuchRecord, Unreachable };

struct DNSSRVRecord {
  std::string target;
  std::uint16_t priority = 0;
  std::uint16_t weight = 0;
  std::uint16_t port = 0;
};

template <typename Record>
struct DNSAnswer {
  DNSOutcome outcome = DNSOutcome::Unreachable;
  std::vector<Record> records;  // only when Answered (and then never empty)
};

namespace DNSResolver {

// The whole time one query may take, retries included.
inline constexpr double kDefaultTimeout = 3;

DNSAnswer<DNSSRVRecord> querySRV(const std::string& name, double timeout = kDefaultTimeout);
// Each record's character strings joined in order (a long record is split into strings of at
// most 255 bytes on the wire).
DNSAnswer<std::string> queryTXT(const std::string& name, double timeout = kDefaultTimeout);
// The numeric IPv4 and IPv6 addresses of a host name (a numeric name answers itself).
DNSAnswer<std::string> queryAddresses(const std::string& name, double timeout = kDefaultTimeout);

// SRV records in the order to try their targets: by priority, lowest first; within one
// priority drawn at random in proportion to weight (weight 0 only rarely first). Records whose
// target is "." (the service is decidedly not offered there) or empty are dropped. At most
// `maxTargets` are answered, so a domain with hundreds of records costs no more than a few.
std::vector<DNSSRVRecord> orderedSRVTargets(std::vector<DNSSRVRecord> records, std::size_t maxTargets,
                                            std::mt19937& random);
std::vector<DNSSRVRecord> orderedSRVTargets(std::vector<DNSSRVRecord> records, std::size_t maxTargets);

// Whether `name` can be asked at all: 1 to 253 bytes of letters, digits, '-', '_' and dots,
// no empty label and no label over 63 bytes. Names that fail are answered NoSuchRecord.
bool isQueryableName(const std::string& name);

}  // namespace DNSResolver
