#pragma once
// The "mine" command: a single-threaded miner that mines blocks one after another on top of
// the committed local chain, asks the mining guards before each block and before each
// submission, commits every found block and hands it to the block relay.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "p2p/relay/block_relay.h"
#include "wallet/wallet_file.h"
#include "records/records.h"
#include "util/result.h"

namespace orv::config {
struct Config;
}
namespace orv::chain {
struct ChainState;
}
namespace orv::mining {
class MiningGuardServices;
}

namespace orv::orvd {

// "acknowledged=… official_acknowledged=… direct_ack_peers=… … official_attempts=…".
std::string delivery_summary(const p2p::BlockRelayReport& report);

// Searches the nonces of `block` from 0 in ascending order (at most `max_nonces` of them),
// sleeping (100 - duty) ms after each 10,000 misses counted in `hashes` when duty is below
// 100; true when one met the target (it is then in the header).
Result<bool> search_block_nonces(chain::Block& block, uint8_t duty, uint64_t& hashes,
                                 uint64_t max_nonces = uint64_t{1} << 32);

// The collaborators of the command; tests replace them.
struct MineHooks {
  // The guards' view of the network; the node's own when null.
  mining::MiningGuardServices* services = nullptr;
  // Relays a committed block; the node's block relay when empty.
  std::function<Result<p2p::BlockRelayReport>(const config::Config&, const chain::Block&)> relay;
  // Called when a nonce was found, before the submit guard.
  std::function<void(const chain::Block&)> after_found;
  // Called when another writer holds the chain's writer lock at commit; whether to try the
  // commit again. Empty: wait as storage::retry_while_writer_busy does.
  std::function<bool()> writer_busy;
};

// The hooks with the node's own services and relay where they are empty.
struct MineCollaborators {
  explicit MineCollaborators(const MineHooks& hooks);
  ~MineCollaborators();
  mining::MiningGuardServices* services;
  std::function<Result<p2p::BlockRelayReport>(const config::Config&, const chain::Block&)> relay;

 private:
  std::unique_ptr<mining::MiningGuardServices> own_services_;
};

// The wallet's default key; when the wallet has none, a new key labelled `label` (created
// height: the chain's tip) becomes the default and `created` is set.
struct DefaultMinerKey {
  wallet::WalletKey key;
  bool created = false;
};
Result<DefaultMinerKey> ensure_default_miner_key(const config::Config& config,
                                                 const chain::ChainState& chain,
                                                 std::string_view label);

// "block_delivery: …", "block_delivery_pending: …; automatic retry is active" or the delivery
// warning on standard error.
void report_delivery(const Result<p2p::BlockRelayReport>& delivery);

// Commits a found block on the committed chain (reloaded into `held`), waiting for another
// writer's commit; "<stale_prefix>block became stale before submit: …" when the tip moved off
// the block's parent.
Result<chain::Hash32> commit_found_block(const config::Config& config, chain::ChainState& held,
                                         const chain::Block& block, uint32_t parent_height,
                                         const MineHooks& hooks, std::string_view stale_prefix);

// Mines `count` blocks paying `payout` (else the wallet's default key, created when missing).
Status run_mine(const config::Config& config, uint32_t count, std::optional<std::string> payout,
                const MineHooks& hooks = {});

}  // namespace orv::orvd
