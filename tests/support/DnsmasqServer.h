#pragma once
// A real DNS server (dnsmasq) on 127.0.0.1 for tests: answers the SRV, TXT and address records
// it is given, and "no such name" for any other name in the domains of those records; it asks
// no other server and reads neither the hosts file nor resolv.conf. Runs from construction to
// destruction, with its configuration in a private temporary directory.
//
// Point the resolver at it with ScopedEnvironment({{kMiroviaDNSServersVariable, servers()}}).
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

class DnsmasqServer {
 public:
  struct SRV {
    std::string name;  // "_avatars-sec._tcp.example.test"
    std::string target;
    std::uint16_t port = 0;
    std::uint16_t priority = 0;
    std::uint16_t weight = 0;
  };
  struct TXT {
    std::string name;
    // The record's character strings, each sent as one (at most 255 bytes each).
    std::vector<std::string> strings;
  };
  struct Address {
    std::string name;
    std::string address;  // numeric IPv4 or IPv6
  };
  struct Records {
    std::vector<SRV> srv;
    std::vector<TXT> txt;
    std::vector<Address> addresses;
  };

  explicit DnsmasqServer(const Records& records);
  ~DnsmasqServer();
  DnsmasqServer(const DnsmasqServer&) = delete;
  DnsmasqServer& operator=(const DnsmasqServer&) = delete;

  bool running() const { return pid_ > 0 && error_.empty(); }
  const std::string& error() const { return error_; }
  int port() const { return port_; }
  // "127.0.0.1:<port>", the value of MIROVIA_DNS_SERVERS that asks this server alone.
  std::string servers() const;
  // Queries answered so far, as dnsmasq logged them.
  std::string log() const;

 private:
  std::string dir_;
  std::string error_;
  pid_t pid_ = -1;
  int port_ = -1;
};
