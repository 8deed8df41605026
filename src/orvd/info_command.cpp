/*
 * Builds the node information report as one JSON object and prints it. run_info loads the chain
 * and the wallet; info_report then derives the tip's protocol state on its own copy of the chain,
 * and the VUK balances, infusion summary, pool count and post count read that one result. The
 * state is held as a Result, so an error in it turns those figures into null while the rest of the
 * report is still built. An error in the wallet's ORV sums ends the report instead.
 */
#include "orvd/info_command.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <utility>

#include "chain/epochs.h"
#include "config/config.h"
#include "orvd/json_output.h"
#include "protocols/protocol_rules_provider.h"
#include "protocols/vuk/infusion.h"
#include "protocols/vuk/sale_markers.h"
#include "protocols/vuk/vuk_amounts.h"
#include "protocols/vuk/vuk_pending.h"
#include "records/address.h"
#include "records/hashing.h"
#include "storage/load_chain.h"
#include "wallet/coin_selection.h"

namespace orv::orvd {
namespace {

using nlohmann::json;
using ProtocolStateResult = Result<std::shared_ptr<const protocols::ProtocolState>>;

// The comparison is exact: "Mainnet" would count as another network and be given the unscheduled
// heights.
bool is_mainnet(const config::Config& config) { return config.network.name == "mainnet"; }

// A figure that is only shown when known.
template <typename T>
json known_or_null(const Result<T>& value) {
  return value.ok() ? json(*value) : json(nullptr);
}

// An absent mempool reads as an empty one. The span borrows the chain's list, so it must not
// outlive that list.
std::span<const chain::Transaction> mempool_of(const chain::ChainState& chain) {
  if (!chain.mempool) return {};
  return *chain.mempool;
}

// The pending VUK balance of an address of this network, from the tip's carried state; the
// pending view is built once for all the wallet's keys.
class TipVukBalances {
 public:
  TipVukBalances(const config::Config& config, const chain::ChainState& chain,
                 const ProtocolStateResult& tip)
      : config_(config), chain_(chain), tip_(tip) {}

  // A failed tip state, an address that does not parse and a prefix of another network each return
  // an error before the pending view is built or asked.
  Result<u128> operator()(std::string_view address) {
    if (!tip_.ok()) return tip_.error();
    ORV_ASSIGN_OR_RETURN(const chain::Address parsed, chain::parse_address(address));
    if (parsed.hrp != config_.network.address_prefix) return Error("address prefix mismatch");
    // Built at the first valid address and reused by later calls, so a wallet without keys never
    // builds it. The block count passed here is also the index after the last block: five blocks
    // have indexes 0 to 4, and 5 is passed.
    if (!pending_) {
      pending_.emplace(config_, (*tip_)->vuk, chain_.blocks ? chain_.blocks->size() : 0,
                       mempool_of(chain_));
    }
    return pending_->balance(address);
  }

 private:
  // These are references, so the configuration, the chain and the tip result must outlive this
  // object.
  const config::Config& config_;
  const chain::ChainState& chain_;
  const ProtocolStateResult& tip_;
  std::optional<protocols::PendingVukBalances> pending_;
};

// The wallet's VUK, each address counted once as in the ORV sums; unknown after the first
// failed lookup or when the sum leaves 128 bits.
Result<u128> wallet_vuk_total(const wallet::WalletFile& wallet,
                              const std::function<Result<u128>(std::string_view)>& balance_of) {
  std::unordered_set<std::string_view> seen;
  u128 total = 0;
  for (const wallet::WalletKey& key : wallet.keys) {
    // insert reports false for an address already seen. Keys A, B, A holding 5, 7 and 5 units
    // therefore sum to 12, not 17.
    if (!seen.insert(key.address).second) continue;
    ORV_ASSIGN_OR_RETURN(const u128 units, balance_of(key.address));
    // The builtin stores the wrapped sum and returns true on overflow; returning the error keeps
    // that wrong sum from reaching the report.
    if (__builtin_add_overflow(total, units, &total)) return Error("wallet VUK total overflow");
  }
  return total;
}

Result<uint64_t> live_library_posts(const ProtocolStateResult& tip) {
  if (!tip.ok()) return tip.error();
  uint64_t count = 0;
  // Deleted posts stay in the list with their flag set and add 0: four posts with one deleted give
  // 3.
  for (const protocols::LibraryPost& post : (*tip)->library.state().posts) count += !post.deleted;
  return count;
}

Result<uint64_t> pool_count(const ProtocolStateResult& tip) {
  if (!tip.ok()) return tip.error();
  return static_cast<uint64_t>((*tip)->pools->size());
}

}  // namespace

json build_infusion_summary(const protocols::InfusionState& state) {
  // An ORV is 100,000,000 atoms, so a rate of 3 units per atom becomes 300,000,000 units per ORV.
  u128 per_orv = 0;
  // Units per whole ORV, saturating rather than failing.
  if (__builtin_mul_overflow(state.units_per_orv_atom, static_cast<u128>(100'000'000), &per_orv)) {
    // On overflow the builtin leaves the wrapped product in per_orv, so it is replaced by the
    // largest 128-bit value.
    per_orv = ~static_cast<u128>(0);
  }
  // This function has no way to return an error, hence listed_orv_text, which accepts any atom
  // count. The 128-bit rate is written as a string because the library's JSON integers hold at
  // most 64 bits.
  return {{"active_infused_vuk", protocols::format_vuk_amount(state.active_infused_vuk_units)},
          {"lifetime_infused_vuk", protocols::format_vuk_amount(state.lifetime_infused_vuk_units)},
          {"melted_orv", listed_orv_text(state.melted_orv_atoms)},
          {"true_max_orv", listed_orv_text(state.true_max_orv_atoms)},
          {"units_per_orv_atom", u128_to_string(state.units_per_orv_atom)},
          {"vuk_per_orv", protocols::format_vuk_amount(per_orv)}};
}

Result<json> info_report(const config::Config& config, const chain::ChainState& loaded,
                         const wallet::WalletFile& wallet, const InfoLookups& lookups) {
  // The tip's state is derived at most once and kept, so that every figure below, and the
  // governance counts, read it instead of replaying the chain.
  chain::ChainState chain = loaded;
  // The state is kept in the local copy because `loaded` is const. This must run before the
  // governance lookup, which is handed the same copy.
  const ProtocolStateResult tip = protocols::keep_tip_protocol_state(chain, config);

  const size_t blocks = chain.blocks ? chain.blocks->size() : 0;
  // The height of the block to come, used for the "active" figures and the expected version. Five
  // blocks give 5; an empty chain gives 1 rather than 0.
  const uint32_t next = blocks == 0 ? 1 : static_cast<uint32_t>(blocks);
  const bool mainnet = is_mainnet(config);
  // Gives the `utxos` reference something to bind to when the chain has no coin set.
  static const chain::UtxoSet kNoCoins;
  const std::span<const chain::Block> block_list =
      chain.blocks ? std::span<const chain::Block>(*chain.blocks) : std::span<const chain::Block>();
  const chain::UtxoSet& utxos = chain.utxos ? *chain.utxos : kNoCoins;

  const uint32_t maturity = config.consensus.coinbase_maturity;
  ORV_ASSIGN_OR_RETURN(const wallet::WalletUtxoBalances sums,
                       wallet::wallet_utxo_balances(wallet.keys, block_list, utxos, maturity));
  const uint64_t spendable = sums.spendable;
  const uint64_t total = sums.total;
  ORV_ASSIGN_OR_RETURN(std::string spendable_text, report_orv_text(spendable));
  // Immature is what the total holds beyond the spendable part: 500 in total with 300 spendable
  // leaves 200. The guard keeps the unsigned subtraction from wrapping to a huge amount.
  ORV_ASSIGN_OR_RETURN(std::string immature_text,
                       report_orv_text(total > spendable ? total - spendable : 0));
  ORV_ASSIGN_OR_RETURN(std::string total_text, report_orv_text(total));

  TipVukBalances tip_balances(config, chain, tip);
  // A supplied lookup replaces the tip's balances. std::ref makes the std::function call this
  // tip_balances object instead of a copy. The result is not unwrapped here, so a failure shows as
  // null and does not end the report.
  const Result<u128> vuk_total =
      lookups.vuk_balance ? wallet_vuk_total(wallet, lookups.vuk_balance)
                          : wallet_vuk_total(wallet, std::ref(tip_balances));
  // The governance lookup must hold a function: unlike vuk_balance it has no fallback, and calling
  // an empty std::function throws.
  const Result<GovernanceCounts> governance = lookups.governance(config, chain);
  // The four counts come from one lookup, so they are shown together or are null together.
  const auto governance_count = [&](uint64_t GovernanceCounts::*member) {
    return governance.ok() ? json((*governance).*member) : json(nullptr);
  };

  const uint32_t unscheduled = config::kUnscheduledHeight;
  const config::VerifiedGovernanceSettings& gov = config.verified_governance;
  // The library's default object type sorts its keys, so the order of this list does not reach the
  // output. The "enabled" members come from the configuration alone, while "active" ones look at
  // the next block: governance set for height 100 turns active when the tip is 99. A block count
  // of zero also covers a missing block list, so back() is reached only when there is a block.
  return json{
      {"chain", config.network.name},
      {"height", chain::chain_tip_height(chain)},
      {"bestblockhash", blocks == 0 ? std::string(64, '0')
                                    : chain::hash32_to_hex(
                                          chain::block_header_hash(chain.blocks->back().header))},
      {"mempooltx", mempool_of(chain).size()},
      {"wallet_spendable_orv", std::move(spendable_text)},
      {"wallet_immature_orv", std::move(immature_text)},
      {"wallet_total_orv", std::move(total_text)},
      {"wallet_total_vuk", vuk_total.ok() ? json(protocols::format_vuk_amount(*vuk_total))
                                          : json(nullptr)},
      {"vuk_enabled", config.vuk.enabled && config.features.vuk_native_coin_enabled},
      {"vuk_activation_height", config.vuk.activation_height},
      {"vuk_conversion_activation_height", config.vuk.conversion_activation_height},
      {"vuk_protocol_address", config.vuk.protocol_address},
      // Infusion, the sale's reserve lock and the second epoch are the main network's alone.
      {"orv_vuk_infusion_activation_height",
       mainnet ? protocols::kInfusionBootstrapHeight : unscheduled},
      {"orv_vuk_sale_reserve_lock_height",
       mainnet ? protocols::kVukSaleReserveLockHeight : unscheduled},
      {"protocol_epoch_2_activation_height", mainnet ? chain::kProtocolEpoch2Height : unscheduled},
      {"protocol_epoch_2_active_next_block", mainnet && blocks >= chain::kProtocolEpoch2Height},
      {"next_block_expected_version", chain::expected_block_version(config, next)},
      {"orv_vuk_infusion_active", protocols::is_vuk_infusion_active(config, next)},
      {"orv_vuk_infusion",
       tip.ok() ? build_infusion_summary((*tip)->vuk.infusion) : json(nullptr)},
      {"feature_notice", config::format_protocol_features_line(config)},
      {"ons_enabled", config.ons.enabled},
      {"ons_activation_height", config.ons.activation_height},
      {"ons_miner_split_activation_height", config.ons.miner_split_activation_height},
      {"ons_protocol_name", config.ons.protocol_name},
      {"ons_protocol_address", config.ons.protocol_address},
      {"pools_enabled", config.features.pooled_mining_enabled && config.pools.enabled},
      {"pools_activation_height", config.pools.activation_height},
      {"pools_protocol_name", config.pools.protocol_name},
      {"pools_protocol_address", config.pools.protocol_address},
      {"pools_count", known_or_null(pool_count(tip))},
      {"library_enabled", config.library.enabled},
      {"library_activation_height", config.library.activation_height},
      {"library_posts_count", known_or_null(live_library_posts(tip))},
      {"verified_governance_enabled", gov.enabled},
      {"verified_governance_activation_height", gov.activation_height},
      {"verified_governance_active", gov.enabled && next >= gov.activation_height},
      {"verified_wallets_count", governance_count(&GovernanceCounts::verified_wallets)},
      {"verified_pools_count", governance_count(&GovernanceCounts::verified_pools)},
      {"report_cases_count", governance_count(&GovernanceCounts::report_cases)},
      {"moderators_count", governance_count(&GovernanceCounts::moderators)},
  };
}

Status run_info(const config::Config& config) {
  // The chain is loaded first, so its error is the one returned when the wallet could not be
  // loaded either.
  ORV_ASSIGN_OR_RETURN(const chain::ChainState chain, storage::load_chain(config));
  ORV_ASSIGN_OR_RETURN(const wallet::WalletFile wallet, wallet::load_wallet_file(config));
  ORV_ASSIGN_OR_RETURN(const json report, info_report(config, chain, wallet));
  print_json_document(report);
  return {};
}

}  // namespace orv::orvd
