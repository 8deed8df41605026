#pragma once
// The life of one peer connection: the opening Version and requests, the read loop that
// hands every message to the dispatcher, the announcements that keep the peer informed of
// the local tip, and the short role-bound priority sessions of transaction and block
// submitters with their budgets.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "config/config.h"
#include "p2p/session/dispatch.h"
#include "p2p/session/inbound_slots.h"
#include "platform/tcp.h"
#include "util/mutex.h"
#include "util/operation_context.h"
#include "util/result.h"

namespace orv::p2p {

inline constexpr std::chrono::milliseconds kSessionReceiveTimeout{1000};
inline constexpr std::chrono::milliseconds kSessionSendTimeout{3000};
inline constexpr uint32_t kPriorityMessageBudget = 96;
inline constexpr uint32_t kPrioritySubmissionBudget = 2;
inline constexpr std::chrono::seconds kPriorityFirstMessageWait{3};
inline constexpr std::chrono::seconds kPrioritySessionLimit{30};
inline constexpr uint32_t kSubmitTxPerWindow = 16;
inline constexpr std::chrono::seconds kSubmitTxWindow{10};
inline constexpr std::chrono::seconds kReannounceInterval{4};
// A normal inbound session whose peer has not sent an accepted Version by then ends: a
// connection that only reads must not hold a slot.
inline constexpr std::chrono::seconds kInboundHandshakeDeadline{10};

inline constexpr std::string_view kSelfConnectionRejected = "self connection rejected by node identity";
inline constexpr std::string_view kInvalidScoreExceeded = "peer exceeded invalid-message score";
inline constexpr std::string_view kSubmitTxRateLimited =
    "tx-submit session rate limit exceeded; retry after the current delivery window";

// Addresses with a live session: one session per address.
struct ActivePeers {
  PoisonMutex mutex{"active peer"};
  std::set<std::string> addresses;
};

using SteadyNow = std::function<MonotonicInstant()>;

// What every session of one node shares beyond its socket.
struct SessionHandles {
  PeerHandles peers;
  std::shared_ptr<ActivePeers> active_peers = std::make_shared<ActivePeers>();
  // Set to end every session and worker at its next wait (within 200 ms).
  CancelToken stop;
  // The clock of the session deadlines, rate windows and back-off (tests move it).
  SteadyNow now = [] { return std::chrono::steady_clock::now(); };
};

// Runs one session on `socket` until the peer leaves, a rule ends it or `handles.stop` is
// set. A second session for an address that already has one returns at once without error
// and leaves the first session's entry alone; otherwise the address is removed from the
// active peers before returning. The socket is closed on every way out. A normal inbound
// session ends without error when no accepted Version came within 10 s. `slot.progress`,
// when given, hears of the handshake, of every message and of what the peer delivered. A
// priority session whose first message is an ordinary node's Version of this network goes
// on as a normal session when `slot.take_normal_slot` finds it a normal slot.
Status run_peer_session(platform::TcpSocket socket, std::string_view address, bool outbound,
                        bool priority, const config::Config& config, const SessionHandles& handles,
                        const SlotLink& slot = {});

}  // namespace orv::p2p
