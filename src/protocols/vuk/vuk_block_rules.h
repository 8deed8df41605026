#pragma once
// The VUK rules a block must pass before it is connected and a transaction before it is
// admitted, judged against the VUK state carried at the chain's tip (never a replay), and the
// replay forms they must agree with.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "chain/block_input_checks.h"
#include "chain/chain_state.h"
#include "config/config.h"
#include "protocols/vuk/vuk_book.h"
#include "protocols/vuk/vuk_ledger.h"
#include "protocols/vuk/vuk_state.h"
#include "records/records.h"
#include "util/result.h"
#include "util/text.h"

namespace orv::protocols {

class BlockMarkers;

// Carries the book and infusion state of a chain whose tip is at `tip_height` to a block at
// `height`: the main network's bootstrap when `height` is the first above 16776.
Status carry_vuk_state_to_height(const config::Config& config, VukBook& book,
                                 InfusionState& state, uint32_t tip_height, uint32_t height);

// The block rule against `before` (the state of the blocks below `height`), which it leaves
// unchanged; `utxos` is the set before the block, `checks` what the block's own input
// checks found, when they ran (see protocols/block/block_coins.h), and `markers` the block's
// markers when the caller decoded them (protocols/block_markers.h).
Status validate_block_vuk_rules(std::span<const chain::Transaction> transactions,
                                const VukState& before, const chain::UtxoSet& utxos,
                                uint32_t height, const config::Config& config,
                                const VukPoolBlocks& pools = solo_vuk_blocks(),
                                const chain::BlockInputChecks* checks = nullptr,
                                const BlockMarkers* markers = nullptr);

// The mempool checks against `tip` (the state at `chain`'s tip) and the chain's mempool,
// projected: each pending transaction is applied on a scratch copy of the projection and kept
// only when it passes whole. check_vuk_transaction gives the transaction's VUK fee total.
// The projection of a mempool is kept between calls and extended by the entries added since.
Result<u128> check_vuk_transaction(const chain::Transaction& tx, const chain::ChainState& chain,
                                   const std::shared_ptr<const VukState>& tip, uint32_t height,
                                   const config::Config& config);
Status check_infusion_transaction(const chain::Transaction& tx, const chain::ChainState& chain,
                                  const VukState& tip, uint32_t height,
                                  const config::Config& config);

// The replay forms: each rebuilds the ledger and the infusion state from the blocks.
Status validate_block_vuk_rules_replay(std::span<const chain::Transaction> transactions,
                                       std::span<const chain::Block> below,
                                       const chain::UtxoSet& utxos, uint32_t height,
                                       const config::Config& config,
                                       const VukPoolBlocks& pools = solo_vuk_blocks());
Result<u128> check_vuk_transaction_replay(const chain::Transaction& tx,
                                          const chain::ChainState& chain, uint32_t height,
                                          const config::Config& config);
Status check_infusion_transaction_replay(const chain::Transaction& tx,
                                         const chain::ChainState& chain, uint32_t height,
                                         const config::Config& config);

}  // namespace orv::protocols
