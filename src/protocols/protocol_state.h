#pragma once
// The state of the on-chain protocols at one chain tip, carried from block to block so that
// a block rule, an admission or a report costs the block or the transaction instead of a
// replay of the whole chain. It is derived from the blocks alone and lives in memory only.

#include <cstdint>
#include <memory>

#include "chain/protocol_rules.h"
#include "chain/transaction_rules.h"
#include "config/config.h"
#include "protocols/governance/governance_rules.h"
#include "protocols/governance/governance_state.h"
#include "protocols/library/library_state.h"
#include "protocols/ons/ons.h"
#include "protocols/vuk/vuk_state.h"
#include "records/records.h"
#include "util/result.h"

namespace orv::protocols {

struct ProtocolState final : chain::ProtocolStateBase {
  OnsIndex ons;
  LibraryLedger library;
  VukState vuk;
  GovernanceState governance;

  std::unique_ptr<chain::ProtocolStateBase> clone() const override {
    return std::make_unique<ProtocolState>(*this);
  }
  friend bool operator==(const ProtocolState& a, const ProtocolState& b) {
    return a.ons == b.ons && a.library == b.library && a.vuk == b.vuk &&
           a.governance == b.governance;
  }
};

// The state before any block.
Result<ProtocolState> initial_protocol_state(const config::Config& config);

// The protocols' block rules for `block` at `height` against `state` (that of the blocks
// below it) and `utxos` (the set before it), then the block applied. On failure `state` is
// left part-changed: the caller works on a state it can discard.
Status connect_protocol_block(ProtocolState& state, const chain::Block& block,
                              const chain::UtxoSet& utxos, uint32_t height,
                              const config::Config& config);

// The block rules of names, the Library and governance against `state`, which they leave
// unchanged.
Status validate_protocol_block(const ProtocolState& state, const chain::Block& block,
                               const chain::UtxoSet& utxos, uint32_t height,
                               const config::Config& config);

// Applies a block that passed the rules (or one of a validated chain) as the replays do.
Status apply_protocol_block(ProtocolState& state, const chain::Block& block, uint32_t height,
                            const config::Config& config);

// What the governance rules read of the state below a block at `height`: the spendable VUK
// (the ledger less the governance locks still holding at the tip below), the pools registered
// and the step that applies a transaction's VUK effects.
Result<VukLedger> governance_spendable_vuk(const ProtocolState& state, uint32_t height,
                                           const config::Config& config);
GovernancePoolLookup governance_pool_lookup(const ProtocolState& state);
GovernanceVukStep governance_vuk_step(const ProtocolState& state, const chain::Block* block);

// The governance block rule against `state`, the state of the blocks below `height`.
Status validate_block_governance_against(const ProtocolState& state,
                                         std::span<const chain::Transaction> transactions,
                                         const chain::UtxoSet& utxos, uint32_t height,
                                         const config::Config& config);

}  // namespace orv::protocols
