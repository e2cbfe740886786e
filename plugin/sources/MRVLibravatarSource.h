#pragma once
// Pictures from Libravatar, which is federated: a domain names its own avatar servers in DNS
// (`_avatars-sec._tcp.<domain>` for https, else `_avatars._tcp.<domain>` for http, SRV
// records chosen by priority and weight); a domain that names none is served by the central
// service, the setting MRVLibravatarURL. Every server is asked for
// /avatar/<SHA-256 of the address>?s=<size>&d=404. Off unless MRVUseLibravatar is on.
//
// The sender's domain chooses the federated servers, so they are fetched as DNS-chosen
// addresses (util/MRVDNSChosenLoad.h). The source (MRVMakeLibravatarSource) is a row of the
// source table, just below Gravatar.
//
// Threads: the lookup blocks its (loader queue) thread and keeps no state.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "foundation/NSData.h"

inline constexpr const char* kMRVLibravatarURLKey = "MRVLibravatarURL";
inline constexpr const char* kMRVUseLibravatarKey = "MRVUseLibravatar";

namespace MRVLibravatar {

// A domain's records may name hundreds of servers; this many are tried at most.
inline constexpr std::size_t kMaxServers = 3;
inline constexpr double kRequestTimeout = 10;
inline constexpr std::size_t kMaxPictureBytes = 1024 * 1024;

struct Server {
  std::string baseURL;  // "https://avatars.example.com:8443", no trailing slash
  bool federated = false;  // named by the domain (fetched as DNS-chosen), not the central service
};

struct Servers {
  bool reachable = true;  // false: DNS could not be asked, so nothing is known
  std::vector<Server> servers;
};

// The servers to ask for addresses at `domain`, in order; the central service (when its URL
// is not empty) only when the domain has no SRV record of either kind.
Servers serversForDomain(const std::string& domain, const std::string& centralURL);

// "/avatar/<SHA-256 of the normalised address>?s=<size>&d=404"
std::string avatarPath(const std::string& email, std::int64_t size);

enum class Outcome { Found, NoPicture, Unreachable };
struct Result {
  Outcome outcome = Outcome::NoPicture;
  NSData picture;
};

// Asks the servers in turn until one answers: a picture (status 200 and more than a few
// bytes), or no picture (any other answer). A server that cannot be reached, or that the
// local-network check refuses, passes the turn on; when every one failed to answer and at least
// one could not be reached, the answer is Unreachable. `note` hears what was tried.
Result find(const std::string& email, std::int64_t size, const std::string& centralURL,
            const std::function<void(const std::string&)>& note = nullptr);

}  // namespace MRVLibravatar
