#pragma once
// Delivering one block to one peer: a "block-submit" session that waits for the peer's
// block_ack (answering its requests meanwhile); when the peer is behind and lacks the
// parent, one push of the missing part of the local chain and a second submission; when the
// peer gives no acknowledgement at all, the plain announcement every peer understands. Each
// run sends exactly one result to its relay.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "chain/chain_state.h"
#include "p2p/delivery/tx_submit.h"
#include "records/records.h"
#include "util/operation_context.h"

namespace orv::config {
struct Config;
}

namespace orv::p2p {

inline constexpr std::chrono::seconds kBlockSubmitConnectTimeout{3};
inline constexpr std::chrono::milliseconds kBlockSubmitReceiveTimeout{2000};
inline constexpr std::chrono::milliseconds kBlockSubmitSendTimeout{5000};
inline constexpr std::chrono::seconds kBlockAckWindow{30};
inline constexpr std::chrono::seconds kBlockAckWindowAfterPush{25};
inline constexpr std::chrono::milliseconds kLegacyReceiveTimeout{3000};
inline constexpr std::chrono::milliseconds kLegacySendTimeout{4000};
// How far back a push may reach below the local tip.
inline constexpr uint32_t kStaleParentPushDepth = 4096;
inline constexpr uint32_t kStaleParentOverlap = 32;
inline constexpr uint32_t kLegacyChainDepth = 128;

// One target's outcome: the same seven fields as a transaction's; `transport` is "ack",
// "ack_after_suffix", "ack_after_overlap", "legacy" or "spawn_error".
using BlockRelayPeerResult = PeerResult;

// What one "orv-block-submit" thread owns.
struct BlockSubmitTask {
  std::shared_ptr<const config::Config> config;
  std::string address;
  chain::Block block;
  // The relay's view: read for the local Version, the push and the peer's requests.
  chain::ChainState chain;
  OperationContext context;
};

// Where a push to a peer that reported (ack_height, ack_tip) starts, and the transport the
// final acknowledgement is then reported with: past the peer's tip when that tip is on the
// local chain ("ack_after_suffix"), else 32 blocks below it ("ack_after_overlap"); never more
// than 4096 below the local tip.
struct StaleParentPush {
  uint32_t start = 0;
  std::string transport;
  friend bool operator==(const StaleParentPush&, const StaleParentPush&) = default;
};
StaleParentPush plan_stale_parent_push(const std::vector<chain::Block>& blocks,
                                       uint32_t ack_height, std::string_view ack_tip);

// "timeout" for an error text that speaks of timing out or blocking, else "transport_error".
std::string classify_block_submit_error(std::string_view text);

// Runs the session under the task's context and sends one result; never throws.
void submit_block_to_peer(BlockSubmitTask task, PeerResultChannel::Sender results);

}  // namespace orv::p2p
