#pragma once
// Blocks and transactions that peers hand this node: the acknowledgement rule for a block,
// the batch and submission rules for transactions, the chain identity check of a Version
// (check_chain_identity, handshake.h), and the process-wide record of the network tip.

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "chain/chain_state.h"
#include "config/config.h"
#include "platform/tcp.h"
#include "records/records.h"
#include "storage/block_connect.h"
#include "storage/commit.h"
#include "storage/live_registry.h"
#include "util/operation_context.h"
#include "util/result.h"

namespace orv::p2p {

// The answer to one submitted block or transaction before it goes on the wire.
struct AckOutcome {
  std::string status;  // "accepted", "already_known", "already_confirmed", "rejected", "stale_parent"
  std::string hash;    // block hash or txid, 64 lowercase hex digits
  std::string tip_hash;
  std::string reason;  // set for "rejected" and "stale_parent" only
  uint32_t height = 0;
  bool changed = false;  // taken into the chain and saved
};

struct NetworkTipRecord {
  std::string network;
  uint32_t height = 0;
  std::string tip_hash;
  std::optional<MonotonicInstant> observed;
};

// Where accepted blocks and transactions go next: the relay workers pass them on to other
// peers. Every call returns at once; the work runs on threads of its own.
class Diffusion {
 public:
  virtual ~Diffusion() = default;
  virtual void diffuse_block(const config::Config& config, const chain::Block& block,
                             std::string_view source) = 0;
  virtual void diffuse_transaction(const config::Config& config, const chain::Transaction& tx,
                                   std::string_view source) = 0;
  virtual void relay_transactions(const config::Config& config, std::vector<chain::Transaction> txs,
                                  std::string_view skip, uint64_t fan_out) = 0;
  virtual void queue_chain_diffusion(const config::Config& config, std::string_view source) = 0;
};

// A diffusion that passes nothing on, for processes without relay workers.
Diffusion& no_diffusion();

inline constexpr std::string_view kPoolShareSubmitRefused =
    "pool shares use the bounded mempool relay path, not tx-submit";

// Stores the chain's tip as the network tip, on "mainnet" and "testnet" only.
void publish_network_tip(std::string_view network, const chain::ChainState& chain);
// A copy of the record; nothing when its mutex was poisoned.
std::optional<NetworkTipRecord> read_network_tip();

// Already known, accepted (connected, saved with `save`, and then `chain` replaced),
// rejected, or a stale parent.
AckOutcome build_block_ack(const config::Config& config, chain::ChainState& chain,
                           chain::Block block,
                           const storage::ChainSaver& save = storage::save_chain);

// build_block_ack on the live chain under its lock; a saved chain carries the mempool, so
// the dirty flag is cleared after an acceptance.
AckOutcome ack_submitted_block(const config::Config& config, storage::LiveChainEntry& live,
                               std::atomic<bool>& mempool_dirty, chain::Block block,
                               const storage::ChainSaver& save = storage::save_chain);

// Pool shares travel only through tx and mempool messages; the test is the chain rules' own
// (chain::is_pool_share_transaction).

// Transactions of one mempool message that are looked at: min(max(max_transactions, 1), 2048).
size_t batch_intake_limit(const config::Config& config);

// Admits the first `limit` of `txs` into `chain`'s mempool against one share context;
// refused ones are dropped. Gives the admitted ones in order.
Result<std::vector<chain::Transaction>> accept_received_transactions(
    chain::ChainState& chain, std::span<const chain::Transaction> txs, size_t limit,
    const config::Config& config);

// The submission rule over a snapshot the caller owns: confirmed, known, a refused share,
// admitted and saved (then the snapshot is replaced), or rejected.
AckOutcome handle_submit_tx_message(const config::Config& config, chain::ChainState& snapshot,
                                    chain::Transaction tx,
                                    const storage::ChainSaver& save = storage::save_chain);

Status send_tx_ack(platform::TcpSocket& socket, uint64_t request_id, const AckOutcome& outcome);
Status send_block_ack(platform::TcpSocket& socket, uint64_t request_id, const AckOutcome& outcome);

}  // namespace orv::p2p
