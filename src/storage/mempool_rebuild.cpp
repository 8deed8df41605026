/*
 * Settles which transactions stay in the mempool when a chain's tip moves. One function gathers
 * candidates from the branch being left and from both mempools; another hands a candidate list to
 * the environment's rebuild or, when there is none, to the consensus-only one. That default walks
 * the list once, checking each transaction against an overlay of the chain's coins and the effects
 * of those already kept. Order therefore matters: a child listed before its unconfirmed parent
 * finds no coin and is not tried again.
 */
#include "storage/mempool_rebuild.h"

#include <memory>
#include <unordered_set>
#include <utility>

#include "chain/script.h"
#include "chain/transaction_rules.h"
#include "records/hashing.h"

namespace orv::storage {
namespace {

// The chain's coins with the kept transactions applied, without copying the whole set.
class OverlayView final : public chain::UtxoView {
 public:
  // Holds a reference, so the base set must outlive the view.
  explicit OverlayView(const chain::UtxoSet& base) : base_(base) {}

  const chain::CoinRecord* find_coin(const chain::OutPoint& outpoint) const override {
    // Spent is asked first because a coin made by one kept transaction and used by another is in
    // both `added_` and `spent_`.
    if (spent_.count(outpoint) != 0) return nullptr;
    if (auto it = added_.find(outpoint); it != added_.end()) return &it->second;
    auto it = base_.find(outpoint);
    return it == base_.end() ? nullptr : &it->second;
  }

  void apply(const chain::Transaction& tx, const chain::Hash32& txid, uint32_t height) {
    // Inputs of a pool-share transaction stay visible to later lookups, while its outputs are
    // added like any other's.
    if (!chain::is_pool_share_transaction(tx)) {
      for (const chain::TxIn& input : tx.inputs) spent_.insert(input.previous_output);
    }
    for (size_t vout = 0; vout < tx.outputs.size(); ++vout) {
      added_.insert_or_assign(chain::OutPoint{txid, static_cast<uint32_t>(vout)},
                              chain::CoinRecord{tx.outputs[vout], height, false});
    }
  }

 private:
  const chain::UtxoSet& base_;
  chain::UtxoSet added_;
  std::unordered_set<chain::OutPoint, chain::OutPointHasher> spent_;
};

}  // namespace

Status rebuild_mempool(chain::ChainState& chain, std::vector<chain::Transaction> transactions,
                       const config::Config& config) {
  // The pointer keeps the function alive while it runs, also when a test's scope ends.
  const std::shared_ptr<const Environment> env = environment();
  if (env->mempool_rebuild) return env->mempool_rebuild(chain, std::move(transactions), config);
  return rebuild_mempool_consensus_only(chain, std::move(transactions), config);
}

Status rebuild_mempool_consensus_only(chain::ChainState& chain,
                                      std::vector<chain::Transaction> transactions,
                                      const config::Config& config) {
  // Blocks are counted from height 0: with five blocks, heights 0 to 4, the check runs at 5. An
  // empty chain gives 1, not 0.
  const uint32_t height = chain.blocks->empty() ? 1 : static_cast<uint32_t>(chain.blocks->size());
  auto kept = std::make_shared<std::vector<chain::Transaction>>();
  chain::TxidSet kept_txids;
  OverlayView view(*chain.utxos);
  for (chain::Transaction& tx : transactions) {
    if (chain::is_coinbase_shaped(tx)) continue;
    const chain::Hash32 txid = chain::compute_txid(tx);
    // Spent inputs alone would not stop a repeated pool-share transaction, since the view leaves
    // its inputs unspent.
    if (kept_txids.count(txid) != 0) continue;
    if (!chain::verify_transaction_inputs(tx, view, height, config).ok()) continue;
    // Must come before the move below, which empties `tx`.
    view.apply(tx, txid, height);
    kept_txids.insert(txid);
    kept->push_back(std::move(tx));
  }
  // Swaps in a new list, so holders of the old one keep it unchanged.
  chain.mempool = std::move(kept);
  return {};
}

std::vector<chain::Transaction> collect_disconnected_transactions(
    std::span<const chain::Block> old_blocks, std::span<const chain::Transaction> old_mempool,
    std::span<const chain::Block> new_blocks, std::span<const chain::Transaction> new_mempool) {
  // Headers name their parent, so the highest equal header marks the last shared block.
  size_t shared = std::min(old_blocks.size(), new_blocks.size());
  while (shared > 0 && old_blocks[shared - 1].header != new_blocks[shared - 1].header) --shared;

  // With 5 old and 7 new blocks equal up to index 2, `shared` is 3: new blocks 3 to 6 are hashed
  // here, old blocks 3 and 4 scanned below.
  chain::TxidSet in_new_branch;
  for (size_t h = shared; h < new_blocks.size(); ++h) {
    for (const chain::Transaction& tx : new_blocks[h].transactions) {
      in_new_branch.insert(chain::compute_txid(tx));
    }
  }

  std::vector<chain::Transaction> collected;
  chain::TxidSet seen;
  auto take = [&](const chain::Transaction& tx, const chain::Hash32& txid) {
    // The first occurrence fixes the position, so a block's order wins over a mempool's.
    if (seen.insert(txid).second) collected.push_back(tx);
  };
  for (size_t h = shared; h < old_blocks.size(); ++h) {
    for (const chain::Transaction& tx : old_blocks[h].transactions) {
      if (chain::is_coinbase_shaped(tx)) continue;
      const chain::Hash32 txid = chain::compute_txid(tx);
      if (in_new_branch.count(txid) == 0) take(tx, txid);
    }
  }
  // Mempool entries are not held against `in_new_branch`; re-admission decides on them.
  for (const chain::Transaction& tx : old_mempool) take(tx, chain::compute_txid(tx));
  for (const chain::Transaction& tx : new_mempool) take(tx, chain::compute_txid(tx));
  return collected;
}

}  // namespace orv::storage
