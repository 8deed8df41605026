#pragma once
// Who holds the inbound slots. A connection that never completes its handshake must not keep
// honest peers out: when the slots are full a newcomer takes the place of a session that has
// not shown who it is, and one IP address holds at most `p2p.max_inbound_per_address`
// sessions. Nor may handshaken sessions that feed the node nothing: an ordinary peer that
// arrives on a priority slot takes the normal slot of one of them (inbound_eviction.h).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.h"
#include "p2p/session/inbound_eviction.h"
#include "platform/tcp.h"
#include "util/operation_context.h"

namespace orv::p2p {

inline constexpr uint64_t kPriorityInboundSlots = 16;

// What a running session tells the slot table about itself; written by the session's thread,
// read by the accept thread.
struct SessionProgress {
  // The peer's Version was accepted (a priority session: its submit Version).
  std::atomic<bool> handshaken{false};
  // That Version carried a node id.
  std::atomic<bool> identified{false};
  // When the last message arrived (the session's clock, nanoseconds since its epoch).
  std::atomic<int64_t> last_heard{0};
  // When the node last took in blocks (a block or a chain) or a transaction that this peer
  // sent; kNever until it does.
  static constexpr int64_t kNever = std::numeric_limits<int64_t>::min();
  std::atomic<int64_t> last_block{kNever};
  std::atomic<int64_t> last_tx{kNever};
  // Set by the slot table before it shuts an evicted session's connection down.
  std::atomic<bool> evicted{false};

  void heard(MonotonicInstant at) { last_heard.store(at.time_since_epoch().count()); }
  void delivered_block(MonotonicInstant at) { last_block.store(at.time_since_epoch().count()); }
  void delivered_tx(MonotonicInstant at) { last_tx.store(at.time_since_epoch().count()); }
};

// An inbound session's side of its slot.
struct SlotLink {
  SessionProgress* progress = nullptr;
  // For a session on a priority slot whose peer opened as an ordinary node: moves it to a
  // normal slot, which another session gives up when none is free; false when none can be had.
  std::function<bool()> take_normal_slot;
};

// Inbound sessions one address may hold: the setting, and never less than 1.
uint64_t inbound_address_cap(const config::Config& config);

// The IP address of "ip:port" or "[ip]:port" (the text the per-address cap is keyed by).
std::string address_host(std::string_view socket_address);

class InboundSlots {
 public:
  InboundSlots(uint64_t normal_slots, uint64_t priority_slots, uint64_t per_address_cap);
  explicit InboundSlots(const config::Config& config);

  struct Admission {
    uint64_t id = 0;
    bool priority = false;
    std::shared_ptr<SessionProgress> progress;
  };

  // A slot for a connection from `peer` (its socket address text), or nothing when it is
  // refused. In order: a free normal slot; the place of a normal session without a
  // handshake; a free priority slot; the place of a priority session without one; the place
  // of the session quietest the longest among those without a node id. Among sessions
  // without a handshake the one from the address holding the most sessions goes first, then
  // the oldest, so a newcomer from an address of its own is the last to be pushed out. An
  // evicted session's connection is shut down through `control` (a handle on it kept here);
  // it ends at its next read or write.
  std::optional<Admission> admit(std::string_view peer, platform::TcpSocket control, MonotonicInstant now);

  // Moves the priority session `id` to a normal slot: a free one; else the place of a normal
  // session without a handshake; else that of the handshaken normal session
  // choose_inbound_victim picks. False, and nothing changes, when there is none.
  bool take_normal_slot(uint64_t id);

  // The slot is free again; nothing when it was given to another session already.
  void release(uint64_t id);

  struct Counts {
    uint64_t normal = 0;
    uint64_t priority = 0;
  };
  Counts counts() const;

 private:
  struct Entry {
    std::string host;
    std::string group;
    MonotonicInstant connected_since;
    bool priority = false;
    std::shared_ptr<SessionProgress> progress;
    platform::TcpSocket control;
  };
  using Entries = std::map<uint64_t, Entry>;

  Entries::iterator unhandshaken_victim(bool priority);
  Entries::iterator unidentified_victim();
  Entries::iterator handshaken_victim();
  void forget(Entries::iterator it);
  // Shuts the victim's connection down and frees its slot.
  void evict(Entries::iterator victim);

  const uint64_t normal_slots_;
  const uint64_t priority_slots_;
  const uint64_t per_address_cap_;
  const EvictionShields shields_;
  mutable std::mutex mutex_;
  Entries entries_;  // by admission order
  std::map<std::string, uint64_t> per_host_;
  Counts counts_;
  uint64_t next_id_ = 1;
};

}  // namespace orv::p2p
