#pragma once
// The public sale of VUK for ORV: the purchase check, the VUK each listing has sold (carried
// block by block, or replayed from the blocks), the view with the mempool's purchases, the
// block rule and the miner's share of the fee.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "chain/block_input_checks.h"
#include "chain/chain_state.h"
#include "chain/transaction_rules.h"
#include "config/config.h"
#include "protocols/vuk/sale_markers.h"
#include "protocols/vuk/vuk_state.h"
#include "records/records.h"
#include "util/result.h"
#include "util/text.h"

namespace orv::protocols {

class BlockMarkers;

// The sale switch, the asset's switches and the sale's activation height.
bool vuk_sale_active(const config::Config& config, uint32_t height);

// One half of the 10 bps fee, rounded up: the protocol address gets it, and the miner is owed
// the same again as block fee. So a price of 1 atom costs the buyer 1 + 1 + 1 atoms.
uint64_t vuk_sale_fee_half(uint64_t price_atoms);

// The standardness rule for purchases ("HF106 mempool policy: ..."), applied by admission,
// templates, relay and the pending view alike.
Status check_vuk_sale_mempool_policy(std::span<const chain::TxOut> outputs,
                                     const config::Config& config);

// The purchase check of a transaction with its sale-buy markers against `utxos` and what the
// listings have sold; on success `sold` has the purchase added and the protocol fee is the
// answer (0 without markers). On failure `sold` is unchanged.
Result<uint64_t> validate_vuk_sale_buy(const std::vector<VukSaleBuyMarker>& markers,
                                       const chain::Transaction& tx, const chain::UtxoView& utxos,
                                       VukSaleState& sold, uint32_t height,
                                       const config::Config& config);

// The purchases of a block of a valid chain added to `sold`, unchecked: the step the replay
// takes per block and the carried state takes per connected block.
Status apply_vuk_sale_block(VukSaleState& sold, const chain::Block& block, uint32_t height,
                            const config::Config& config);
// What the listings have sold after `blocks` (genesis first), from the blocks alone.
Result<VukSaleState> replay_vuk_sale_purchases(const config::Config& config,
                                               std::span<const chain::Block> blocks);

// `tip` (the chain's own sold state) with the purchases of the chain's mempool that would
// pass next, in transaction order, leaving out `exclude_txid`; pending purchases that fail,
// or spend a coin an earlier one claimed, are left out silently. Which entries carry
// purchases is kept between calls for a mempool that admissions append to.
VukSaleState pending_vuk_sale_state(VukSaleState tip, const chain::ChainState& chain,
                                    const config::Config& config,
                                    const std::optional<chain::Hash32>& exclude_txid);
// The same from a replay of the chain's blocks and a fresh read of the mempool.
Result<VukSaleState> build_vuk_sale_state(const config::Config& config,
                                          const chain::ChainState& chain,
                                          const std::optional<chain::Hash32>& exclude_txid);

// The mempool check: the purchase against `tip` (the sold state of the chain's tip) and the
// other pending purchases; gives the miner fee it owes.
Result<uint64_t> check_vuk_sale_buy_against(const chain::Transaction& tx, const VukSaleState& tip,
                                            const chain::ChainState& chain, uint32_t height,
                                            const config::Config& config);
// The same with the tip's state replayed from the blocks.
Result<uint64_t> check_vuk_sale_buy(const chain::Transaction& tx, const chain::ChainState& chain,
                                    uint32_t height, const config::Config& config);

// The block rule: the block's purchases in block order against `before` (the sold state of
// the blocks below) and `utxos` (the set before the block), each transaction's coins
// connected before the next is judged. Neither argument changes. For blocks whose inputs
// passed the contextual checks, as block validation and connection run it; `checks` are
// their results when the caller has them (see protocols/block/block_coins.h), `markers` the block's
// markers when the caller decoded them (protocols/block_markers.h).
Status validate_block_vuk_sale_rules_against(std::span<const chain::Transaction> transactions,
                                             const VukSaleState& before,
                                             const chain::UtxoSet& utxos, uint32_t height,
                                             const config::Config& config,
                                             const chain::BlockInputChecks* checks = nullptr,
                                             const BlockMarkers* markers = nullptr);
// The same with the state replayed from `parent_blocks`.
Status validate_block_vuk_sale_rules(std::span<const chain::Transaction> transactions,
                                     std::span<const chain::Block> parent_blocks,
                                     const chain::UtxoSet& utxos, uint32_t height,
                                     const config::Config& config);

// The block fee a transaction owes the miner for its purchase (0 without one or while the
// sale is off).
Result<uint64_t> vuk_swap_protocol_fee(const config::Config& config,
                                       std::span<const chain::TxOut> outputs, uint32_t height);

// One row of the listing overview.
struct VukSaleListing {
  uint32_t listing_id = 0;
  uint64_t price_atoms_per_vuk = 0;
  u128 total_units = 0;  // the capacity at the height
  u128 sold_units = 0;   // at most the capacity
  u128 remaining_units = 0;
  friend bool operator==(const VukSaleListing&, const VukSaleListing&) = default;
};

// Every listing at `height` with what `sold` says it has sold; the first error ends it.
Result<std::vector<VukSaleListing>> vuk_sale_listings(const config::Config& config,
                                                      const VukSaleState& sold, uint32_t height);

}  // namespace orv::protocols
