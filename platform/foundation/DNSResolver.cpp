#include "foundation/DNSResolver.h"

#include "foundation/CurrentLoadWatcher.h"

#include <ares.h>
#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netinet/in.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>

namespace {

using Clock = std::chrono::steady_clock;

// ares_library_init runs once per process, before the first channel is created.
void initialiseLibraryOnce() {
  static std::once_flag once;
  std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
}

// A missing name or a missing record is the only "no such record" case; every other failure,
// cancellation included, counts as unreachable.
DNSOutcome outcomeOfStatus(int status) {
  if (status == ARES_ENODATA || status == ARES_ENOTFOUND) return DNSOutcome::NoSuchRecord;
  return DNSOutcome::Unreachable;
}

// One c-ares channel for one query, driven on the calling thread until the answer or the
// deadline. The callback runs inside process(); it fills whatever the query type needs.
class Query {
 public:
  explicit Query(double timeout) : deadline_(Clock::now() + toDuration(timeout)) {
    initialiseLibraryOnce();
    ares_options options{};
    int mask = ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_FLAGS;
    // Two tries share the whole time; the loop below also stops at the deadline.
    options.timeout = static_cast<int>(std::clamp(timeout * 500.0, 50.0, 30000.0));
    options.tries = 2;
    options.flags = ARES_FLAG_NOSEARCH | ARES_FLAG_NOALIASES;
    const char* servers = std::getenv(kMiroviaDNSServersVariable);
    // An empty value counts as unset, leaving the system resolver configuration in use.
    const bool ownServers = servers && *servers;
    static char dnsOnly[] = "b";  // the hosts file would answer beside the servers named
    if (ownServers) {
      options.lookups = dnsOnly;
      mask |= ARES_OPT_LOOKUPS;
    }
    usable_ = ares_init_options(&channel_, &options, mask) == ARES_SUCCESS;
    // A server list that c-ares rejects makes the query unusable rather than falling back to the
    // system servers.
    if (usable_ && ownServers) usable_ = ares_set_servers_ports_csv(channel_, servers) == ARES_SUCCESS;
  }
  ~Query() {
    if (channel_) ares_destroy(channel_);
  }
  Query(const Query&) = delete;
  Query& operator=(const Query&) = delete;

  bool usable() const { return usable_; }
  ares_channel channel() const { return channel_; }
  void finish() { done_ = true; }

  // Runs the channel until the callback called finish() or the deadline passed.
  void run() {
    // The deadline is checked before each wait. ares_cancel then runs the callback, which also
    // calls finish.
    while (!done_) {
      const auto now = Clock::now();
      if (now >= deadline_) {
        ares_cancel(channel_);  // calls the callback with ARES_ECANCELLED
        done_ = true;
        break;
      }
      ares_socket_t sockets[ARES_GETSOCK_MAXNUM];
      const int bits = ares_getsock(channel_, sockets, ARES_GETSOCK_MAXNUM);
      pollfd fds[ARES_GETSOCK_MAXNUM];
      nfds_t count = 0;
      for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
        short events = 0;
        if (ARES_GETSOCK_READABLE(bits, i)) events |= POLLIN;
        if (ARES_GETSOCK_WRITABLE(bits, i)) events |= POLLOUT;
        if (!events) continue;
        fds[count++] = pollfd{sockets[i], events, 0};
      }
      // Never waiting past the deadline is passed to ares_timeout as the upper bound, so c-ares
      // can only shorten the wait for its own retries.
      const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline_ - now);
      timeval most{static_cast<time_t>(left.count() / 1000000), static_cast<suseconds_t>(left.count() % 1000000)};
      timeval wait{};
      ares_timeout(channel_, &most, &wait);
      // Microseconds are rounded up to whole milliseconds, and at least 1 ms is waited, so poll
      // never returns at once and spins.
      const int ms = static_cast<int>(wait.tv_sec * 1000 + (wait.tv_usec + 999) / 1000);
      const int ready = poll(fds, count, std::max(ms, 1));
      if (ready <= 0) {
        // With no socket ready, c-ares is still called so it can notice expired tries and send
        // retries.
        ares_process_fd(channel_, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // time-outs and retries
        continue;
      }
      for (nfds_t i = 0; i < count; ++i) {
        // Errors and hang-ups are handed over as readable, so c-ares reads the socket and sees the
        // failure.
        const bool in = fds[i].revents & (POLLIN | POLLERR | POLLHUP);
        const bool out = fds[i].revents & POLLOUT;
        if (in || out) ares_process_fd(channel_, in ? fds[i].fd : ARES_SOCKET_BAD, out ? fds[i].fd : ARES_SOCKET_BAD);
      }
    }
  }

 private:
  static Clock::duration toDuration(double seconds) {
    // The timeout is clamped to between 0.01 and 60 seconds before it becomes the deadline.
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(std::clamp(seconds, 0.01, 60.0)));
  }
  ares_channel channel_ = nullptr;
  bool usable_ = false;
  bool done_ = false;
  Clock::time_point deadline_;
};

// The DNS servers as a service the thread's load watcher knows: "dns://<first server>/", or
// "dns://resolver/" for the system's.
std::string dnsService() {
  // Only the text before the first comma is used; with the variable unset or its first entry
  // empty, the name "resolver" is used.
  const char* servers = std::getenv(kMiroviaDNSServersVariable);
  std::string first = servers ? servers : "";
  first = first.substr(0, first.find(','));
  return "dns://" + (first.empty() ? std::string("resolver") : first) + "/";
}

// Runs `query` as a load the thread's watcher sees: a paused DNS service answers Unreachable at
// once, and an unreachable answer counts as a failure to reach it.
template <typename Record, typename Query>
DNSAnswer<Record> watched(Query&& query) {
  // Without a watcher on this thread, the query runs unobserved.
  NSURLLoadWatcher* watcher = NSURLCurrentLoadWatcher();
  if (!watcher) return query();
  const NSURLRequest request(dnsService());
  // When the watcher holds the load back, a default-constructed answer is returned without asking
  // any server.
  if (watcher->willLoad(request)) return {};
  DNSAnswer<Record> answer = query();
  NSError failure("NSURLErrorDomain", -1003, "DNS could not be asked", NSURLFailureKind::CannotConnect);
  failure.failingURL = request.url;
  // The watcher is told of a failure only for an Unreachable outcome; a missing record still
  // counts as a successful load.
  watcher->didLoad(request, answer.outcome == DNSOutcome::Unreachable ? &failure : nullptr);
  return answer;
}

DNSAnswer<std::string> lookUpAddresses(const std::string& name, double timeout);

// Lives on the caller's stack for the duration of Query::run, which is the only time the callback
// can fire.
template <typename Record>
struct RecordState {
  Query* query;
  DNSAnswer<Record> answer;
  std::function<int(const unsigned char*, int, std::vector<Record>&)> parse;
};

template <typename Record>
void onRecordAnswer(void* arg, int status, int, unsigned char* buffer, int length) {
  auto* state = static_cast<RecordState<Record>*>(arg);
  // finish comes first, so run stops whatever the outcome.
  state->query->finish();
  if (status != ARES_SUCCESS) {
    state->answer.outcome = outcomeOfStatus(status);
    return;
  }
  std::vector<Record> records;
  const int parsed = state->parse(buffer, length, records);
  if (parsed != ARES_SUCCESS) {
    state->answer.outcome = outcomeOfStatus(parsed);
  } else if (records.empty()) {
    state->answer.outcome = DNSOutcome::NoSuchRecord;
  } else {
    state->answer.outcome = DNSOutcome::Answered;
    state->answer.records = std::move(records);
  }
}

template <typename Record>
DNSAnswer<Record> queryRecords(const std::string& name, int type, double timeout,
                               std::function<int(const unsigned char*, int, std::vector<Record>&)> parse) {
  // Malformed names are refused before any watcher or network is involved.
  if (!DNSResolver::isQueryableName(name)) return {DNSOutcome::NoSuchRecord, {}};
  return watched<Record>([&]() -> DNSAnswer<Record> {
    Query query(timeout);
    if (!query.usable()) return {};
    RecordState<Record> state{&query, {}, std::move(parse)};
    ares_query(query.channel(), name.c_str(), ns_c_in, type, &onRecordAnswer<Record>, &state);
    query.run();
    return state.answer;
  });
}

}  // namespace

namespace DNSResolver {

// Names are limited to 253 characters, and labels to 1 to 63 letters, digits, hyphens or
// underscores. An empty label, as in ".a" or "a..b", is rejected.
bool isQueryableName(const std::string& name) {
  if (name.empty() || name.size() > 253) return false;
  std::size_t label = 0;
  for (char c : name) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!allowed || ++label > 63) return false;
  }
  return true;  // a trailing dot (the root) is fine
}

std::vector<DNSSRVRecord> orderedSRVTargets(std::vector<DNSSRVRecord> records, std::size_t maxTargets,
                                            std::mt19937& random) {
  // Records without a target, or with "." as the target, are removed first.
  std::erase_if(records, [](const DNSSRVRecord& r) { return r.target.empty() || r.target == "."; });
  // The sort is stable, so records of equal priority keep their relative order until they are
  // shuffled.
  std::stable_sort(records.begin(), records.end(),
                   [](const DNSSRVRecord& a, const DNSSRVRecord& b) { return a.priority < b.priority; });
  std::vector<DNSSRVRecord> ordered;
  auto group = records.begin();
  while (group != records.end() && ordered.size() < maxTargets) {
    auto groupEnd = std::find_if(group, records.end(), [&](const DNSSRVRecord& r) { return r.priority != group->priority; });
    std::vector<DNSSRVRecord> left(group, groupEnd);
    // In any order, but zero weights first, so the running sums give them their small chance
    // (and records that all weigh 0 are taken in random order).
    std::shuffle(left.begin(), left.end(), random);
    std::stable_partition(left.begin(), left.end(), [](const DNSSRVRecord& r) { return r.weight == 0; });
    while (!left.empty() && ordered.size() < maxTargets) {
      std::uint64_t total = 0;
      for (const DNSSRVRecord& r : left) total += r.weight;
      // The pick is uniform over 0 to total, inclusive. For example, with weights 0, 10 and 30, a
      // pick of 0 takes the weight-0 record, 5 takes the second, and 25 takes the third. With all
      // weights 0, the total and the pick are both 0, so the first record of the shuffled list is
      // taken.
      const std::uint64_t pick = std::uniform_int_distribution<std::uint64_t>(0, total)(random);
      std::uint64_t running = 0;
      auto chosen = left.begin();
      for (; chosen != left.end(); ++chosen) {
        running += chosen->weight;
        if (running >= pick) break;
      }
      if (chosen == left.end()) chosen = std::prev(left.end());
      ordered.push_back(std::move(*chosen));
      // The chosen record is removed, and the next draw uses the reduced total.
      left.erase(chosen);
    }
    group = groupEnd;
  }
  return ordered;
}

std::vector<DNSSRVRecord> orderedSRVTargets(std::vector<DNSSRVRecord> records, std::size_t maxTargets) {
  // Each thread gets its own generator, seeded once, so no locking is needed.
  thread_local std::mt19937 random{std::random_device{}()};
  return orderedSRVTargets(std::move(records), maxTargets, random);
}

DNSAnswer<DNSSRVRecord> querySRV(const std::string& name, double timeout) {
  return queryRecords<DNSSRVRecord>(name, ns_t_srv, timeout,
                                    [](const unsigned char* buffer, int length, std::vector<DNSSRVRecord>& out) {
                                      ares_srv_reply* reply = nullptr;
                                      const int status = ares_parse_srv_reply(buffer, length, &reply);
                                      for (ares_srv_reply* r = reply; r; r = r->next)
                                        out.push_back({r->host ? r->host : "", r->priority, r->weight, r->port});
                                      if (reply) ares_free_data(reply);
                                      return status;
                                    });
}

DNSAnswer<std::string> queryTXT(const std::string& name, double timeout) {
  return queryRecords<std::string>(name, ns_t_txt, timeout,
                                   [](const unsigned char* buffer, int length, std::vector<std::string>& out) {
                                     ares_txt_ext* reply = nullptr;
                                     const int status = ares_parse_txt_reply_ext(buffer, length, &reply);
                                     for (ares_txt_ext* r = reply; r; r = r->next) {
                                       // A TXT record can arrive in several chunks; record_start
                                       // begins a new string, and each following chunk is appended
                                       // to it. The empty check covers a first chunk not marked as
                                       // a start.
                                       if (r->record_start || out.empty()) out.emplace_back();
                                       out.back().append(reinterpret_cast<const char*>(r->txt), r->length);
                                     }
                                     if (reply) ares_free_data(reply);
                                     return status;
                                   });
}

DNSAnswer<std::string> queryAddresses(const std::string& name, double timeout) {
  // A name containing ":" is passed on even though isQueryableName rejects it, which lets IPv6
  // literals through to getaddrinfo.
  if (!isQueryableName(name) && name.find(':') == std::string::npos) return {DNSOutcome::NoSuchRecord, {}};
  return watched<std::string>([&] { return lookUpAddresses(name, timeout); });
}

}  // namespace DNSResolver

namespace {

DNSAnswer<std::string> lookUpAddresses(const std::string& name, double timeout) {
  Query query(timeout);
  if (!query.usable()) return {};
  struct State {
    Query* query;
    DNSAnswer<std::string> answer;
  } state{&query, {}};
  ares_addrinfo_hints hints{};
  // Both IPv4 and IPv6 addresses are asked for, and ARES_AI_NOSORT keeps them in the order c-ares
  // received them.
  hints.ai_family = AF_UNSPEC;
  hints.ai_flags = ARES_AI_NOSORT;
  ares_getaddrinfo(
      query.channel(), name.c_str(), nullptr, &hints,
      [](void* arg, int status, int, ares_addrinfo* result) {
        auto* s = static_cast<State*>(arg);
        s->query->finish();
        if (status != ARES_SUCCESS) {
          s->answer.outcome = outcomeOfStatus(status);
        } else {
          for (ares_addrinfo_node* node = result ? result->nodes : nullptr; node; node = node->ai_next) {
            char text[INET6_ADDRSTRLEN] = {0};
            const void* address = nullptr;
            if (node->ai_family == AF_INET)
              address = &reinterpret_cast<const sockaddr_in*>(node->ai_addr)->sin_addr;
            else if (node->ai_family == AF_INET6)
              address = &reinterpret_cast<const sockaddr_in6*>(node->ai_addr)->sin6_addr;
            // Addresses are compared as text, so an address returned twice is listed once.
            if (address && inet_ntop(node->ai_family, address, text, sizeof text)) {
              if (std::find(s->answer.records.begin(), s->answer.records.end(), text) == s->answer.records.end())
                s->answer.records.emplace_back(text);
            }
          }
          // A successful lookup that yields no IPv4 or IPv6 address is reported as NoSuchRecord.
          s->answer.outcome = s->answer.records.empty() ? DNSOutcome::NoSuchRecord : DNSOutcome::Answered;
        }
        if (result) ares_freeaddrinfo(result);
      },
      &state);
  query.run();
  return state.answer;
}

}  // namespace
