#pragma once
// The threads around a session: the accept loop that admits inbound connections into normal
// and priority slots, the inbound worker, and the outbound worker the node's loop starts for
// every dial, which keeps the address's back-off.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "config/config.h"
#include "p2p/session/inbound_slots.h"
#include "p2p/session/session.h"
#include "platform/tcp.h"
#include "util/mutex.h"
#include "util/result.h"

namespace orv::p2p {

inline constexpr std::chrono::milliseconds kAcceptIdleWait{100};
inline constexpr std::chrono::milliseconds kAcceptErrorPause{1000};
inline constexpr std::chrono::milliseconds kOutboundConnectBudget{900};
// A session shorter than this counts as a failed dial.
inline constexpr std::chrono::seconds kOutboundShortSession{5};
inline constexpr std::chrono::seconds kOutboundRedialAfterSession{2};

// One dialled address: not dialled again before `next_attempt`, nor while a worker runs.
struct DialState {
  MonotonicInstant next_attempt;
  uint32_t failures = 0;
  bool in_flight = false;
};

struct DialStates {
  PoisonMutex mutex{"dial state"};
  std::unordered_map<std::string, DialState> entries;  // keyed by the address as dialled
};

// 2^min(failures, 5) seconds: 1, 2, 4, 8, 16, then 32 s.
std::chrono::seconds dial_backoff(uint32_t failures);

// Inbound sessions the listener admits: `max_inbound_peers` normal ones plus 16 priority ones.
uint64_t inbound_capacity(const config::Config& config);

// A session ending that is the peer going away, not worth a line.
bool is_normal_disconnect(const Error& error);

// Accepts connections until `handles.stop` is set, into the slots of InboundSlots: a
// connection for which no slot is found is closed at once; one that arrives while
// `max_inbound_peers` normal sessions run (none of them without a handshake) gets a priority
// session, which an ordinary node's Version moves to a normal slot another session gives up.
// Each session runs on an "orv-p2p-in-<address>" background thread.
void run_accept_loop(platform::TcpListener& listener, const config::Config& config,
                     const SessionHandles& handles,
                     std::shared_ptr<std::atomic<uint64_t>> inbound_sessions);

// Switches the listener to non-blocking (an error when that fails) and runs run_accept_loop
// on a thread "orv-p2p-accept"; join it after setting `handles.stop`.
Result<std::thread> start_listener(platform::TcpListener listener, config::Config config,
                                   SessionHandles handles,
                                   std::shared_ptr<std::atomic<uint64_t>> inbound_sessions);

// An admitted connection's hold on its slot and on `inbound_sessions` (raised by the
// accept loop): both are given back when the last owner lets go.
class InboundSlot {
 public:
  InboundSlot(std::shared_ptr<InboundSlots> slots, uint64_t id, std::shared_ptr<std::atomic<uint64_t>> count)
      : slots_(std::move(slots)), id_(id), count_(std::move(count)) {}
  ~InboundSlot();
  InboundSlot(const InboundSlot&) = delete;
  // InboundSlots::take_normal_slot for this connection.
  bool take_normal_slot() { return slots_->take_normal_slot(id_); }
  InboundSlot& operator=(const InboundSlot&) = delete;

 private:
  std::shared_ptr<InboundSlots> slots_;
  uint64_t id_;
  std::shared_ptr<std::atomic<uint64_t>> count_;
};

// One inbound session; gives `slot` back when it ends, an exception included. A session
// evicted for a newcomer ends without a line.
void run_inbound_worker(platform::TcpSocket socket, std::string peer_address, bool priority,
                        const config::Config& config, const SessionHandles& handles,
                        std::shared_ptr<InboundSlot> slot, SessionProgress* progress);

// The dial state lock. A poisoned one is reported and taken all the same: its entries stay
// valid back-offs, and a worker that could not clear its in-flight mark would keep its
// address from ever being dialled again.
PoisonMutex::Guard lock_dial_states(DialStates& states);

// Dials `address` and runs its session, then updates the address's DialState (back-off after
// a failed or short session, a redial 2 s later after a long one) and lowers
// `outbound_sessions`. The caller raised `outbound_sessions` and set `in_flight`.
void run_outbound_worker(std::string address, const config::Config& config,
                         const SessionHandles& handles, DialStates& dial_states,
                         std::atomic<uint64_t>& outbound_sessions);

// run_outbound_worker on an "orv-p2p-outbound" background thread. When the thread cannot be
// started the caller undoes its own bookkeeping.
Status start_outbound_worker(std::string address, config::Config config, SessionHandles handles,
                             std::shared_ptr<DialStates> dial_states,
                             std::shared_ptr<std::atomic<uint64_t>> outbound_sessions);

}  // namespace orv::p2p
