/*
 * Decides whether a transaction may join the mempool and appends it together with its index entry.
 * admit_transaction_to_mempool prepares a share context and count for one call, then runs
 * accept_to_mempool, which tests capacity, duplicates and policy, and then splits: pool shares
 * take a short path, other transactions go on through double-spend, fee and protocol checks. The
 * mempool list and its index must describe the same transactions in the same order, so append and
 * prune change both. Either may be shared with other chain states, so shared objects are replaced,
 * not edited.
 */
#include "mempool/admission.h"

#include <algorithm>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "records/hashing.h"
#include "chain/protocol_rules.h"
#include "chain/script.h"
#include "chain/transaction_rules.h"
#include "mempool/relay_policy.h"
#include "protocols/library/library_state.h"
#include "protocols/ons/ons.h"
#include "protocols/pools/pool_share.h"
#include "protocols/protocol_rules_provider.h"
#include "protocols/protocol_tx_rules.h"
#include "protocols/vuk/vuk_markers.h"
#include "protocols/vuk/vuk_sale.h"
#include "protocols/zoviz/zoviz.h"

namespace orv::mempool {
namespace {

// Upper bound for both limits below, whatever the configuration asks for.
constexpr uint64_t kHardMempoolCap = 20000;

uint64_t saturating_mul(uint64_t a, uint64_t b) {
  uint64_t product = 0;
  return __builtin_mul_overflow(a, b, &product) ? UINT64_MAX : product;
}

// Appends an admitted transaction, keeping the index in step; list and index are copied
// first when another ChainState still shares them.
void append_entry(chain::ChainState& chain, chain::Transaction tx, const chain::Hash32& txid) {
  // Comes before the copies, so that the index being extended already matches the list being
  // extended.
  ensure_mempool_index(chain);
  if (chain.mempool.use_count() > 1) {
    chain.mempool = std::make_shared<std::vector<chain::Transaction>>(*chain.mempool);
  }
  if (chain.mempool_index.use_count() > 1) {
    chain.mempool_index = std::make_shared<chain::MempoolIndex>(*chain.mempool_index);
  }
  // The list may just have been replaced by a copy, so the index is tied to the one the chain now
  // holds.
  chain.mempool_index->source = chain.mempool;
  // Must precede the push, which moves tx away.
  chain.mempool_index->add(tx, txid);
  chain.mempool->push_back(std::move(tx));
}

// Removes every stale share; true when one went. The kept entries keep their order and
// their txids, so the index is rebuilt without rehashing.
bool prune_stale_shares(chain::ChainState& chain, const config::Config& config,
                        uint32_t next_height) {
  // Both references reach into objects the chain holds, and are read until the copies are
  // finished; replacing chain.mempool or chain.mempool_index sooner could leave them dangling.
  const chain::MempoolIndex& index = ensure_mempool_index(chain);
  const std::vector<chain::Transaction>& pool = *chain.mempool;
  std::vector<size_t> keep;
  keep.reserve(pool.size());
  for (size_t i = 0; i < pool.size(); ++i) {
    if (is_pool_share_current(next_height, config, *chain.blocks, pool[i])) keep.push_back(i);
  }
  // Nothing was stale: the chain keeps its list and index, and the caller can skip rebuilding its
  // share context.
  if (keep.size() == pool.size()) return false;
  auto list = std::make_shared<std::vector<chain::Transaction>>();
  auto rebuilt = std::make_shared<chain::MempoolIndex>();
  list->reserve(keep.size());
  for (size_t i : keep) {
    list->push_back(pool[i]);
    // txids runs parallel to the list, so position i serves both. With three entries and the
    // middle one stale, keep is {0, 2} and those two txids are reused.
    rebuilt->add(pool[i], index.txids[i]);
  }
  rebuilt->source = list;
  // New objects rather than edits: snapshots sharing the old list keep it.
  chain.mempool = std::move(list);
  chain.mempool_index = std::move(rebuilt);
  return true;
}

}  // namespace

// A configured 0 gives 1, 500 gives 500 and 50000 gives 20000.
uint64_t mempool_limit(const config::Config& config) {
  return std::min(std::max<uint64_t>(config.mempool.max_transactions, 1), kHardMempoolCap);
}

// With max_transactions 5000, 10 shares per block and 8 stale blocks, the limit is min(5000, 80,
// 20000) = 80. The product saturates because a wrapped one could come out tiny and refuse nearly
// every share.
uint64_t share_limit(const config::Config& config) {
  const uint64_t per_window =
      saturating_mul(std::max<uint64_t>(config.pools.max_share_txs_per_block, 1),
                     std::max<uint64_t>(config.pools.share_stale_blocks, 1));
  return std::min({std::max<uint64_t>(config.mempool.max_transactions, 1), per_window,
                   kHardMempoolCap});
}

// A missing list becomes an empty one first, so callers may dereference chain.mempool afterwards.
// The returned reference holds until the chain's index is next replaced, as a prune or a copying
// append does.
const chain::MempoolIndex& ensure_mempool_index(chain::ChainState& chain) {
  if (!chain.mempool) chain.mempool = std::make_shared<std::vector<chain::Transaction>>();
  if (!chain.mempool_index || !chain::mempool_index_describes(*chain.mempool_index, chain.mempool)) {
    chain.mempool_index =
        std::make_shared<chain::MempoolIndex>(chain::build_mempool_index(chain.mempool));
  }
  return *chain.mempool_index;
}

// The share context is built from the chain again for each call and dropped at the end. Callers
// with many transactions should keep one and call accept_to_mempool directly.
Result<chain::Hash32> admit_transaction_to_mempool(chain::ChainState& chain,
                                                   chain::Transaction tx,
                                                   const config::Config& config) {
  const uint32_t next_height = chain::chain_next_height(chain);
  ORV_ASSIGN_OR_RETURN(PoolShareContext context,
                       build_pool_share_context(config, chain, next_height));
  const chain::Hash32 txid = chain::compute_txid(tx);
  const chain::MempoolIndex& index = ensure_mempool_index(chain);
  index_mempool_pool_shares(context, config.pools.share_stale_blocks, *chain.blocks,
                            *chain.mempool, next_height, txid, index.txids);
  // A local copy, because accept_to_mempool writes to its count and may replace the index this one
  // came from.
  uint64_t share_count = index.share_count;
  return accept_to_mempool(chain, std::move(tx), config, context, share_count);
}

// On entry, context and share_count must describe the chain's present mempool. The order of the
// tests decides which error a transaction with several faults gets.
Result<chain::Hash32> accept_to_mempool(chain::ChainState& chain, chain::Transaction tx,
                                        const config::Config& config, PoolShareContext& context,
                                        uint64_t& share_count) {
  const bool is_share = chain::is_pool_share_transaction(tx);
  const uint32_t next_height = chain::chain_next_height(chain);
  const uint64_t limit = mempool_limit(config);
  const uint64_t shares_allowed = share_limit(config);
  // Prune and append replace just the mempool and its index, so these two references outlive both.
  const std::vector<chain::Block>& blocks = *chain.blocks;
  const chain::UtxoSet& utxos = *chain.utxos;

  ensure_mempool_index(chain);
  // Pruning is tried when the list is full, or when a share meets the share limit; an ordinary
  // transaction does not trigger it for the share limit alone.
  if (chain.mempool->size() >= limit || (is_share && share_count >= shares_allowed)) {
    if (prune_stale_shares(chain, config, next_height)) {
      // The caller's count and context still describe the list before the prune, so both are
      // renewed before a later test relies on them.
      share_count = chain.mempool_index->share_count;
      ORV_ASSIGN_OR_RETURN(context, build_pool_share_context(config, chain, next_height));
      index_mempool_pool_shares(context, config.pools.share_stale_blocks, blocks, *chain.mempool,
                                next_height, std::nullopt, chain.mempool_index->txids);
    }
  }
  // Capacity comes before every other test, the duplicate test included.
  if (chain.mempool->size() >= limit) return Error("mempool full");
  const chain::Hash32 txid = chain::compute_txid(tx);
  if (chain.mempool_index->txid_set.count(txid) != 0) return Error("duplicate mempool tx");
  ORV_TRY(check_relay_policy(tx, config));
  ORV_TRY(check_vuk_sale_mempool_policy(tx.outputs, config));

  // Holding the pointer keeps this set of rules alive until the admission ends, even if another
  // set is installed meanwhile.
  const std::shared_ptr<const protocols::TransactionProtocolRules> tx_rules =
      protocols::installed_transaction_protocol_rules();

  if (is_share) {
    // Tested again because the prune above may have removed nothing, or too little.
    if (share_count >= shares_allowed) return Error("pool share mempool policy full");
    // The amount this returns is not used: a share passes 0 as its delta below and returns before
    // the fee tests.
    ORV_TRY(chain::verify_transaction_inputs(tx, utxos, next_height, config));
    ORV_TRY(tx_rules->validate_pool_transaction(context, tx, blocks, utxos, next_height, 0,
                                                config));
    append_entry(chain, std::move(tx), txid);
    ++share_count;
    return txid;
  }

  // Inputs are judged against the chain's coins only: spending another pooled transaction's
  // output fails as a missing coin below.
  for (const chain::TxIn& input : tx.inputs) {
    // Null outpoints name no coin, so they are not treated as spends; the coinbase shape is dealt
    // with next.
    if (!input.previous_output.is_null() &&
        chain.mempool_index->spent.count(input.previous_output) != 0) {
      return Error("mempool double spend");
    }
  }
  // Block validation skips the input checks of its own coinbase only; a pooled transaction of
  // that shape has a null outpoint that no coin answers, and a template carrying it would make
  // every mined block fail as "extra coinbase".
  if (chain::is_coinbase_shaped(tx)) {
    // Both ways out of this block are errors, so nothing of this shape is pooled. Sanity goes
    // first so that a malformed transaction gets its own message.
    ORV_TRY(chain::check_transaction_sanity(tx, config.consensus.max_money_atoms));
    const chain::OutPoint& spent = tx.inputs[0].previous_output;
    return Error("missing UTXO " + chain::hash32_to_hex(spent.txid) + ":" +
                 std::to_string(spent.vout));
  }
  ORV_ASSIGN_OR_RETURN(const uint64_t delta,
                       chain::verify_transaction_inputs(tx, utxos, next_height, config));
  const std::shared_ptr<const chain::ProtocolRules> rules = chain::installed_protocol_rules();
  ORV_ASSIGN_OR_RETURN(const uint64_t burn,
                       rules->check_infusion_marker_rule(config, tx.outputs, next_height));
  // The test protects the unsigned subtraction below. Delta 1000 with burn 300 leaves a fee of
  // 700; burn 1200 is refused instead of wrapping.
  if (delta < burn) return Error("ORV melt burn exceeds transaction input-output delta");
  const uint64_t fee = delta - burn;

  // A failing transaction must leave the caller's context as it was.
  PoolShareContext trial = context;
  ORV_TRY(tx_rules->validate_pool_transaction(trial, tx, blocks, utxos, next_height, delta,
                                              config));
  if (protocols::has_vuk_marker(tx.outputs, config.network.address_prefix)) {
    // Kept for the next admission: a failure here is the rules' to report below.
    (void)protocols::keep_tip_protocol_state(chain, config);
  }
  ORV_ASSIGN_OR_RETURN(const u128 vuk_fee,
                       tx_rules->check_vuk_transaction(tx, chain, next_height, config));
  ORV_TRY(tx_rules->check_infusion_transaction(tx, chain, next_height, config));
  ORV_ASSIGN_OR_RETURN(const uint64_t sale_fee,
                       tx_rules->check_vuk_sale_buy(tx, chain, next_height, config));
  ORV_ASSIGN_OR_RETURN(const uint64_t ons_fee,
                       rules->ons_miner_split_fee(config, tx.outputs, next_height));
  ORV_ASSIGN_OR_RETURN(const uint64_t library_fee,
                       rules->check_library_fees(config, tx.outputs, next_height));
  uint64_t required = 0;
  // Both additions are checked, since a wrapped sum would demand too little. Sale 500, ONS 200 and
  // library 100 require 800, so a fee of 700 is refused. vuk_fee is not part of this sum.
  if (__builtin_add_overflow(sale_fee, ons_fee, &required) ||
      __builtin_add_overflow(required, library_fee, &required)) {
    return Error("extra miner fee overflow");
  }
  if (fee < required) {
    return Error(fmt::format("miner fee underpayment: required {} atoms as block fee, got {}",
                             required, fee));
  }
  // Lifts the relay minimum alone; the required miner fees were already enforced above. vuk_fee
  // matters here just as zero or not zero.
  const bool relay_fee_exempt =
      protocols::has_blast_claim_marker(tx.inputs, config.network.address_prefix) || vuk_fee != 0;
  if (fee < config.mempool.min_relay_fee_atoms && !relay_fee_exempt) {
    return Error("fee below min relay fee");
  }
  if (protocols::has_ons_frame(tx.outputs) ||
      !protocols::collect_library_markers(tx.outputs, config).empty()) {
    // Kept for the next admission: a failure here is the rules' to report below.
    (void)protocols::keep_tip_protocol_state(chain, config);
  }
  ORV_TRY(tx_rules->check_ons_transaction(tx, chain, next_height, config));
  ORV_TRY(tx_rules->check_library_transaction(tx, chain, utxos, next_height, config));
  ORV_TRY(tx_rules->check_governance_transaction(tx, chain, utxos, next_height, config));

  // Everything that can refuse the transaction has passed, so the trial context and the new entry
  // take effect together.
  context = std::move(trial);
  append_entry(chain, std::move(tx), txid);
  return txid;
}

bool is_pool_share_current(uint32_t next_height, const config::Config& config,
                           const std::vector<chain::Block>& blocks, const chain::Transaction& tx) {
  if (!chain::is_pool_share_transaction(tx)) return true;
  std::optional<protocols::PoolShare> share = protocols::decode_pool_share_marker(tx);
  if (!share) return false;
  // Must come before the subtraction, which is unsigned and would wrap for a parent at or above
  // next_height.
  if (share->parent_height >= next_height) return false;
  // The limit itself is still current: with next_height 100 and 3 stale blocks, parent 97 stays
  // and parent 96 goes.
  if (next_height - share->parent_height > config.pools.share_stale_blocks) return false;
  // blocks is indexed by height, so this bound has to hold before the lookup below.
  if (share->parent_height >= blocks.size()) return false;
  // Height alone is not enough: after a reorganization another block may stand at that height, and
  // shares built on the replaced one no longer match.
  return chain::block_header_hash(blocks[share->parent_height].header) == share->parent_hash;
}

Status check_vuk_sale_mempool_policy(const std::vector<chain::TxOut>& outputs,
                                     const config::Config& config) {
  // The rule itself sits with the sale, whose pending view applies it too.
  return protocols::check_vuk_sale_mempool_policy(outputs, config);
}

}  // namespace orv::mempool
