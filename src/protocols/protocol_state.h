#pragma once
// The state of the on-chain protocols at one chain tip, carried from block to block so that
// a block rule, an admission or a report costs the block or the transaction instead of a
// replay of the whole chain. It is derived from the blocks alone and lives in memory only.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <span>

#include "chain/protocol_rules.h"
#include "chain/transaction_rules.h"
#include "config/config.h"
#include "protocols/governance/governance_rules.h"
#include "protocols/governance/governance_state.h"
#include "protocols/library/library_state.h"
#include "protocols/ons/ons.h"
#include "protocols/pools/pool_context.h"
#include "protocols/pools/pool_share_rules.h"
#include "protocols/vuk/vuk_state.h"
#include "records/records.h"
#include "util/result.h"

namespace orv::protocols {

class BlockMarkers;

struct ProtocolState final : chain::ProtocolStateBase {
  OnsIndex ons;
  LibraryLedger library;
  VukState vuk;
  // Shared until a block's pool actions change it, so that carrying it costs nothing for
  // blocks without them; never null.
  std::shared_ptr<const PoolRegistry> pools = std::make_shared<const PoolRegistry>();
  GovernanceState governance;
  // The recent blocks' pool shares, for the next block's share window; derived from the
  // blocks, so not part of what two states are compared by. Never null.
  std::shared_ptr<const PoolShareHistory> pool_shares = std::make_shared<const PoolShareHistory>();

  std::unique_ptr<chain::ProtocolStateBase> clone() const override {
    return std::make_unique<ProtocolState>(*this);
  }
  friend bool operator==(const ProtocolState& a, const ProtocolState& b) {
    return a.ons == b.ons && a.library == b.library && a.vuk == b.vuk &&
           *a.pools == *b.pools && a.governance == b.governance;
  }
};

// The state before any block.
Result<ProtocolState> initial_protocol_state(const config::Config& config);

// The protocols' block rules for `block` at `height` against `state` (that of the blocks
// below it) and `utxos` (the set before it), then the block applied. On failure `state` is
// left part-changed: the caller works on a state it can discard. `checks`: what the block's
// own input checks found, when they ran (see protocols/block/block_coins.h).
Status connect_protocol_block(ProtocolState& state, const chain::Block& block,
                              std::span<const chain::Block> below, const chain::UtxoSet& utxos,
                              uint32_t height, const config::Config& config,
                              const chain::BlockInputChecks* checks = nullptr);

// The block rules of names, VUK, the VUK sale, pools, the Library and governance, in that
// order, against `state`, which they leave unchanged.
Status validate_protocol_block(const ProtocolState& state, const chain::Block& block,
                               std::span<const chain::Block> below, const chain::UtxoSet& utxos,
                               uint32_t height, const config::Config& config,
                               const chain::BlockInputChecks* checks = nullptr);

// validate_protocol_block with `checks`, then, when it passed, apply_protocol_block, both
// reading the block's markers decoded once.
chain::ProtocolRules::JudgedBlock judge_and_apply_protocol_block(
    ProtocolState& state, const chain::Block& block, std::span<const chain::Block> below,
    const chain::UtxoSet& utxos, uint32_t height, const config::Config& config,
    const chain::BlockInputChecks& checks);

// Applies a block that passed the rules (or one of a validated chain) as the replays do.
// `below` are the blocks of heights 0 to `height` - 1.
Status apply_protocol_block(ProtocolState& state, const chain::Block& block,
                            std::span<const chain::Block> below, uint32_t height,
                            const config::Config& config);

// What the governance rules read of the state below a block: the spendable VUK, which is the
// carried ledger itself (locks come out of it when taken and go back when they end, as the
// ledger replay ends by taking out the locks active at its tip), the pools registered and the
// step that applies a transaction's VUK effects, crediting its VUK fee to `payee`.
const VukLedger& governance_spendable_vuk(const ProtocolState& state);
GovernancePoolLookup governance_pool_lookup(const ProtocolState& state);
GovernanceVukStep governance_vuk_step(const config::Config& config,
                                      std::optional<std::string> payee = std::nullopt);
// A block's VUK fee payee: its coinbase's payout address, or none for a pool block.
std::optional<std::string> governance_vuk_fee_payee(std::span<const chain::Transaction> transactions,
                                                    const config::Config& config);

// The governance block rule against `state`, the state of the blocks below `height`.
Status validate_block_governance_against(const ProtocolState& state,
                                         std::span<const chain::Transaction> transactions,
                                         const chain::UtxoSet& utxos, uint32_t height,
                                         const config::Config& config,
                                         const chain::BlockInputChecks* checks = nullptr,
                                         const BlockMarkers* markers = nullptr);

}  // namespace orv::protocols
