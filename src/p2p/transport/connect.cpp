/*
 * Connects to a peer address under one deadline that covers both the name lookup and the
 * connection attempts. An IP literal is its own single candidate; other text goes to the cache,
 * where a slot is found or created, filled by a resolver thread and polled by the waiting callers.
 * The candidates are then tried in order, each with a share of the time left. Locks nest one way,
 * the cache mutex before a slot's, and the resolver itself runs with neither held.
 */
#include "p2p/transport/connect.h"

#include <algorithm>
#include <optional>
#include <thread>
#include <variant>

#include <fmt/format.h>

#include "platform/thread.h"

namespace orv::p2p {

using platform::SocketAddress;
using platform::TcpSocket;
using std::chrono::nanoseconds;

// One lookup, owned jointly by the map, the resolver thread and the callers waiting on it, so
// erasing the map entry does not disturb them. `state` leaves pending once and then stays as it
// is. `started_at` is set before the thread starts and not written again, so it is read without
// the slot's mutex.
struct DnsCache::Slot {
  std::mutex mutex;
  bool poisoned = false;
  MonotonicInstant started_at;
  // Pending (monostate), the addresses, or the resolver's text.
  std::variant<std::monostate, std::vector<SocketAddress>, std::string> state;

  bool pending() {
    std::lock_guard lock(mutex);
    return !poisoned && std::holds_alternative<std::monostate>(state);
  }
};

DnsCache::DnsCache(HostResolver resolver, std::function<MonotonicInstant()> now)
    : resolver_(std::move(resolver)), now_(std::move(now)) {}

// Entries past their lifetime still count until the next lookup() sweeps them out.
size_t DnsCache::size() {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

Result<std::vector<SocketAddress>> DnsCache::lookup(const std::string& address,
                                                    MonotonicInstant deadline) {
  ORV_TRY(operation_time_remaining(deadline));
  std::shared_ptr<Slot> slot;
  {
    std::lock_guard lock(mutex_);
    if (poisoned_) return Error("DNS cache poisoned");
    const MonotonicInstant now = now_();
    // Age runs from the start of the lookup, and a pending slot is kept whatever its age. One that
    // takes 70 s therefore goes at the first sweep after it finishes, though callers already
    // waiting still get its result.
    std::erase_if(entries_, [&](const auto& entry) {
      return now - entry.second->started_at >= kDnsEntryLifetime && !entry.second->pending();
    });
    if (auto it = entries_.find(address); it != entries_.end()) {
      slot = it->second;
    } else {
      // Counted under the cache mutex, which stays held until the new entry is stored, so two
      // callers cannot both take the last free place.
      size_t pending = 0;
      for (const auto& entry : entries_) pending += entry.second->pending() ? 1 : 0;
      if (pending >= kDnsMaxPendingLookups) return Error(std::string(kDnsResolverBusy));
      if (entries_.size() >= kDnsCacheEntries) {
        // Evicts the finished entry that started earliest. Pending ones are passed over, since
        // dropping one would hide a running thread from the count above and let a second lookup
        // start for the same text.
        auto oldest = entries_.end();
        for (auto it2 = entries_.begin(); it2 != entries_.end(); ++it2) {
          if (it2->second->pending()) continue;
          if (oldest == entries_.end() || it2->second->started_at < oldest->second->started_at)
            oldest = it2;
        }
        if (oldest != entries_.end()) entries_.erase(oldest);
      }
      slot = std::make_shared<Slot>();
      slot->started_at = now;
      // Joined at process exit like every worker; a lookup ends by the resolver's own timeout.
      auto thread = platform::spawn_background_thread(
          "orv-peer-dns", [slot, address, resolver = resolver_] {
            // The slow call runs before the slot is locked; otherwise pending(), called under the
            // cache mutex, would block every lookup.
            Result<std::vector<SocketAddress>> found = resolver(address);
            std::lock_guard slot_lock(slot->mutex);
            if (slot->poisoned) return;
            if (found.ok()) {
              std::vector<SocketAddress> list = std::move(found).value();
              if (list.size() > kDnsMaxAddresses) list.resize(kDnsMaxAddresses);
              slot->state = std::move(list);
            } else {
              slot->state = found.error().full_text();
            }
          });
      // Nothing has been stored yet, so the next call for this address tries again instead of
      // waiting on a slot that no thread will fill.
      if (!thread.ok())
        return Error("could not start resolver for " + address).caused_by(thread.error());
      entries_.emplace(address, slot);
    }
  }
  for (;;) {
    // Checked on each round, so a cancellation or expired deadline ends only this caller's wait;
    // the thread still fills the slot for others.
    ORV_ASSIGN_OR_RETURN(nanoseconds remaining, operation_time_remaining(deadline));
    {
      std::lock_guard lock(slot->mutex);
      if (slot->poisoned) return Error("DNS result poisoned");
      if (auto* list = std::get_if<std::vector<SocketAddress>>(&slot->state)) return *list;
      if (auto* text = std::get_if<std::string>(&slot->state))
        return Error(fmt::format("bad peer address {}: {}", address, *text));
    }
    std::this_thread::sleep_for(std::min<nanoseconds>(remaining, kDnsWaitPoll));
  }
}

DnsCache& process_dns_cache() {
  // Allocated once and not deleted, so no destructor runs at process exit while a thread may still
  // be using the cache.
  static DnsCache* cache = new DnsCache([](const std::string& host_port) {
    return platform::resolve_host_port(host_port, kDnsMaxAddresses);
  });
  return *cache;
}

// With 9 s left and three candidates the first gets 3 s; if it fails at once, the second gets
// about 4.5 s. An index at or past `count` counts as one candidate left, which avoids a size_t
// wrap and a division by zero.
nanoseconds connect_attempt_share(nanoseconds remaining, size_t index, size_t count) {
  size_t left = count > index ? count - index : 1;
  return remaining / static_cast<int64_t>(left);
}

Result<TcpSocket> connect_peer(std::string_view address, nanoseconds timeout) {
  return connect_peer(address, timeout, process_dns_cache());
}

Result<TcpSocket> connect_peer(std::string_view address, nanoseconds timeout, DnsCache& cache) {
  OperationContext request;
  request.deadline = std::chrono::steady_clock::now() + timeout;
  OperationScope scope(request);
  // Read back from the context because a caller's earlier deadline wins over `timeout`.
  const MonotonicInstant deadline = *current_operation_context().deadline;
  const std::string text(address);

  std::vector<SocketAddress> candidates;
  if (auto literal = SocketAddress::parse(text)) {
    candidates.push_back(*literal);
  } else {
    ORV_ASSIGN_OR_RETURN(candidates, cache.lookup(text, deadline));
    if (candidates.empty()) return Error("no socket addresses for " + text);
  }

  const bool first_token = current_operation_context().first_cancel_token.has_value();
  std::optional<Error> last_failure;
  for (size_t i = 0; i < candidates.size(); ++i) {
    // Time unused by earlier candidates is shared out again here. Running out at this point
    // returns the context's error, not "could not connect".
    ORV_ASSIGN_OR_RETURN(nanoseconds remaining, operation_time_remaining(deadline));
    const MonotonicInstant attempt_deadline =
        std::chrono::steady_clock::now() + connect_attempt_share(remaining, i, candidates.size());
    for (;;) {
      Result<nanoseconds> left = operation_time_remaining(attempt_deadline);
      if (!left.ok()) {
        // Cancellation ends the whole call, while an expired share only moves on to the next
        // candidate.
        if (left.error().kind() == ErrorKind::kInterrupted) return std::move(left).error();
        last_failure = std::move(left).error();
        break;
      }
      // A first cancel token shortens each wait so that setting it is seen within a second.
      nanoseconds wait = *left;
      if (first_token) wait = std::min<nanoseconds>(wait, std::chrono::seconds(1));
      Result<TcpSocket> socket = TcpSocket::connect(candidates[i], wait);
      if (socket.ok()) {
        Status nodelay = socket->set_nodelay(true);
        if (!nodelay.ok()) return std::move(nodelay).error();
        return socket;
      }
      // Read before the error is moved into `last_failure` on the next line.
      ErrorKind kind = socket.error().kind();
      last_failure = std::move(socket).error();
      // A timeout of a shortened wait says nothing final about the candidate, so the same one is
      // tried again. With a 2.5 s share the waits are about 1 s, 1 s and 0.5 s; the last is not
      // cut short and ends the attempt.
      bool cut_short = wait < *left;
      if ((kind == ErrorKind::kTimedOut || kind == ErrorKind::kWouldBlock) && cut_short) continue;
      break;
    }
  }
  Error failure("could not connect to " + text);
  if (last_failure) return std::move(failure).caused_by(*last_failure);
  return failure;
}

}  // namespace orv::p2p
