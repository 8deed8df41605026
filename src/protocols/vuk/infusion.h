#pragma once
// ORV's VUK backing: infusions raise the backing of every atom of the true maximum supply by
// an exact share, melts burn atoms for their share of the vault, and a one-time bootstrap on
// the main network opens the vault at two VUK per ORV.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "chain/transaction_rules.h"
#include "config/config.h"
#include "protocols/vuk/infusion_markers.h"
#include "protocols/vuk/vuk_book.h"
#include "protocols/vuk/vuk_state.h"
#include "protocols/vuk/vuk_transaction_markers.h"
#include "records/records.h"
#include "util/result.h"
#include "util/text.h"

namespace orv::protocols {

// The main network's bootstrap height and its figures: constants of the rules.
inline constexpr uint32_t kInfusionBootstrapHeight = 16777;
inline constexpr u128 kInfusionBootstrapUnits = static_cast<u128>(42'000'000) * kVukUnitsPerVuk;
inline constexpr u128 kInfusionBootstrapUnitsPerAtom = 20'000'000'000ULL;

// Adds `units` spread exactly over the true maximum supply; gives the per-atom increment.
Result<u128> apply_infusion(InfusionState& state, u128 units);
// Burns `atoms` for their backing; gives the payout, at least `minimum_units`.
Result<u128> apply_melt(InfusionState& state, uint64_t atoms, u128 minimum_units);
// At most once per state: on the main network moves 42,000,000 VUK from the protocol address
// into the vault and adds the bootstrap figures; elsewhere only marks the state.
Status apply_infusion_bootstrap(const config::Config& config, VukBook& book, InfusionState& state);
// One infusion or melt applied to the book and the state.
Status apply_infusion_marker_to_ledger(std::string_view network, VukBook& book,
                                       InfusionState& state, const InfusionMarker& marker);

// The state after `blocks` (height 0 first; the genesis block is never read).
Result<InfusionState> build_infusion_state(const config::Config& config,
                                           std::span<const chain::Block> blocks);
// The state after one more block (at `height`) of a validated chain.
Status apply_infusion_block(const config::Config& config, InfusionState& state,
                            const chain::Block& block, uint32_t height);

// The marker output's value against [vuk] marker_output_atoms, with the infusion text.
Status check_infusion_marker_output(const config::Config& config, uint64_t output_value);
// The refusal of an infusion marker where infusion is not active.
Error infusion_not_active(const config::Config& config);

// VUK on, the main network and `height` above 16776.
bool is_vuk_infusion_active(const config::Config& config, uint32_t height);
// The ORV atoms the transaction's melt burns (0 for an infusion or none); more than one
// marker, or any marker where infusion is not active, fails.
Result<uint64_t> check_infusion_marker_rule(const config::Config& config,
                                            std::span<const chain::TxOut> outputs,
                                            uint32_t height);
// The consensus check of the transaction's infusion or melt; applies it to the book and state.
// A failure leaves earlier changes: callers judge on copies they can drop. `input_fee` is the
// fee of the transaction's input checks when the caller ran them already against `utxos`;
// otherwise a melt runs them here.
Status validate_infusion_transaction(const chain::Transaction& tx, VukBook& book,
                                     InfusionState& state, const chain::UtxoView& utxos,
                                     uint32_t height, const config::Config& config,
                                     std::optional<uint64_t> input_fee = std::nullopt);
// The same with the transaction's markers read already (`markers` must be tx's own).
Status validate_infusion_transaction(const chain::Transaction& tx,
                                     const VukTransactionMarkers& markers, VukBook& book,
                                     InfusionState& state, const chain::UtxoView& utxos,
                                     uint32_t height, const config::Config& config,
                                     std::optional<uint64_t> input_fee = std::nullopt);

}  // namespace orv::protocols
