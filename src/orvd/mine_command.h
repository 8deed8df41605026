#pragma once
// The "mine" command: a single-threaded miner that mines blocks one after another on top of
// the committed local chain, asks the mining guards before each block and before each
// submission, commits every found block and hands it to the block relay.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "records/records.h"
#include "util/result.h"

namespace orv::config {
struct Config;
}
namespace orv::mining {
class MiningGuardServices;
}

namespace orv::orvd {

// What the command prints of a mined block's relay.
struct MinedBlockDelivery {
  uint64_t official_acknowledgements = 0;
  uint64_t direct_ack_peers = 0;  // distinct acknowledging direct peers
  uint64_t all_ack_peers = 0;     // distinct acknowledging destinations
  uint64_t accepted = 0;
  uint64_t already_known = 0;
  uint64_t stale_parent = 0;
  uint64_t rejected = 0;
  uint64_t legacy_sent = 0;
  uint64_t timed_out = 0;
  uint64_t attempts = 0;
  uint64_t official_attempts = 0;
};

// "acknowledged=… official_acknowledged=… direct_ack_peers=… … official_attempts=…".
std::string delivery_summary(const MinedBlockDelivery& delivery);
// One official ack, or two distinct direct acks, or one ack without official destinations.
bool is_block_delivered(const MinedBlockDelivery& delivery);

// The collaborators of the command; tests replace them.
struct MineHooks {
  // The guards' view of the network; the node's own when null.
  mining::MiningGuardServices* services = nullptr;
  // Relays a committed block; the node's block relay when empty.
  std::function<Result<MinedBlockDelivery>(const config::Config&, const chain::Block&)> relay;
  // Called when a nonce was found, before the submit guard.
  std::function<void(const chain::Block&)> after_found;
};

// Mines `count` blocks paying `payout` (else the wallet's default key, created when missing).
Status run_mine(const config::Config& config, uint32_t count, std::optional<std::string> payout,
                const MineHooks& hooks = {});

}  // namespace orv::orvd
