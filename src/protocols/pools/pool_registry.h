#pragma once
// The pool registry as the chain's pool actions make it, the two price formulas and the sum a
// transaction pays to the pools protocol address. The replay trusts the blocks it is given:
// which actions may enter a block is the validation's (pool_validation.h).

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "config/config.h"
#include "protocols/pools/pool_context.h"
#include "records/records.h"
#include "util/result.h"

namespace orv::protocols {

class BlockMarkers;

// True when [pools] `enabled` and [features] `pooled_mining_enabled` are both on.
bool pooled_mining_enabled(const config::Config& config);

// `base_create_atoms` plus one `capacity_step_atoms` per step above `base_capacity_slots`:
// "invalid initial pool capacity slots", "pool create price overflow".
Result<uint64_t> pool_create_price(const config::Config& config, uint32_t capacity_slots);
// One `step_atoms` per `step_slots` added: "invalid pool top-up capacity slots", "pool top-up
// price overflow".
Result<uint64_t> pool_top_up_price(uint64_t step_atoms, uint32_t step_slots, uint32_t added_slots);

// The atoms the outputs pay to exactly the pay-to-public-key-hash script of [pools]
// `protocol_address`: its parse errors, "address prefix mismatch".
Result<uint64_t> pool_protocol_payment_atoms(std::span<const chain::TxOut> outputs,
                                             const config::Config& config);

// Applies the pool actions of one block's transactions (the coinbase skipped) at `height`.
// On error the registry may be part-changed and the caller discards it. `markers`, when
// given, are those of `transactions`, read already.
Status apply_pool_actions(const config::Config& config, PoolRegistry& registry,
                          std::span<const chain::Transaction> transactions, uint32_t height,
                          const BlockMarkers* markers = nullptr);

// The registry after every given block (index = height), the genesis block never applied.
Result<PoolRegistry> replay_pool_registry(const config::Config& config,
                                          std::span<const chain::Block> blocks);

// The registry after `block` applied to `before`: `before` itself when the block changes
// nothing, so that a registry carried from block to block is copied only by pool actions.
Result<std::shared_ptr<const PoolRegistry>> apply_pool_block(
    const config::Config& config, const std::shared_ptr<const PoolRegistry>& before,
    const chain::Block& block, uint32_t height, const BlockMarkers* markers = nullptr);

}  // namespace orv::protocols
