/*
 * Builds the JSON answers for the chain summary, the mempool list and the mining statistics from
 * one chain view. The summary comes in two layers: chain_summary works out what the blocks and
 * coins decide and is handed to the index's memo as a callback, then explorer_summary adds the
 * mempool count and the peer snapshot on every call. The mempool list embeds the same transaction
 * view as a transaction lookup does, and the mining statistics are passed straight through.
 */
#include <algorithm>
#include <limits>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "chain/difficulty.h"
#include "explorer/explorer_blocks.h"
#include "explorer/explorer_index.h"
#include "explorer/explorer_peers.h"
#include "explorer/explorer_tx.h"
#include "explorer/explorer_views.h"
#include "mining/mining_stats.h"
#include "protocols/protocol_state.h"
#include "protocols/protocol_tx_rules.h"
#include "protocols/vuk/vuk_amounts.h"
#include "records/hashing.h"
#include "util/text.h"

namespace orv::explorer {

using nlohmann::json;

namespace {

constexpr size_t kBestBlocks = 10;
// The second asset's infusion starts at this height on the main network only.
constexpr uint32_t kMainnetInfusionHeight = 16777;
constexpr uint32_t kMainnetSaleReserveLockHeight = 16666;
// Fills the two height members on networks other than mainnet, so they stay numbers (4294967295)
// instead of turning into null.
constexpr uint32_t kNotScheduled = std::numeric_limits<uint32_t>::max();

json infusion_json(const config::Config& config, const protocols::InfusionState& state,
                   uint32_t tip) {
  const bool mainnet = config.network.name == "mainnet";
  // Atoms in one coin, which turns the rate per atom into a rate per coin: 5 units per atom become
  // 500000000 units per coin.
  const u128 per_coin = static_cast<u128>(100'000'000);
  const u128 most = ~static_cast<u128>(0);
  // Dividing first tests whether the product would fit; a rate too large is shown as the largest
  // 128-bit value instead of a wrapped, small one.
  const u128 vuk_per_orv =
      state.units_per_orv_atom > most / per_coin ? most : state.units_per_orv_atom * per_coin;
  // Asks about the block after the tip, so with both feature switches on it turns true at tip
  // 16776, one block before the activation height itself. The tip is widened to 64 bits before the
  // addition so that it can't wrap.
  const bool active_next = mainnet && config.vuk.enabled &&
                           config.features.vuk_native_coin_enabled &&
                           static_cast<uint64_t>(tip) + 1 >= kMainnetInfusionHeight;
  // The 128-bit unit counts go out as text because a JSON integer of this library holds at most 64
  // bits; the atom counts stay numbers.
  return json{
      {"activation_height", mainnet ? kMainnetInfusionHeight : kNotScheduled},
      {"active_infused_vuk", protocols::format_vuk_amount(state.active_infused_vuk_units)},
      {"active_infused_vuk_units", u128_to_string(state.active_infused_vuk_units)},
      {"active_next_block", active_next},
      {"lifetime_infused_vuk", protocols::format_vuk_amount(state.lifetime_infused_vuk_units)},
      {"lifetime_infused_vuk_units", u128_to_string(state.lifetime_infused_vuk_units)},
      {"melted_orv", orv_amount_text(state.melted_orv_atoms)},
      {"melted_orv_atoms", state.melted_orv_atoms},
      {"sale_reserve_lock_height", mainnet ? kMainnetSaleReserveLockHeight : kNotScheduled},
      {"true_max_orv", orv_amount_text(state.true_max_orv_atoms)},
      {"true_max_orv_atoms", state.true_max_orv_atoms},
      {"units_per_orv_atom", u128_to_string(state.units_per_orv_atom)},
      {"vuk_per_orv", protocols::format_vuk_amount(vuk_per_orv)},
  };
}

// Every member but the mempool's count and the peer snapshot: what the chain's blocks (and
// the coins they leave) decide, the same for every view of one tip.
json chain_summary(const config::Config& config, const ExplorerChainView& view) {
  const chain::ChainState& chain = *view.chain;
  const std::vector<chain::Block>& blocks = *chain.blocks;
  // An empty chain reports height 0, the same as one holding a single block; the subtraction must
  // not run on a size of zero.
  const uint32_t tip = blocks.empty() ? 0 : static_cast<uint32_t>(blocks.size() - 1);

  json best = json::array();
  // Counts back from the end, so the newest block comes first: three blocks give heights 2, 1, 0.
  // Starting at 1 keeps the index in range, and an empty chain skips the loop.
  for (size_t k = 1; k <= std::min(kBestBlocks, blocks.size()); ++k) {
    const size_t h = blocks.size() - k;
    best.push_back(block_summary_json(config.network.address_prefix, blocks[h],
                                      static_cast<uint32_t>(h)));
  }
  // Counts every transaction in the blocks, coinbases included.
  uint64_t confirmed_txs = 0;
  for (const chain::Block& block : blocks) confirmed_txs += block.transactions.size();
  uint64_t supply = 0;
  // Supply is the sum of the unspent outputs, not a figure from the subsidy schedule, so coins
  // that left the set no longer count.
  for (const auto& [outpoint, coin] : *chain.utxos) supply = saturating_add(supply, coin.tx_out.value);

  // May be null; the summary then shows an ons_count of 0 and a null orv_vuk_infusion.
  const protocols::ProtocolState* state = view.index->protocol_state.get();
  // Neither the work nor the pool registry can fail the summary: an error shows as "0" work or a
  // pools_count of 0, and the other members are still answered.
  auto work = chain::compute_chain_work_hex(blocks);
  auto registry = protocols::installed_transaction_protocol_rules()->pool_registry_at_height(
      config, blocks);

  return json{
      {"best_blocks", std::move(best)},
      {"bestblockhash", chain::hash32_to_hex(chain::chain_tip_hash(chain))},
      {"confirmed_txs", confirmed_txs},
      {"halving_interval", config.consensus.subsidy_halving_interval},
      {"height", tip},
      {"initial_subsidy_orv", orv_amount_text(config.consensus.initial_subsidy_atoms)},
      {"network", config.network.name},
      {"ons_activation_height", config.ons.activation_height},
      {"ons_count", state ? state->ons.size() : 0},
      {"ons_miner_split_activation_height", config.ons.miner_split_activation_height},
      {"ons_protocol_address", config.ons.protocol_address},
      {"ons_protocol_name", config.ons.protocol_name},
      {"orv_vuk_infusion", state ? infusion_json(config, state->vuk.infusion, tip) : json(nullptr)},
      {"pools_activation_height", config.pools.activation_height},
      {"pools_count", registry.ok() ? (*registry)->pools.size() : 0},
      {"pools_enabled", config.features.pooled_mining_enabled && config.pools.enabled},
      {"pools_protocol_address", config.pools.protocol_address},
      {"pools_protocol_name", config.pools.protocol_name},
      {"supply_atoms", supply},
      {"supply_orv", orv_amount_text(supply)},
      {"target_spacing_secs", config.consensus.target_spacing_secs},
      {"total_work_hex", work.ok() ? *work : std::string("0")},
      {"utxo_count", chain.utxos->size()},
  };
}

}  // namespace

Result<json> explorer_summary(const config::Config& config, const ExplorerChainView& view) {
  // The callback holds config and view by reference, so it is only good for the length of this
  // call.
  json summary = *view.index->memo.summary([&] { return chain_summary(config, view); });
  summary["mempooltx"] = view.chain->mempool->size();
  // Without a snapshot the member is null, which tells "not known" apart from a snapshot that
  // counted zero peers.
  const std::optional<PeerSnapshot> peers = explorer_peer_snapshots().snapshot(config, view.chain);
  summary["peer_snapshot"] =
      peers ? json{{"known_peers", peers->known_peers}, {"reachable_peers", peers->reachable_peers}}
            : json(nullptr);
  return summary;
}

Result<json> explorer_mempool(const config::Config& config, const ExplorerChainView& view) {
  const std::vector<chain::Block>& blocks = *view.chain->blocks;
  json transactions = json::array();
  // Passing no height makes the height and confirmations of each view null. The whole mempool is
  // listed, without paging.
  for (const chain::Transaction& tx : *view.chain->mempool)
    transactions.push_back(transaction_view_json(config, blocks, *view.index, tx, std::nullopt));
  return json{{"count", view.chain->mempool->size()},
              {"network", config.network.name},
              {"transactions", std::move(transactions)}};
}

Result<json> explorer_mining_stats(const config::Config& config, const ExplorerChainView& view,
                                   uint32_t window) {
  return mining::compute_mining_stats(config, *view.chain->blocks, window);
}

}  // namespace orv::explorer
