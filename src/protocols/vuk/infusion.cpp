/*
 * Keeps the accounts of the VUK that backs ORV. A transaction check proves that a marker is
 * allowed and authorised, then moves units in the VUK book together with the infusion figures; the
 * block replay updates the figures alone, from blocks already validated. Both paths meet in
 * apply_infusion and apply_melt, which hold the arithmetic. The per-atom figure sets what a melt
 * pays, while the active total only limits it.
 */
#include "protocols/vuk/infusion.h"

#include <variant>

#include <fmt/format.h>

#include "chain/script.h"
#include "protocols/auth/spends_from_address.h"
#include "protocols/vuk/sale_markers.h"
#include "protocols/vuk/vuk_markers.h"

namespace orv::protocols {
namespace {

// Compares with the room left below the maximum before adding, so the sum cannot wrap and `total`
// is unchanged on failure.
bool add_u128(u128& total, u128 amount) {
  if (total > ~static_cast<u128>(0) - amount) return false;
  total += amount;
  return true;
}

// The per-atom figure is a constant added as it stands, not a quotient of the units and the
// current supply.
Status add_bootstrap_figures(InfusionState& state) {
  if (!add_u128(state.lifetime_infused_vuk_units, kInfusionBootstrapUnits)) {
    return Error("HF116 bootstrap lifetime overflow");
  }
  if (!add_u128(state.active_infused_vuk_units, kInfusionBootstrapUnits)) {
    return Error("HF116 bootstrap active overflow");
  }
  if (!add_u128(state.units_per_orv_atom, kInfusionBootstrapUnitsPerAtom)) {
    return Error("HF116 bootstrap per-atom overflow");
  }
  return {};
}

// The reference points into `marker`, so it is valid only while the marker lives.
const std::string& source_of(const InfusionMarker& marker) {
  return std::visit([](const auto& m) -> const std::string& { return m.source; }, marker);
}

}  // namespace

Status check_infusion_marker_output(const config::Config& config, uint64_t output_value) {
  if (output_value == config.vuk.marker_output_atoms) return {};
  return Error(fmt::format("ORV/VUK infusion marker output must be exactly {} atom(s)",
                           config.vuk.marker_output_atoms));
}

Error infusion_not_active(const config::Config& config) {
  // Elsewhere than the main network infusion never activates; the text names the last height.
  return Error(fmt::format("ORV/VUK infusion activates at block #{}",
                           config.network.name == "mainnet" ? kInfusionBootstrapHeight
                                                            : 4294967295u));
}

Result<u128> apply_infusion(InfusionState& state, u128 units) {
  if (units == 0) return Error("VUK->ORV infusion amount must be non-zero");
  if (state.true_max_orv_atoms == 0) return Error("cannot infuse VUK after all ORV has been melted");
  // A remainder would be units in the vault that no atom could claim. With 1,000 atoms left, 5,000
  // units add 5 per atom and 5,001 are refused. The step shrinks as melts lower the supply.
  if (units % state.true_max_orv_atoms != 0) {
    return Error(fmt::format(
        "VUK->ORV infusion amount must divide exactly across the current true max ORV atom "
        "supply; minimum/current step is {} VUK units ({})",
        state.true_max_orv_atoms, format_vuk_amount(state.true_max_orv_atoms)));
  }
  const u128 increment = units / state.true_max_orv_atoms;
  // Each sum is checked on its own, so an overflow in the second or third leaves the earlier
  // figures already raised; the state is usable only after success.
  if (!add_u128(state.units_per_orv_atom, increment)) {
    return Error("VUK per-ORV-atom infusion overflow");
  }
  if (!add_u128(state.lifetime_infused_vuk_units, units)) {
    return Error("VUK lifetime infusion overflow");
  }
  if (!add_u128(state.active_infused_vuk_units, units)) {
    return Error("VUK active infusion overflow");
  }
  return increment;
}

Result<u128> apply_melt(InfusionState& state, uint64_t atoms, u128 minimum_units) {
  if (atoms == 0) return Error("ORV melt amount must be non-zero");
  if (atoms > state.true_max_orv_atoms) {
    return Error("ORV melt amount exceeds current true max ORV supply");
  }
  if (state.units_per_orv_atom == 0) {
    return Error("ORV melt is unavailable because no VUK is infused into ORV");
  }
  // Tests the product by division before multiplying; the zero check above keeps the divisor
  // valid.
  if (state.units_per_orv_atom > ~static_cast<u128>(0) / atoms) {
    return Error("ORV melt payout overflow");
  }
  const u128 payout = state.units_per_orv_atom * atoms;
  // The marker sets its own floor: 3 atoms at 5 units each pay 15, so a minimum of 15 passes and
  // 16 fails.
  if (payout < minimum_units) {
    return Error("ORV melt slippage check failed: payout below minimum VUK units");
  }
  if (payout > state.active_infused_vuk_units) {
    return Error("ORV melt exceeds active infused VUK reserve");
  }
  // This is the last check before the first write, so a refused melt leaves the state unchanged.
  // The per-atom figure stays as it is because the atoms leave with their own share: 1,000 atoms
  // backed by 5,000 units, less 100 atoms and 500 units, are 900 backed by 4,500, still 5 each.
  if (state.melted_orv_atoms > UINT64_MAX - atoms) return Error("melted ORV overflow");
  state.melted_orv_atoms += atoms;
  state.true_max_orv_atoms -= atoms;
  state.active_infused_vuk_units -= payout;
  return payout;
}

Status apply_infusion_bootstrap(const config::Config& config, VukBook& book,
                                InfusionState& state) {
  if (state.bootstrap_applied) return {};
  // The mark is set before the units move, so a state whose debit or credit failed must be
  // dropped: a second call on it would return success without moving anything.
  state.bootstrap_applied = true;
  if (config.network.name != "mainnet") return {};
  ORV_TRY(book.debit(config.vuk.protocol_address, kInfusionBootstrapUnits));
  ORV_TRY(book.credit(kVukInfusionVault, kInfusionBootstrapUnits));
  return add_bootstrap_figures(state);
}

Status apply_infusion_marker_to_ledger(std::string_view network, VukBook& book,
                                       InfusionState& state, const InfusionMarker& marker) {
  if (const auto* melt = std::get_if<MeltMarker>(&marker)) {
    // The figures change first because the payout comes out of them; the book then moves that same
    // amount, so the vault balance and the active total fall together.
    ORV_ASSIGN_OR_RETURN(const u128 payout, apply_melt(state, melt->atoms, melt->minimum_units));
    ORV_TRY(book.debit(kVukInfusionVault, payout));
    ORV_TRY(book.credit(melt->source, payout));
  } else {
    const auto& infuse = std::get<InfuseMarker>(marker);
    ORV_TRY(apply_infusion(state, infuse.units));
    ORV_TRY(book.debit(infuse.source, infuse.units));
    ORV_TRY(book.credit(kVukInfusionVault, infuse.units));
  }
  // Infusions raise both totals equally and melts lower only the active one, so the active total
  // can never pass the lifetime total.
  if (network == "mainnet" && state.lifetime_infused_vuk_units < state.active_infused_vuk_units) {
    return Error("HF116 infusion accounting invariant failed");
  }
  return {};
}

bool is_vuk_infusion_active(const config::Config& config, uint32_t height) {
  // The comparison admits the bootstrap block itself: 16776 gives false, 16777 true.
  return config.vuk.enabled && config.features.vuk_native_coin_enabled &&
         config.network.name == "mainnet" && height > kInfusionBootstrapHeight - 1;
}

Status apply_infusion_block(const config::Config& config, InfusionState& state,
                            const chain::Block& block, uint32_t height) {
  if (height == 0) return {};  // the genesis block is never read
  // The bootstrap comes before the block's own markers, so a melt in this block already finds
  // backing. The mark is not tested here, so the block must be applied just once.
  if (config.network.name == "mainnet" && height == kInfusionBootstrapHeight) {
    ORV_TRY(add_bootstrap_figures(state));
    state.bootstrap_applied = true;
  }
  if (!is_vuk_infusion_active(config, height)) return {};
  // Index 0, the coinbase's place, is skipped, as validation refuses infusion actions in a
  // coinbase. Authorisation and the one-marker limit are not checked again, and no book is
  // touched.
  for (size_t i = 1; i < block.transactions.size(); ++i) {
    for (const CollectedInfusionMarker& m :
         collect_infusion_markers(block.transactions[i].outputs, config.network.address_prefix)) {
      ORV_TRY(check_infusion_marker_output(config, m.output_value));
      if (const auto* melt = std::get_if<MeltMarker>(&m.marker)) {
        ORV_TRY(apply_melt(state, melt->atoms, melt->minimum_units));
      } else {
        ORV_TRY(apply_infusion(state, std::get<InfuseMarker>(m.marker).units));
      }
    }
  }
  return {};
}

Result<InfusionState> build_infusion_state(const config::Config& config,
                                           std::span<const chain::Block> blocks) {
  InfusionState state;
  // The index doubles as the height, so the blocks must run without gaps from genesis. An empty
  // list, or genesis alone, gives the default state.
  for (size_t h = 1; h < blocks.size(); ++h) {
    ORV_TRY(apply_infusion_block(config, state, blocks[h], static_cast<uint32_t>(h)));
  }
  return state;
}

Result<uint64_t> check_infusion_marker_rule(const config::Config& config,
                                            std::span<const chain::TxOut> outputs,
                                            uint32_t height) {
  const auto markers = collect_infusion_markers(outputs, config.network.address_prefix);
  // Leaving before the activation test lets transactions without a marker pass at any height.
  if (markers.empty()) return uint64_t{0};
  if (!is_vuk_infusion_active(config, height)) return infusion_not_active(config);
  if (markers.size() > 1) {
    return Error("a transaction may contain exactly one ORV/VUK infusion marker");
  }
  const auto* melt = std::get_if<MeltMarker>(&markers.front().marker);
  return melt == nullptr ? uint64_t{0} : melt->atoms;
}

Status validate_infusion_transaction(const chain::Transaction& tx, VukBook& book,
                                     InfusionState& state, const chain::UtxoView& utxos,
                                     uint32_t height, const config::Config& config,
                                     std::optional<uint64_t> input_fee) {
  return validate_infusion_transaction(
      tx, collect_vuk_transaction_markers(tx.outputs, config.network.address_prefix), book, state,
      utxos, height, config, input_fee);
}

Status validate_infusion_transaction(const chain::Transaction& tx,
                                     const VukTransactionMarkers& vuk, VukBook& book,
                                     InfusionState& state, const chain::UtxoView& utxos,
                                     uint32_t height, const config::Config& config,
                                     std::optional<uint64_t> input_fee) {
  const std::string& prefix = config.network.address_prefix;
  const std::vector<CollectedInfusionMarker>& markers = vuk.infusions;
  if (markers.empty()) return {};
  if (!is_vuk_infusion_active(config, height)) return infusion_not_active(config);
  if (acts_as_coinbase(tx)) return Error("coinbase cannot contain ORV/VUK infusion actions");
  if (markers.size() > 1) {
    return Error("a transaction may contain exactly one ORV/VUK infusion marker");
  }
  // With other VUK markers excluded, this marker is the transaction's only movement in the book.
  if (!vuk.transfers.empty() || !vuk.conversions.empty() || !vuk.sale_buys.empty()) {
    return Error("ORV/VUK infusion actions must be standalone VUK-accounting transactions");
  }
  const CollectedInfusionMarker& m = markers.front();
  ORV_TRY(check_infusion_marker_output(config, m.output_value));
  auto spends = spends_from_address_text(tx.inputs, utxos, source_of(m.marker), prefix);
  // A failed lookup and a plain "no" give the same refusal; testing ok() first ensures that the
  // value is read only when there is one.
  if (!spends.ok() || !*spends) {
    return Error("ORV/VUK infusion action is not authorized by a ORV input from the source address");
  }
  if (const auto* melt = std::get_if<MeltMarker>(&m.marker)) {
    // Only a melt needs the fee, so an infusion never runs the input checks here.
    if (!input_fee) {
      ORV_ASSIGN_OR_RETURN(input_fee, chain::verify_transaction_inputs(tx, utxos, height, config));
    }
    const uint64_t fee = *input_fee;
    // The burned atoms are left unclaimed by the outputs and so show up in the fee: for a melt of
    // 500, a fee of 500 passes and 499 fails.
    if (fee < melt->atoms) {
      return Error("ORV melt transaction must burn the declared ORV amount in addition to miner fee");
    }
  }
  return apply_infusion_marker_to_ledger(config.network.name, book, state, m.marker);
}

}  // namespace orv::protocols
