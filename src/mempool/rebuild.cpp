/*
 * Collects the transactions a chain switch may have left out and fills a fresh mempool by offering
 * each to accept_to_mempool. Collecting only removes repeats and selects by txid; whether a
 * transaction still holds is judged during the rebuild. The new blocks must therefore be in the
 * chain state before a rebuild starts, since the next height and the share context are taken from
 * them. Offers are sorted by keys drawn from the transactions, so input order does not decide who
 * gets a place.
 */
#include "mempool/rebuild.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <string>
#include <tuple>
#include <utility>

#include "records/hashing.h"
#include "chain/salted_hash.h"
#include "chain/transaction_rules.h"
#include "mempool/admission.h"
#include "mempool/share_context.h"
#include "protocols/classification.h"
#include "protocols/pools/pool_share.h"
#include "storage/mempool_rebuild.h"

namespace orv::mempool {
namespace {

using TxidSet = std::unordered_set<chain::Hash32, chain::SaltedHash32Hasher>;

// Bounds the retries: n ordinary transactions cost at most 8n admission calls.
constexpr int kOrdinaryPasses = 8;

// An empty list and a lone genesis block both give 0, so callers test for emptiness themselves.
uint32_t tip_height_of(std::span<const chain::Block> blocks) {
  return blocks.empty() ? 0 : static_cast<uint32_t>(blocks.size() - 1);
}

// The keys are computed once per transaction, never per comparison.
struct Keyed {
  uint32_t major;  // parent height for shares, marker class otherwise
  std::string txid_hex;
  size_t position;
  chain::Transaction tx;
};

// Repeated txids are dropped before sorting, so the txid already settles ties in `major`.
void sort_keyed(std::vector<Keyed>& list) {
  std::stable_sort(list.begin(), list.end(), [](const Keyed& a, const Keyed& b) {
    return std::tie(a.major, a.txid_hex, a.position) < std::tie(b.major, b.txid_hex, b.position);
  });
}

}  // namespace

std::vector<chain::Transaction> collect_disconnected_transactions(
    std::span<const chain::Block> old_blocks, std::span<const chain::Transaction> old_mempool,
    std::span<const chain::Block> new_blocks, std::span<const chain::Transaction> new_mempool) {
  std::vector<chain::Transaction> result;
  TxidSet in_result;
  for (auto list : {old_mempool, new_mempool}) {
    for (const chain::Transaction& tx : list) {
      if (in_result.insert(chain::compute_txid(tx)).second) result.push_back(tx);
    }
  }
  if (old_blocks.empty()) return result;

  // With an empty new list no height matches, and every old block above 0 is abandoned.
  uint32_t fork = 0;
  if (!new_blocks.empty()) {
    const uint32_t m = std::min(tip_height_of(old_blocks), tip_height_of(new_blocks));
    for (uint32_t h = 0; h <= m; ++h) {
      // `fork` ends as the last height of equal headers. With an old tip of 5, a new tip of 7 and
      // the first difference at 4, it is 3, and old blocks 4 and 5 are abandoned.
      if (chain::block_header_hash(old_blocks[h].header) !=
          chain::block_header_hash(new_blocks[h].header)) {
        break;
      }
      fork = h;
    }
  }
  // The old tip is the fork itself, so no block was disconnected and the new chain need not be
  // hashed.
  if (fork == tip_height_of(old_blocks) && !new_blocks.empty()) return result;

  // Covers the whole new chain, because a transaction may be confirmed there at another height.
  // Mempool entries gathered above are not filtered by it.
  TxidSet in_new_chain;
  for (const chain::Block& block : new_blocks) {
    for (const chain::Transaction& tx : block.transactions) in_new_chain.insert(chain::compute_txid(tx));
  }
  TxidSet taken;
  for (size_t h = static_cast<size_t>(fork) + 1; h < old_blocks.size(); ++h) {
    const auto& txs = old_blocks[h].transactions;
    // Index 0 is the coinbase, which cannot stand outside its block.
    for (size_t i = 1; i < txs.size(); ++i) {
      const chain::Hash32 txid = chain::compute_txid(txs[i]);
      if (in_new_chain.count(txid) != 0 || !taken.insert(txid).second) continue;
      if (in_result.insert(txid).second) result.push_back(txs[i]);
    }
  }
  return result;
}

uint64_t rebuild_mempool(chain::ChainState& chain, std::vector<chain::Transaction> transactions,
                         const config::Config& config) {
  const uint64_t limit = mempool_limit(config);
  const uint64_t shares_allowed = share_limit(config);

  std::vector<Keyed> shares;
  std::vector<Keyed> ordinary;
  TxidSet seen;
  for (size_t i = 0; i < transactions.size(); ++i) {
    chain::Transaction& tx = transactions[i];
    const chain::Hash32 txid = chain::compute_txid(tx);
    if (!seen.insert(txid).second) continue;
    if (chain::is_pool_share_transaction(tx)) {
      std::optional<protocols::PoolShare> share = protocols::decode_pool_share_marker(tx);
      // A share whose marker does not decode gets the largest key: it is offered after the others,
      // not dropped here.
      const uint32_t parent = share ? share->parent_height : std::numeric_limits<uint32_t>::max();
      shares.push_back(Keyed{parent, chain::hash32_to_hex(txid), i, std::move(tx)});
    } else {
      const uint32_t kind = protocols::classify_marker_transaction(config, tx);
      ordinary.push_back(Keyed{kind, chain::hash32_to_hex(txid), i, std::move(tx)});
    }
  }
  transactions.clear();
  if (shares.size() >= 2) sort_keyed(shares);
  if (ordinary.size() >= 2) sort_keyed(ordinary);

  // A new list: snapshots sharing the old one keep it.
  chain.mempool = std::make_shared<std::vector<chain::Transaction>>();
  // The index described the old list and must not outlive it.
  chain.mempool_index.reset();
  const uint32_t next_height = chain::chain_next_height(chain);
  Result<PoolShareContext> context_result =
      build_pool_share_context(config, *chain.blocks, next_height);
  // The list is already replaced, so a failure here leaves the mempool empty.
  if (!context_result.ok()) return 0;
  PoolShareContext context = std::move(context_result).value();

  uint64_t admitted = 0;
  uint64_t share_count = 0;
  for (Keyed& share : shares) {
    // Nothing in this loop changes share_count; the check relies on accept_to_mempool advancing
    // it.
    if (chain.mempool->size() >= limit || share_count >= shares_allowed) break;
    if (accept_to_mempool(chain, std::move(share.tx), config, context, share_count).ok()) {
      ++admitted;
    }
  }

  // Suppose B passes only once A is pooled, but sorts before A: pass one refuses B and admits A,
  // and pass two admits B.
  std::vector<Keyed> waiting = std::move(ordinary);
  for (int pass = 0; pass < kOrdinaryPasses; ++pass) {
    if (waiting.empty() || chain.mempool->size() >= limit) break;
    std::vector<Keyed> failed;
    uint64_t admitted_this_pass = 0;
    for (Keyed& entry : waiting) {
      if (chain.mempool->size() >= limit) break;
      // Passed without a move, unlike the shares, because a refused entry must stay whole for the
      // next pass.
      if (accept_to_mempool(chain, entry.tx, config, context, share_count).ok()) {
        ++admitted_this_pass;
      } else {
        failed.push_back(std::move(entry));
      }
    }
    admitted += admitted_this_pass;
    // The mempool did not change, so another pass would meet the same refusals.
    if (admitted_this_pass == 0) break;
    waiting = std::move(failed);
  }
  return admitted;
}

// The count is discarded and success returned, so refused transactions do not fail the caller.
storage::MempoolRebuildFn mempool_rebuild_fn() {
  return [](chain::ChainState& chain, std::vector<chain::Transaction> transactions,
            const config::Config& config) -> Status {
    (void)mempool::rebuild_mempool(chain, std::move(transactions), config);
    return {};
  };
}

// Rebuilds from both lists instead of appending, so live entries can sort ahead of the chain's
// own. For a txid in both, the chain's copy comes first and is kept.
void merge_live_mempool(chain::ChainState& chain, const chain::ChainState& live,
                        const config::Config& config) {
  std::vector<chain::Transaction> merged = *chain.mempool;
  merged.insert(merged.end(), live.mempool->begin(), live.mempool->end());
  rebuild_mempool(chain, std::move(merged), config);
}

}  // namespace orv::mempool
