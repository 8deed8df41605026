#pragma once
// The consensus rules of verified-governance actions: one transaction's action judged
// against the governance state and the spendable VUK below it, and applied to both when it
// passes; the block rule that judges a block's transactions in order; the mempool check.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "chain/block_input_checks.h"
#include "chain/transaction_rules.h"
#include "config/config.h"
#include "protocols/governance/governance_state.h"
#include "protocols/pools/pool_context.h"
#include "protocols/vuk/vuk_amounts.h"
#include "protocols/vuk/vuk_book.h"
#include "records/records.h"
#include "util/result.h"

namespace orv::protocols {

class BlockMarkers;

// The pools registered on the chain below the height; asked only by pool applications.
using GovernancePoolLookup = std::function<Result<std::shared_ptr<const PoolRegistry>>()>;

// Applies one transaction's VUK effects to the working balances, judged as the VUK rules judge
// them at `height` against `utxos`, crediting VUK fees to the block's fee payee.
using GovernanceVukStep = std::function<Status(const chain::Transaction& tx, VukBook& ledger,
                                               const chain::UtxoView& utxos, uint32_t height)>;

// Debits `amount` from the address's spendable balance at once and records the lock. The
// balances must already have every lock of the chain below taken out.
Status lock_vuk_for_governance(VukBook& ledger, GovernanceState& state, std::string_view address,
                               u128 amount, uint32_t until_height, uint32_t height,
                               std::string_view lock_kind, const config::Config& config);

// A transaction without a governance action passes unchanged. On an error both `state` and
// `ledger` may hold part of the action; callers discard them.
Status validate_governance_transaction(const chain::Transaction& tx, GovernanceState& state,
                                       VukBook& ledger, const chain::UtxoView& utxos,
                                       const GovernancePoolLookup& pools, uint32_t height,
                                       const config::Config& config);

// The spendable VUK below a block: `ledger` (the balances of the chain up to `tip_height`
// before any governance lock) less the locks of `state` active at that tip.
Result<VukLedger> governance_spendable_ledger(const VukLedger& ledger, const GovernanceState& state,
                                              uint32_t tip_height, const config::Config& config);

// The block rule at `height`: when a transaction after the coinbase carries a governance
// action, every transaction after the coinbase is judged in block order (inputs, VUK effects,
// governance action, then its coins) against working copies of `before`, `spendable` and
// `utxos`, which are the state, the spendable VUK and the coins below the block. Nothing given
// is changed. `checks`: what the block's own input checks found, when they ran (see
// protocols/block/block_coins.h); `markers`: the block's markers when the caller decoded them
// (protocols/block_markers.h).
Status validate_block_governance_rules(std::span<const chain::Transaction> transactions,
                                       const GovernanceState& before, const VukLedger& spendable,
                                       const chain::UtxoSet& utxos, uint32_t height,
                                       const config::Config& config,
                                       const GovernancePoolLookup& pools,
                                       const GovernanceVukStep& vuk_step,
                                       const chain::BlockInputChecks* checks = nullptr,
                                       const BlockMarkers* markers = nullptr);

// The mempool check at `height` (the next block's) against the tip's state and spendable VUK
// alone, as every node of the network judges it: what waits in the mempool is not seen, so a
// lock that a pending transfer would pay is refused, one whose VUK a pending transfer spends is
// admitted, and template assembly then keeps to the block rule's order.
Status check_governance_transaction(const chain::Transaction& tx, const GovernanceState& tip,
                                    const VukLedger& spendable, const chain::UtxoSet& utxos,
                                    uint32_t height, const config::Config& config,
                                    const GovernancePoolLookup& pools);

}  // namespace orv::protocols
