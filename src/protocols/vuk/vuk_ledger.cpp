/*
 * Computes VUK balances from a chain's blocks, either by replaying them all or by carrying a state
 * forward one block at a time. Both ways share one per-block step, which applies a transaction's
 * markers in a fixed order (sale buys, transfers, conversions, infusions) and credits a pool
 * block's collected fees last. The book writes straight into the ledger, so a marker sees the
 * balances left by those before it, and the first failure ends the block. Both ways must open the
 * supply and run the infusion bootstrap at matching points, or their ledgers drift apart.
 */
#include "protocols/vuk/vuk_ledger.h"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "chain/script.h"
#include "protocols/auth/parsed_address.h"
#include "protocols/block/block_marker_view.h"
#include "protocols/vuk/infusion.h"
#include "protocols/vuk/sale_markers.h"
#include "protocols/vuk/vuk_markers.h"
#include "protocols/vuk/vuk_rules.h"
#include "protocols/vuk/vuk_transaction_markers.h"
#include "records/address.h"

namespace orv::protocols {
namespace {

// With no pool ever named, apply_block_actions gathers no fees and does not reach pplns_split; the
// error answers a direct call.
class SoloBlocks final : public VukPoolBlocks {
 public:
  std::optional<chain::Hash32> pool_block_id(std::span<const chain::Transaction>) const override {
    return std::nullopt;
  }
  Result<std::vector<VukFeeRecipient>> pplns_split(uint32_t, std::span<const chain::Transaction>,
                                                   u128) const override {
    return Error("pool blocks are not recognised");
  }
};

// Counts a fee only when it is paid in VUK. `overflow` is the caller's error text, so transfers
// and conversions report differently.
Status add_pool_fee(u128& total, u128 fee, std::string_view fee_asset, std::string_view overflow) {
  if (fee_asset != "VUK") return {};
  if (total > ~static_cast<u128>(0) - fee) return Error(std::string(overflow));
  total += fee;
  return {};
}

// One transaction's markers as the replay applies them, trusting that the block passed its
// rules: only the checks that shape balances are repeated.
Status apply_transaction_markers(VukBook& book, InfusionState& working,
                                 const VukTransactionMarkers& markers, uint32_t height,
                                 const config::Config& config,
                                 const std::optional<std::string>& payout, bool pool_block,
                                 u128& pool_total) {
  const std::vector<VukSaleBuyMarker>& buys = markers.sale_buys;
  if (!buys.empty() && height < config.vuk_swap.activation_height) {
    return Error(
        fmt::format("VUK public sale activates at block #{}", config.vuk_swap.activation_height));
  }
  // The order of the groups is part of the result: a transfer works on the balances the buys left,
  // so moving a group could make a valid block fail.
  ORV_TRY(apply_vuk_sale_buys(book, buys, config));
  for (const CollectedVukTransfer& t : markers.transfers) {
    if (t.output_value != config.vuk.marker_output_atoms) {
      return Error(fmt::format("VUK marker output must be exactly {} atom(s)",
                               config.vuk.marker_output_atoms));
    }
    // In a pool block `payout` is empty, and the fee is summed here to be shared out once at the
    // end.
    if (pool_block) {
      ORV_TRY(add_pool_fee(pool_total, t.marker.fee, t.marker.fee_asset, "VUK fee overflow"));
    }
    ORV_TRY(apply_vuk_transfer(book, t.marker, payout));
  }
  const std::vector<CollectedVukConversion>& conversions = markers.conversions;
  if (!conversions.empty() && height < config.vuk.conversion_activation_height) {
    return Error(fmt::format("VUK Coin -> Token conversion activates at block #{}",
                             config.vuk.conversion_activation_height));
  }
  for (const CollectedVukConversion& c : conversions) {
    if (c.output_value != config.vuk.marker_output_atoms) {
      return Error(fmt::format("VUK conversion marker output must be exactly {} atom(s)",
                               config.vuk.marker_output_atoms));
    }
    if (pool_block) {
      ORV_TRY(add_pool_fee(pool_total, c.marker.fee, c.marker.fee_asset,
                           "VUK conversion fee overflow"));
    }
    ORV_TRY(apply_vuk_conversion(book, c.marker, config.vuk.protocol_address, payout));
  }
  const std::vector<CollectedInfusionMarker>& infusions = markers.infusions;
  if (infusions.empty()) return {};
  // On another network, or below the bootstrap height, an infusion marker is an error and not a
  // marker to skip.
  if (config.network.name != "mainnet" || height < kInfusionBootstrapHeight) {
    return infusion_not_active(config);
  }
  for (const CollectedInfusionMarker& m : infusions) {
    ORV_TRY(check_infusion_marker_output(config, m.output_value));
    ORV_TRY(apply_infusion_marker_to_ledger(config.network.name, book, working, m.marker));
  }
  return {};
}

// The VUK actions of a block at or past the activation height, then a pool block's fees;
// `decoded` is the block's markers when they were read already.
Status apply_block_actions(VukBook& book, InfusionState& working, const chain::Block& block,
                           uint32_t height, const config::Config& config,
                           const VukPoolBlocks& pools, const BlockMarkers* decoded) {
  const std::span<const chain::Transaction> txs(block.transactions);
  const bool pool_block = pools.pool_block_id(txs).has_value();
  const std::optional<std::string> payout =
      pool_block ? std::nullopt : coinbase_payout_address(config.network.address_prefix, txs);
  u128 pool_total = 0;
  for (size_t i = 1; i < txs.size(); ++i) {
    // Both branches end in the same function. `decoded` is looked up by transaction index, so it
    // must belong to this very block; index 0, the coinbase, is not read for markers.
    if (decoded != nullptr) {
      // A transaction without a marker of the asset changes nothing here.
      if (!decoded->has_vuk(i)) continue;
      ORV_TRY(apply_transaction_markers(book, working, decoded->vuk_markers(i), height, config,
                                        payout, pool_block, pool_total));
      continue;
    }
    ORV_TRY(apply_transaction_markers(
        book, working, collect_vuk_transaction_markers(txs[i].outputs, config.network.address_prefix),
        height, config, payout, pool_block, pool_total));
  }
  // Without VUK fees the split is not asked for. Otherwise the recipients are credited after the
  // last transaction, so no marker of this block can spend these fees.
  if (!pool_block || pool_total == 0) return {};
  ORV_ASSIGN_OR_RETURN(const std::vector<VukFeeRecipient> recipients,
                       vuk_block_reward_recipients(pools, height, txs, pool_total));
  for (const VukFeeRecipient& r : recipients) ORV_TRY(book.credit(r.address, r.units));
  return {};
}

// Both switches must be on; otherwise the replay returns an empty ledger and apply_vuk_block
// leaves the ledger alone.
bool ledger_enabled(const config::Config& config) {
  return config.vuk.enabled && config.features.vuk_native_coin_enabled;
}

// Adds to the balance instead of setting it, so it must run only once per ledger.
Status open_supply(VukBook& book, const config::Config& config) {
  return book.credit(config.vuk.protocol_address, kVukTotalSupplyUnits);
}

}  // namespace

const VukPoolBlocks& solo_vuk_blocks() {
  static const SoloBlocks solo;
  return solo;
}

// Only output 0 of transaction 0 counts. A missing coinbase, one without outputs or another kind
// of script gives nothing, not an error.
std::optional<std::string> coinbase_payout_address(
    std::string_view address_prefix, std::span<const chain::Transaction> transactions) {
  if (transactions.empty() || transactions.front().outputs.empty()) return std::nullopt;
  const chain::Bytes& script = transactions.front().outputs.front().script_pubkey;
  const std::optional<chain::Hash20> key_hash = chain::p2pkh_key_hash(script);
  if (!key_hash) return std::nullopt;
  return address_to_string_remembered(chain::Address{std::string(address_prefix), *key_hash});
}

Result<std::vector<VukFeeRecipient>> vuk_block_reward_recipients(
    const VukPoolBlocks& pools, uint32_t height, std::span<const chain::Transaction> transactions,
    u128 total) {
  ORV_ASSIGN_OR_RETURN(const std::vector<VukFeeRecipient> split,
                       pools.pplns_split(height, transactions, total));
  // std::string orders byte by byte, a text before every longer one it begins.
  std::map<std::string, u128> merged;
  // A split of b 2, a 3, b 5, c 0 becomes a 3, b 7. Zero entries are dropped because crediting 0
  // would still create a ledger entry.
  for (const VukFeeRecipient& r : split) {
    if (r.units == 0) continue;
    u128& sum = merged[r.address];
    if (sum > ~static_cast<u128>(0) - r.units) return Error("VUK fee overflow");
    sum += r.units;
  }
  std::vector<VukFeeRecipient> list;
  list.reserve(merged.size());
  for (auto& [address, units] : merged) list.push_back({address, units});
  return list;
}

Result<VukLedger> replay_vuk_ledger_unlocked(const config::Config& config,
                                             std::span<const chain::Block> blocks,
                                             const VukPoolBlocks& pools) {
  VukLedger ledger;
  // A span index is a height, so `blocks` must start at genesis. Ten blocks have tip 9: an
  // activation height of 9 opens the supply, one of 10 returns an empty ledger.
  const uint32_t tip = blocks.empty() ? 0 : static_cast<uint32_t>(blocks.size() - 1);
  if (!ledger_enabled(config) || config.vuk.activation_height > tip) return ledger;
  VukBook book(ledger);
  ORV_TRY(open_supply(book, config));
  InfusionState working;
  for (size_t i = 1; i < blocks.size(); ++i) {
    const auto height = static_cast<uint32_t>(i);
    // Before anything of the block, also when the block itself is below the activation.
    if (config.network.name == "mainnet" && height == kInfusionBootstrapHeight) {
      ORV_TRY(apply_infusion_bootstrap(config, book, working));
    }
    if (height < config.vuk.activation_height) continue;
    ORV_TRY(apply_block_actions(book, working, blocks[i], height, config, pools, nullptr));
  }
  return ledger;
}

// With an activation height of 0 the supply is already open here, so apply_vuk_block finds a
// filled ledger at block 0 and does not open it again.
VukState initial_vuk_state(const config::Config& config) {
  VukState state;
  // A replay of an empty chain reads its tip as height 0.
  if (ledger_enabled(config) && config.vuk.activation_height == 0) {
    VukBook book(state.ledger);
    (void)open_supply(book, config);  // crediting an empty ledger cannot overflow
  }
  return state;
}

Status apply_vuk_block(VukState& state, const chain::Block& block, uint32_t height,
                       const config::Config& config, const VukPoolBlocks& pools,
                       const BlockMarkers* markers) {
  const bool active = ledger_enabled(config) && height >= config.vuk.activation_height;
  // Until the ledger is active only the infusion state moves on.
  if (!active) return apply_infusion_block(config, state.infusion, block, height);
  VukBook book(state.ledger);
  const bool mainnet = config.network.name == "mainnet";
  // An opened ledger always holds the protocol address's entry.
  if (state.ledger.empty()) {
    ORV_TRY(open_supply(book, config));
    // The replay opens the supply before its first block, so a bootstrap below the
    // activation height found it there.
    if (mainnet && height > kInfusionBootstrapHeight) {
      // Only for a bootstrap height already passed: at that height itself the call further down
      // makes the move, and making it here too would double it. Just the two balances change here,
      // not state.infusion.
      ORV_TRY(book.debit(config.vuk.protocol_address, kInfusionBootstrapUnits));
      ORV_TRY(book.credit(kVukInfusionVault, kInfusionBootstrapUnits));
    }
  }
  if (height == 0) return {};  // the genesis block is never read
  if (mainnet && height == kInfusionBootstrapHeight) {
    ORV_TRY(apply_infusion_bootstrap(config, book, state.infusion));
  }
  return apply_block_actions(book, state.infusion, block, height, config, pools, markers);
}

}  // namespace orv::protocols
