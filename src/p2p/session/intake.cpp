/*
 * Turns blocks and transactions from peers into changes of a chain state and an AckOutcome that
 * says what became of them. Single submissions are checked for being known already, then admitted
 * and saved, and the send functions put the outcome on the wire; a batch gives back the admitted
 * transactions instead. ack_submitted_block wraps the block rule in the live chain's lock, while
 * the other intake functions work on a state whose access the caller has arranged. Accepted blocks
 * also refresh the process-wide network tip, which has a mutex of its own.
 */
#include "p2p/session/intake.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "chain/chain_lookup.h"
#include "chain/transaction_rules.h"
#include "mempool/admission.h"
#include "mempool/committed_mempool.h"
#include "mempool/share_context.h"
#include "p2p/transport/framing.h"
#include "p2p/wire/wire_message.h"
#include "records/hashing.h"

namespace orv::p2p {
namespace {

// Overrides each call with an empty body, so callers can hold a Diffusion reference and need no
// null test. It has no state, which lets one static object serve all threads.
class NoDiffusion final : public Diffusion {
 public:
  void diffuse_block(const config::Config&, const chain::Block&, std::string_view) override {}
  void diffuse_transaction(const config::Config&, const chain::Transaction&,
                           std::string_view) override {}
  void relay_transactions(const config::Config&, std::vector<chain::Transaction>,
                          std::string_view, uint64_t) override {}
  void queue_chain_diffusion(const config::Config&, std::string_view) override {}
};

struct NetworkTipSlot {
  PoisonMutex mutex{"network tip"};
  NetworkTipRecord record;
};

// A function-local static is built on first use, and C++ makes that safe when several threads
// arrive together.
NetworkTipSlot& network_tip_slot() {
  static NetworkTipSlot slot;
  return slot;
}

std::string tip_hex(const chain::ChainState& chain) {
  return chain::hash32_to_hex(chain::chain_tip_hash(chain));
}

// An outcome at the chain's tip.
AckOutcome at_tip(const chain::ChainState& chain, std::string status, std::string hash,
                  std::string reason = {}) {
  AckOutcome out;
  out.status = std::move(status);
  out.hash = std::move(hash);
  out.tip_hash = tip_hex(chain);
  out.reason = std::move(reason);
  out.height = chain::chain_tip_height(chain);
  return out;
}

}  // namespace

Diffusion& no_diffusion() {
  static NoDiffusion none;
  return none;
}

void publish_network_tip(std::string_view network, const chain::ChainState& chain) {
  if (network != "mainnet" && network != "testnet") return;
  NetworkTipSlot& slot = network_tip_slot();
  // The fields are written under one lock, so a reader cannot pair one tip's height with another's
  // hash. With a poisoned mutex the update is dropped without an error. The new tip replaces the
  // old one without comparing heights.
  auto guard = slot.mutex.lock();
  if (!guard.ok()) return;
  slot.record.network = std::string(network);
  slot.record.height = chain::chain_tip_height(chain);
  slot.record.tip_hash = tip_hex(chain);
  slot.record.observed = std::chrono::steady_clock::now();
}

std::optional<NetworkTipRecord> read_network_tip() {
  NetworkTipSlot& slot = network_tip_slot();
  auto guard = slot.mutex.lock();
  if (!guard.ok()) return std::nullopt;
  return slot.record;
}

AckOutcome build_block_ack(const config::Config& config, chain::ChainState& chain,
                           chain::Block block, const storage::ChainSaver& save) {
  const chain::Hash32 hash = chain::block_header_hash(block.header);
  std::string hash_hex = chain::hash32_to_hex(hash);
  // Looked up before the parent test, because a block already in the chain usually no longer
  // extends the tip and would be called stale. A block found at height 90 under a tip at 100 is
  // answered with height 90 and the tip's hash.
  if (auto height = chain::find_block_height(chain.lookup, *chain.blocks, hash)) {
    AckOutcome out = at_tip(chain, "already_known", std::move(hash_hex));
    out.height = *height;
    return out;
  }
  const chain::Hash32 tip = chain::chain_tip_hash(chain);
  // Just a direct child of the current tip goes further; a block on another branch is turned away
  // here without being connected.
  if (block.header.prev_block_hash != tip) {
    return at_tip(chain, "stale_parent", std::move(hash_hex),
                  fmt::format("candidate parent {} does not match current tip {}",
                              chain::hash32_to_hex(block.header.prev_block_hash),
                              chain::hash32_to_hex(tip)));
  }
  // The wrapped saver raises this flag, which separates a failed commit from a broken rule once
  // accept_block_and_save has returned an error for either.
  bool commit_failed = false;
  auto accepted = storage::accept_block_and_save(
      config, chain, std::move(block), storage::noting_commit_failure(save, commit_failed));
  if (!accepted.ok()) {
    // The status is the peers' closed set; the reason tells a block the node could not
    // store from one that broke a rule, so that its sender delivers it again.
    return at_tip(chain, "rejected", hash_hex,
                  commit_failed ? storage::uncommitted_block_reason(hash_hex, accepted.error())
                                : accepted.error().full_text());
  }
  // The chain has moved on by now, so this call and at_tip below both see the new block as the
  // tip.
  publish_network_tip(config.network.name, chain);
  AckOutcome out = at_tip(chain, "accepted", std::move(hash_hex));
  out.changed = true;
  return out;
}

AckOutcome ack_submitted_block(const config::Config& config, storage::LiveChainEntry& live,
                               std::atomic<bool>& mempool_dirty, chain::Block block,
                               const storage::ChainSaver& save) {
  auto guard = live.mutex.lock();
  if (!guard.ok()) {
    // The chain may be half changed after a failed holder, so the answer is built from the block
    // alone: tip_hash stays empty and height stays 0.
    AckOutcome out;
    out.status = "rejected";
    out.hash = chain::hash32_to_hex(chain::block_header_hash(block.header));
    out.reason = "canonical chain mutex poisoned";
    return out;
  }
  // The block is connected to a chain that holds what was committed beside the node.
  mempool::take_in_committed_mempool(config, live.chain);
  AckOutcome out = build_block_ack(config, live.chain, std::move(block), save);
  // Cleared while the chain's lock is still held. After any other outcome the flag keeps its
  // value, as no save of the mempool came with it.
  if (out.changed) mempool_dirty.store(false);
  return out;
}

size_t batch_intake_limit(const config::Config& config) {
  // A setting of 0 gives 1, 500 gives 500 and 10000 gives 2048.
  return static_cast<size_t>(
      std::min<uint64_t>(std::max<uint64_t>(config.mempool.max_transactions, 1), 2048));
}

Result<std::vector<chain::Transaction>> accept_received_transactions(
    chain::ChainState& chain, std::span<const chain::Transaction> txs, size_t limit,
    const config::Config& config) {
  const uint32_t next_height = chain::chain_next_height(chain);
  // A failure here ends the batch before any transaction is looked at. The context is built once
  // for the height of the next block and shared by the whole batch.
  ORV_ASSIGN_OR_RETURN(mempool::PoolShareContext context,
                       mempool::build_pool_share_context(config, *chain.blocks, next_height));
  const chain::MempoolIndex& index = mempool::ensure_mempool_index(chain);
  // Enters the pool shares already waiting in the mempool, so that the batch is judged against
  // them as well as against the chain.
  mempool::index_mempool_pool_shares(context, config.pools.share_stale_blocks, *chain.blocks,
                                     *chain.mempool, next_height, std::nullopt, index.txids);
  uint64_t share_count = index.share_count;
  std::vector<chain::Transaction> admitted;
  // The limit counts transactions looked at, not admitted: with a limit of 3 and 5 received, the
  // last 2 are not tried even if the first 3 are refused.
  const size_t count = std::min(limit, txs.size());
  for (size_t i = 0; i < count; ++i) {
    if (mempool::accept_to_mempool(chain, txs[i], config, context, share_count).ok()) {
      admitted.push_back(txs[i]);
    }
  }
  return admitted;
}

AckOutcome handle_submit_tx_message(const config::Config& config, chain::ChainState& snapshot,
                                    chain::Transaction tx, const storage::ChainSaver& save) {
  // Taken first, as `tx` is moved away on admission and the answers need the id.
  const chain::Hash32 txid = chain::compute_txid(tx);
  std::string txid_hex = chain::hash32_to_hex(txid);
  // Here the height answered is that of the confirming block, not of the tip.
  if (auto height = chain::find_confirmed_tx_height(snapshot.lookup, *snapshot.blocks, txid)) {
    AckOutcome out = at_tip(snapshot, "already_confirmed", std::move(txid_hex));
    out.height = *height;
    return out;
  }
  if (mempool::ensure_mempool_index(snapshot).txid_set.count(txid) > 0) {
    return at_tip(snapshot, "already_known", std::move(txid_hex));
  }
  if (chain::is_pool_share_transaction(tx)) {
    return at_tip(snapshot, "rejected", std::move(txid_hex), std::string(kPoolShareSubmitRefused));
  }
  // Admission and save work on a copy, so a failure in either leaves the caller's snapshot as it
  // was.
  chain::ChainState copy = snapshot;
  auto admitted = mempool::admit_transaction_to_mempool(copy, std::move(tx), config);
  if (!admitted.ok()) {
    return at_tip(snapshot, "rejected", std::move(txid_hex), admitted.error().full_text());
  }
  Status saved = save(config, copy);
  if (!saved.ok()) {
    return at_tip(snapshot, "rejected", std::move(txid_hex),
                  fmt::format("durable mempool commit failed: {}", saved.error().full_text()));
  }
  // Replaced after the save succeeded, so the snapshot does not show a transaction that was not
  // stored.
  snapshot = std::move(copy);
  AckOutcome out = at_tip(snapshot, "accepted", std::move(txid_hex));
  out.changed = true;
  return out;
}

Status send_tx_ack(platform::TcpSocket& socket, uint64_t request_id, const AckOutcome& outcome) {
  // The message takes the hash before the status, the reverse of AckOutcome. Both are strings, so
  // the compiler would not notice a swap.
  return serialize_wire_message(socket, msg::TxAck{request_id, outcome.hash, outcome.status,
                                                   outcome.height, outcome.tip_hash, outcome.reason});
}

Status send_block_ack(platform::TcpSocket& socket, uint64_t request_id, const AckOutcome& outcome) {
  return serialize_wire_message(socket, msg::BlockAck{request_id, outcome.hash, outcome.status,
                                                      outcome.height, outcome.tip_hash,
                                                      outcome.reason});
}

}  // namespace orv::p2p
