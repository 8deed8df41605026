#pragma once
// The protocols' block rules as the text of the rules forms them: each replays its state from
// the blocks below the block (names, the VUK ledger, which ends with the governance locks taken
// out, the sale, the pool registry, the Library, governance). The reference the carried state
// is held to, in tests and benchmarks.

#include <memory>
#include <span>
#include <utility>

#include "config/config.h"
#include "protocols/governance/governance_markers.h"
#include "protocols/governance/governance_rules.h"
#include "protocols/governance/governance_state.h"
#include "protocols/library/library_state.h"
#include "protocols/ons/ons.h"
#include "protocols/pools/pool_block.h"
#include "protocols/pools/pool_registry.h"
#include "protocols/protocol_state.h"
#include "protocols/vuk/vuk_block_rules.h"
#include "protocols/vuk/vuk_ledger.h"
#include "protocols/vuk/vuk_sale.h"
#include "protocols/vuk_pool_blocks.h"
#include "records/records.h"
#include "util/result.h"

namespace orv::protocols::testing {

struct ReplayedGovernance {
  GovernanceState state;
  VukLedger spendable;
  GovernancePoolLookup pools;
};

// What the governance rules read, replayed from `blocks`.
inline Result<ReplayedGovernance> replay_governance(std::span<const chain::Block> blocks,
                                                    const config::Config& config) {
  ReplayedGovernance replayed;
  ORV_ASSIGN_OR_RETURN(replayed.state, build_governance_state(config, blocks));
  ORV_ASSIGN_OR_RETURN(replayed.spendable,
                       build_vuk_ledger(config, blocks, ReplayVukPoolBlocks(config, blocks)));
  ORV_ASSIGN_OR_RETURN(PoolRegistry registry, replay_pool_registry(config, blocks));
  replayed.pools = [registry = std::make_shared<const PoolRegistry>(std::move(registry))]()
      -> Result<std::shared_ptr<const PoolRegistry>> { return registry; };
  return replayed;
}

inline Status replayed_governance_block_rule(std::span<const chain::Transaction> txs,
                                             std::span<const chain::Block> below,
                                             const chain::UtxoSet& utxos, uint32_t height,
                                             const config::Config& config) {
  bool any = false;
  for (size_t t = 1; t < txs.size() && !any; ++t) any = has_governance_marker(txs[t].outputs, config);
  if (!any) return {};
  ORV_ASSIGN_OR_RETURN(const ReplayedGovernance replayed, replay_governance(below, config));
  return validate_block_governance_rules(
      txs, replayed.state, replayed.spendable, utxos, height, config, replayed.pools,
      governance_vuk_step(config, governance_vuk_fee_payee(txs, config)));
}

inline Status replayed_pool_block_rule(std::span<const chain::Transaction> txs,
                                       std::span<const chain::Block> below,
                                       const chain::UtxoSet& utxos, uint32_t height,
                                       const config::Config& config) {
  ORV_ASSIGN_OR_RETURN(PoolRegistry registry, replay_pool_registry(config, below));
  return validate_block_pool_rules(txs, below,
                                   std::make_shared<const PoolRegistry>(std::move(registry)),
                                   utxos, height, config);
}

// Every protocol block rule of `block` at `height` in the network's order, each replaying the
// blocks below it; the first failure is the answer.
inline Status replayed_protocol_block_rules(const chain::Block& block,
                                            std::span<const chain::Block> below,
                                            const chain::UtxoSet& utxos, uint32_t height,
                                            const config::Config& config) {
  const std::span<const chain::Transaction> txs = block.transactions;
  ORV_TRY(validate_block_ons_rules(txs, below, height, config));
  ORV_TRY(validate_block_vuk_rules_replay(txs, below, utxos, height, config,
                                          ReplayVukPoolBlocks(config, below)));
  ORV_TRY(validate_block_vuk_sale_rules(txs, below, utxos, height, config));
  ORV_TRY(replayed_pool_block_rule(txs, below, utxos, height, config));
  ORV_TRY(validate_block_library_rules(block, below, utxos, height, config));
  return replayed_governance_block_rule(txs, below, utxos, height, config);
}

}  // namespace orv::protocols::testing
