#pragma once
// Dialling a peer address text within a deadline. IP literals connect directly; host names
// go through the process's name-lookup cache, whose lookups run on their own "orv-peer-dns"
// threads (at most 4 at a time) so that a slow resolver never holds a caller past its
// deadline.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/tcp.h"
#include "util/operation_context.h"
#include "util/result.h"

namespace orv::p2p {

inline constexpr size_t kDnsCacheEntries = 64;
inline constexpr std::chrono::seconds kDnsEntryLifetime{60};
// More pending lookups than this and a new name is refused.
inline constexpr size_t kDnsMaxPendingLookups = 4;
inline constexpr size_t kDnsMaxAddresses = 32;
inline constexpr std::chrono::milliseconds kDnsWaitPoll{10};

inline constexpr std::string_view kDnsResolverBusy =
    "DNS resolver capacity busy; retry on the next bounded sync pass";

// Resolves "host:port" to socket addresses; runs on a lookup thread.
using HostResolver =
    std::function<Result<std::vector<platform::SocketAddress>>(const std::string& host_port)>;

// Finished lookups are kept for 60 s from their start, failures too; a pending lookup is
// shared by every caller asking for the same text.
class DnsCache {
 public:
  // `now` is the clock of the entries' ages (tests move it; waits use the real clock).
  explicit DnsCache(HostResolver resolver,
                    std::function<MonotonicInstant()> now = [] { return std::chrono::steady_clock::now(); });
  DnsCache(const DnsCache&) = delete;
  DnsCache& operator=(const DnsCache&) = delete;

  // The addresses of `address` (as the caller wrote it), waiting no later than `deadline`
  // and the context's deadline. A wait that runs out leaves the lookup running.
  Result<std::vector<platform::SocketAddress>> lookup(const std::string& address,
                                                      MonotonicInstant deadline);

  size_t size();

 private:
  struct Slot;

  HostResolver resolver_;
  std::function<MonotonicInstant()> now_;
  std::mutex mutex_;
  bool poisoned_ = false;
  std::map<std::string, std::shared_ptr<Slot>> entries_;
};

// The process's cache, backed by the system resolver.
DnsCache& process_dns_cache();

// The share of `remaining` for candidate `index` of `count`: remaining / (count − index).
std::chrono::nanoseconds connect_attempt_share(std::chrono::nanoseconds remaining, size_t index,
                                               size_t count);

// A connected socket in blocking mode with no-delay set. Fails with the context's errors,
// the lookup's, "no socket addresses for {address}" or "could not connect to {address}"
// caused by the last candidate's failure.
Result<platform::TcpSocket> connect_peer(std::string_view address, std::chrono::nanoseconds timeout);
Result<platform::TcpSocket> connect_peer(std::string_view address, std::chrono::nanoseconds timeout,
                                         DnsCache& cache);

}  // namespace orv::p2p
