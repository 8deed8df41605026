/*
 * Judges VUK markers in two settings: a whole block before it is connected, and a single
 * transaction against the tip state with the mempool projected on it. Both start from a ledger and
 * infusion state at the tip, carry them to the judged height, and then run the transfer rule
 * before the infusion rule on each transaction. Changes go to books laid over the tip's ledger and
 * to copies of its infusion state, so the tip state is left as it was. The replay forms differ in
 * where that state comes from: they rebuild it from the blocks and then join the same judging
 * code.
 */
#include "protocols/vuk/vuk_block_rules.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "chain/protocol_rules.h"
#include "chain/script.h"
#include "chain/validation.h"
#include "protocols/block/block_coins.h"
#include "protocols/block/block_marker_view.h"
#include "protocols/vuk/infusion.h"
#include "protocols/vuk/vuk_markers.h"
#include "protocols/vuk/vuk_rules.h"
#include "records/hashing.h"

namespace orv::protocols {
namespace {

// Height 0 has nothing below it; a plain subtraction would wrap to the largest height.
uint32_t tip_below(uint32_t height) { return height == 0 ? 0 : height - 1; }

bool any_vuk_marker_after_coinbase(std::span<const chain::Transaction> txs,
                                   const config::Config& config) {
  // Starts at 1 because the coinbase's own outputs carry no VUK action for these rules, as in
  // judge_block's loop.
  for (size_t i = 1; i < txs.size(); ++i) {
    if (has_vuk_marker(txs[i].outputs, config.network.address_prefix)) return true;
  }
  return false;
}

// The block rule's steps over a book and state carried to `height`.
Status judge_block(std::span<const chain::Transaction> txs, VukBook& book, InfusionState& state,
                   const chain::UtxoSet& utxos, uint32_t height, const config::Config& config,
                   const VukPoolBlocks& pools, const chain::BlockInputChecks* checks,
                   const BlockMarkers* markers) {
  const std::string& prefix = config.network.address_prefix;
  BlockCoins coins(txs, utxos, checks);
  const bool pool_block = pools.pool_block_id(txs).has_value();
  // A pool block has no single payout address: its fees are summed in `total` and shared out after
  // the loop. In other blocks the address goes to the transfer rule instead.
  const std::optional<std::string> payout =
      pool_block ? std::nullopt : coinbase_payout_address(prefix, txs);
  const bool active = vuk_active_at(config, height);
  // Both switches must be on and the start height reached; on mainnet the window also closes, with
  // kVukConversionsEndHeight itself already outside it.
  const bool conversions_open = config.vuk.enabled && config.features.vuk_native_coin_enabled &&
                                height >= config.vuk.conversion_activation_height &&
                                !(config.network.name == "mainnet" &&
                                  height >= kVukConversionsEndHeight);
  u128 total = 0;
  for (size_t i = 1; i < txs.size(); ++i) {
    const chain::Transaction& tx = txs[i];
    const bool transfers = markers != nullptr
                               ? markers->has_vuk_transfers(i)
                               : !collect_vuk_transfer_markers(tx.outputs, prefix).empty();
    const bool conversions =
        markers != nullptr ? markers->has_vuk_conversions(i)
                           : !collect_vuk_conversion_markers(tx.outputs, prefix).empty();
    // Tested before the conversion window, so a conversion marker below the activation height is
    // reported as too early, not as disabled.
    if (!active && (transfers || conversions)) {
      return Error(fmt::format("VUK activates at block #{}", config.vuk.activation_height));
    }
    if (conversions && !conversions_open) return Error(std::string(kVukConversionDisabled));
    ORV_ASSIGN_OR_RETURN(const uint64_t input_fee, coins.check_inputs(i, height, config));
    // Without a marker of the asset the two rules below change nothing and owe no fee.
    if (markers != nullptr && !markers->has_vuk(i)) {
      // Connected even without VUK markers, so that the coins are up to date before the next
      // transaction is judged.
      ORV_TRY(coins.connect(i, height));
      continue;
    }
    const chain::UtxoView& view = coins.coins_for(i);
    // Declared outside the branch because `vuk` may refer to it until the end of this pass.
    VukTransactionMarkers collected;
    if (markers == nullptr) collected = collect_vuk_transaction_markers(tx.outputs, prefix);
    const VukTransactionMarkers& vuk = markers != nullptr ? markers->vuk_markers(i) : collected;
    // The transfer rule runs first, so the infusion rule sees the balances this transaction's own
    // transfers have left.
    ORV_ASSIGN_OR_RETURN(const u128 fee,
                         validate_vuk_transaction(tx, vuk, book, view, height, config, payout));
    ORV_TRY(validate_infusion_transaction(tx, vuk, book, state, view, height, config, input_fee));
    if (pool_block) {
      if (total > ~static_cast<u128>(0) - fee) return Error("VUK block fee overflow");
      total += fee;
    }
    ORV_TRY(coins.connect(i, height));
  }
  // Credited only after the last transaction: with fees of 3 and 4 the recipients share 7, and
  // none of it can be spent within this same block.
  if (pool_block && total != 0) {
    ORV_ASSIGN_OR_RETURN(const std::vector<VukFeeRecipient> recipients,
                         vuk_block_reward_recipients(pools, height, txs, total));
    for (const VukFeeRecipient& r : recipients) ORV_TRY(book.credit(r.address, r.units));
  }
  return {};
}

// One pending transaction of a projection, kept only when it passes whole: what a failing
// transaction applied before its failure would otherwise stay, and a credit that will never be
// mined could let a later transaction pass or refuse another.
bool project_pending(const chain::Transaction& tx, VukBook& projection, InfusionState& state,
                     const chain::UtxoView& utxos, uint32_t height, const config::Config& config) {
  // Both rules write to the scratch book and the trial state; the projection changes only once
  // both have passed, so the two are replaced together or not at all.
  VukBook scratch = VukBook::over(projection);
  InfusionState trial = state;
  const VukTransactionMarkers markers =
      collect_vuk_transaction_markers(tx.outputs, config.network.address_prefix);
  // No payout address is passed, since a pending transaction does not yet belong to a block.
  if (!validate_vuk_transaction(tx, markers, scratch, utxos, height, config, std::nullopt).ok()) {
    return false;
  }
  if (!validate_infusion_transaction(tx, markers, scratch, trial, utxos, height, config).ok()) {
    return false;
  }
  std::move(scratch).commit_to(projection);
  state = trial;
  return true;
}

// check_vuk_transaction's projection of pending[from..] in stored order against the chain's
// coins, skipping the transaction `skip` names.
void project_vuk_mempool(std::span<const chain::Transaction> pending, size_t from,
                         std::span<const chain::Hash32> txids, const chain::Hash32& skip,
                         VukBook& projection, InfusionState& state, const chain::UtxoView& utxos,
                         uint32_t height, const config::Config& config) {
  for (size_t i = from; i < pending.size(); ++i) {
    if (!has_vuk_marker(pending[i].outputs, config.network.address_prefix)) continue;
    // `txids` may be shorter than the list or empty; ids it lacks are computed here, and only for
    // transactions that carry a marker.
    const chain::Hash32 txid = i < txids.size() ? txids[i] : chain::compute_txid(pending[i]);
    if (txid == skip) continue;
    // The result is ignored on purpose: a pending transaction that fails is left out and the next
    // one is tried on the unchanged projection.
    project_pending(pending[i], projection, state, utxos, height, config);
  }
}

Result<u128> judge_against(const chain::Transaction& tx, const VukBook& projection,
                           const chain::UtxoView& utxos, uint32_t height,
                           const config::Config& config) {
  // The transaction's effects stay in the scratch book and are dropped with it, so a kept
  // projection can serve the next call after this verdict.
  VukBook scratch = VukBook::over(projection);
  return validate_vuk_transaction(tx, scratch, utxos, height, config, std::nullopt);
}

// The whole of check_vuk_transaction over a book and state already at the tip.
Result<u128> check_vuk_from(const chain::Transaction& tx, const chain::ChainState& chain,
                            VukBook& tip_book, InfusionState& state, uint32_t height,
                            const config::Config& config) {
  // Carried before the projection is laid over the book, so that pending transactions are judged
  // on balances that include the bootstrap.
  ORV_TRY(carry_vuk_state_to_height(config, tip_book, state, chain_tip_height(chain), height));
  const chain::UtxoSetView utxos(*chain.utxos);
  VukBook projection = VukBook::over(tip_book);
  // The transaction is skipped if it is already pooled. Otherwise an address holding 10 VUK whose
  // pooled transfer sends all 10 would find nothing left when that same transfer is judged.
  project_vuk_mempool(*chain.mempool, 0, {}, chain::compute_txid(tx), projection, state, utxos,
                      height, config);
  return judge_against(tx, projection, utxos, height, config);
}

// The whole of check_infusion_transaction over a book and state already at the tip.
Status check_infusion_from(const chain::Transaction& tx, const chain::ChainState& chain,
                           VukBook& tip_book, InfusionState& state, uint32_t height,
                           const config::Config& config) {
  ORV_TRY(carry_vuk_state_to_height(config, tip_book, state, chain_tip_height(chain), height));
  const std::vector<chain::Transaction>& pending = *chain.mempool;
  // Only the coins the pending transactions and this one touch are copied.
  chain::Block shape;
  shape.transactions.reserve(pending.size() + 2);
  // An empty transaction takes the coinbase's place, so the pending ones start at index 1 as they
  // do in a block.
  shape.transactions.emplace_back();
  shape.transactions.insert(shape.transactions.end(), pending.begin(), pending.end());
  shape.transactions.push_back(tx);
  // A separate set, which the loop below updates as pending transactions pass; the chain's own
  // coins stay unchanged.
  chain::UtxoSet working = chain::block_working_set(shape, *chain.utxos);
  const chain::UtxoSetView view(working);
  std::vector<std::pair<chain::TransactionSortKey, size_t>> order;
  order.reserve(pending.size());
  // The index travels with the key, so the pool's list itself is not reordered or copied again.
  for (size_t i = 0; i < pending.size(); ++i) {
    order.emplace_back(chain::transaction_sort_key(config, pending[i]), i);
  }
  // Pending transactions are applied in sort-key order here, unlike in project_vuk_mempool, which
  // keeps the stored order and does not connect coins. Equal keys keep their stored order.
  std::stable_sort(order.begin(), order.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  const std::string own = chain::hash32_to_hex(chain::compute_txid(tx));
  VukBook projection = VukBook::over(tip_book);
  for (const auto& [key, i] : order) {
    // The second part of the sort key is compared as hex text, hence the conversion of the id
    // above. A pooled transaction is judged without itself.
    if (key.second == own) continue;
    // A transaction that fails will never be mined, so its coins stay out of the view too.
    if (project_pending(pending[i], projection, state, view, height, config)) {
      (void)chain::connect_transaction_utxos(pending[i], working, height, false);
    }
  }
  VukBook scratch = VukBook::over(projection);
  // `state` is passed without a trial copy: it is the caller's own and is not used after this
  // call.
  return validate_infusion_transaction(tx, scratch, state, view, height, config);
}

// What check_vuk_transaction projected of one mempool on one tip state, extended entry by
// entry as admissions append to the list. Its keys are held weakly and compared only while
// alive, so a new object at a freed one's address is never taken for it; an index is only
// appended to in place, and the last entry projected is checked by its txid besides.
struct KeptProjection {
  std::weak_ptr<const VukState> tip;
  std::weak_ptr<const chain::MempoolIndex> index;
  size_t projected = 0;
  chain::Hash32 last_projected{};  // txid of entry projected - 1
  // The rules depend on the height, so a projection made for one height is not used for another.
  uint32_t height = 0;
  config::Config settings;
  VukLedger changes;  // over the tip's ledger
  InfusionState infusion;
};

// Compares the settings on which a kept projection is taken to rest. A setting that the VUK rules
// newly come to read must be added here, or a projection made under its old value would still be
// accepted.
bool same_rules(const config::Config& a, const config::Config& b) {
  return a.network.name == b.network.name &&
         a.network.address_prefix == b.network.address_prefix && a.vuk == b.vuk &&
         a.vuk_swap == b.vuk_swap &&
         a.features.vuk_native_coin_enabled == b.features.vuk_native_coin_enabled;
}

bool describes(const KeptProjection& kept, const std::shared_ptr<const VukState>& tip,
               const std::shared_ptr<const chain::MempoolIndex>& index, uint32_t height,
               const config::Config& config) {
  // An expired key locks to null and so cannot equal the live tip or index of the caller.
  if (kept.tip.lock() != tip || kept.index.lock() != index || kept.height != height) return false;
  // Must come before the lookup of the last projected id, which would otherwise read past the end
  // of a shorter list.
  if (kept.projected > index->txids.size()) return false;
  if (kept.projected != 0 && index->txids[kept.projected - 1] != kept.last_projected) return false;
  return same_rules(kept.settings, config);
}

// A few projections, most recent first: a node has one mempool, but its snapshots and
// callers comparing chains may alternate between several. The mutex is the innermost lock.
constexpr size_t kKeptProjections = 4;
// Guards the list below. check_vuk_transaction holds it from the search until the entry is back in
// the list, so calls that use kept projections run one at a time.
std::mutex kept_projections_mutex;
std::vector<std::unique_ptr<KeptProjection>> kept_projections;

}  // namespace

Status carry_vuk_state_to_height(const config::Config& config, VukBook& book,
                                 InfusionState& state, uint32_t tip_height, uint32_t height) {
  const uint32_t last_before = kInfusionBootstrapHeight - 1;
  // Applies only when the step from tip to height crosses the bootstrap: a tip at
  // kInfusionBootstrapHeight - 1 with the next height qualifies, while a tip one higher does not,
  // which keeps the bootstrap from being applied twice.
  if (config.network.name == "mainnet" && config.vuk.enabled &&
      config.features.vuk_native_coin_enabled && height > last_before && tip_height <= last_before) {
    return apply_infusion_bootstrap(config, book, state);
  }
  return {};
}

Status validate_block_vuk_rules(std::span<const chain::Transaction> transactions,
                                const VukState& before, const chain::UtxoSet& utxos,
                                uint32_t height, const config::Config& config,
                                const VukPoolBlocks& pools,
                                const chain::BlockInputChecks* checks,
                                const BlockMarkers* markers) {
  if (transactions.empty()) return {};
  // A block without VUK markers passes before any state is set up, so the input checks in
  // judge_block are not run for it here.
  if (markers != nullptr ? !markers->any_vuk()
                         : !any_vuk_marker_after_coinbase(transactions, config)) {
    return {};
  }
  // Writes go to this layer and to the copied infusion state, which is what leaves `before`
  // unchanged, also when a later transaction fails.
  VukBook book = VukBook::over(before.ledger);
  InfusionState state = before.infusion;
  ORV_TRY(carry_vuk_state_to_height(config, book, state, tip_below(height), height));
  return judge_block(transactions, book, state, utxos, height, config, pools, checks, markers);
}

Status validate_block_vuk_rules_replay(std::span<const chain::Transaction> transactions,
                                       std::span<const chain::Block> below,
                                       const chain::UtxoSet& utxos, uint32_t height,
                                       const config::Config& config, const VukPoolBlocks& pools) {
  if (transactions.empty() || !any_vuk_marker_after_coinbase(transactions, config)) return {};
  ORV_ASSIGN_OR_RETURN(VukLedger ledger, build_vuk_ledger(config, below, pools));
  ORV_ASSIGN_OR_RETURN(InfusionState state, build_infusion_state(config, below));
  VukBook book(ledger);
  // Block 0 comes first in `below`, so five blocks put the tip at height 4. An empty chain also
  // gives 0.
  const uint32_t tip = below.empty() ? 0 : static_cast<uint32_t>(below.size() - 1);
  ORV_TRY(carry_vuk_state_to_height(config, book, state, tip, height));
  // Neither earlier input checks nor decoded markers are passed, so judge_block derives both from
  // the transactions themselves.
  return judge_block(transactions, book, state, utxos, height, config, pools, nullptr, nullptr);
}

Result<u128> check_vuk_transaction(const chain::Transaction& tx, const chain::ChainState& chain,
                                   const std::shared_ptr<const VukState>& tip, uint32_t height,
                                   const config::Config& config) {
  if (!has_vuk_marker(tx.outputs, config.network.address_prefix)) return u128{0};
  const std::shared_ptr<const chain::MempoolIndex> index = chain.mempool_index;
  // Computed once here: it decides whether the transaction is already pooled and serves as the id
  // to skip.
  const chain::Hash32 txid = chain::compute_txid(tx);
  // Without an index that describes the list, or for a transaction already pooled (judged
  // without itself), the projection is made afresh.
  if (!index || !chain::mempool_index_describes(*index, chain.mempool) ||
      index->txid_set.count(txid) != 0) {
    VukBook book = VukBook::over(tip->ledger);
    InfusionState state = tip->infusion;
    return check_vuk_from(tx, chain, book, state, height, config);
  }
  const chain::UtxoSetView utxos(*chain.utxos);
  std::lock_guard<std::mutex> lock(kept_projections_mutex);
  auto found = std::find_if(kept_projections.begin(), kept_projections.end(), [&](const auto& k) {
    return describes(*k, tip, index, height, config);
  });
  std::unique_ptr<KeptProjection> kept;
  if (found != kept_projections.end()) {
    // Taken out of the list while it is worked on, so an early return drops the entry instead of
    // leaving a half-made one to be found later.
    kept = std::move(*found);
    kept_projections.erase(found);
  } else {
    kept = std::make_unique<KeptProjection>();
    kept->tip = tip;
    kept->index = index;
    kept->height = height;
    kept->settings = config;
    kept->infusion = tip->infusion;
    // The carried book writes into kept->changes, so a bootstrap is applied once, when the entry
    // is made, and is already there when the entry is reused.
    VukBook carried = VukBook::over(tip->ledger, kept->changes);
    ORV_TRY(carry_vuk_state_to_height(config, carried, kept->infusion, chain_tip_height(chain),
                                      height));
  }
  VukBook projection = VukBook::over(tip->ledger, kept->changes);
  // Resumes where the last call stopped: with 3 entries projected and 5 in the index, only those
  // at 3 and 4 are applied. The order is the stored one, so the result matches a projection made
  // from the start.
  project_vuk_mempool(*chain.mempool, kept->projected, index->txids, txid, projection,
                      kept->infusion, utxos, height, config);
  // Counts all entries passed over, including those without a marker and those that failed, so
  // none is tried again while this projection is in use.
  kept->projected = index->txids.size();
  if (kept->projected != 0) kept->last_projected = index->txids.back();
  // Judged after the extension and on a scratch book, so the transaction itself never enters the
  // kept projection.
  Result<u128> verdict = judge_against(tx, projection, utxos, height, config);
  // Goes to the front even when it was found further back, so the entry dropped below is the one
  // unused for longest.
  kept_projections.insert(kept_projections.begin(), std::move(kept));
  if (kept_projections.size() > kKeptProjections) kept_projections.pop_back();
  return verdict;
}

Status check_infusion_transaction(const chain::Transaction& tx, const chain::ChainState& chain,
                                  const VukState& tip, uint32_t height,
                                  const config::Config& config) {
  // Asks for infusion markers alone; other VUK markers do not start this check.
  if (collect_infusion_markers(tx.outputs, config.network.address_prefix).empty()) return {};
  // The projection is built anew at each call. Its order is by sort key, so a newly pooled
  // transaction may fall between earlier ones, and appending to a kept result would not give the
  // same order.
  VukBook book = VukBook::over(tip.ledger);
  InfusionState state = tip.infusion;
  return check_infusion_from(tx, chain, book, state, height, config);
}

Result<u128> check_vuk_transaction_replay(const chain::Transaction& tx,
                                          const chain::ChainState& chain, uint32_t height,
                                          const config::Config& config) {
  if (!has_vuk_marker(tx.outputs, config.network.address_prefix)) return u128{0};
  // The whole chain is replayed, so the cost grows with its length. No kept projection is read or
  // changed on this path.
  ORV_ASSIGN_OR_RETURN(VukLedger ledger, build_vuk_ledger(config, *chain.blocks));
  ORV_ASSIGN_OR_RETURN(InfusionState state, build_infusion_state(config, *chain.blocks));
  VukBook book(ledger);
  return check_vuk_from(tx, chain, book, state, height, config);
}

Status check_infusion_transaction_replay(const chain::Transaction& tx,
                                         const chain::ChainState& chain, uint32_t height,
                                         const config::Config& config) {
  if (collect_infusion_markers(tx.outputs, config.network.address_prefix).empty()) return {};
  // Reached only with an infusion marker present, so other transactions do not pay for the two
  // rebuilds.
  ORV_ASSIGN_OR_RETURN(VukLedger ledger, build_vuk_ledger(config, *chain.blocks));
  ORV_ASSIGN_OR_RETURN(InfusionState state, build_infusion_state(config, *chain.blocks));
  VukBook book(ledger);
  return check_infusion_from(tx, chain, book, state, height, config);
}

}  // namespace orv::protocols
