#include "protocols/protocol_state.h"

#include "protocols/vuk/vuk_block_rules.h"
#include "protocols/vuk/vuk_ledger.h"
#include "protocols/vuk/vuk_sale.h"
#include "protocols/pools/pool_block.h"
#include "protocols/pools/pool_registry.h"
#include "protocols/pools/pool_validation.h"
#include "protocols/vuk_pool_blocks.h"

namespace orv::protocols {

Result<ProtocolState> initial_protocol_state(const config::Config& config) {
  ProtocolState state;
  ORV_ASSIGN_OR_RETURN(state.ons, reserved_ons_index(config));
  state.vuk = initial_vuk_state(config);
  return state;
}

Status connect_protocol_block(ProtocolState& state, const chain::Block& block,
                              std::span<const chain::Block> below, const chain::UtxoSet& utxos,
                              uint32_t height, const config::Config& config) {
  // The names of the block are judged against the index below it, then added.
  // A pool block's VUK fees split by the pools registered below it.
  const std::shared_ptr<const PoolRegistry> pools_below = state.pools;
  const ChainVukPoolBlocks pool_blocks(config, *pools_below, below);
  ORV_TRY(validate_block_ons_rules_against(block.transactions, state.ons, height, config));
  ORV_TRY(validate_block_vuk_rules(block.transactions, state.vuk, utxos, height, config,
                                   pool_blocks));
  ORV_TRY(validate_block_vuk_sale_rules_against(block.transactions, state.vuk.sale, utxos, height,
                                                config));
  ORV_TRY(validate_block_pool_rules(block.transactions, below, state.pools, utxos, height, config));
  ORV_TRY(state.library.connect_block(block, utxos, height, config));
  ORV_ASSIGN_OR_RETURN(state.pools, apply_pool_block(config, state.pools, block, height));
  ORV_TRY(index_ons_block(state.ons, block, height, config));
  ORV_TRY(apply_vuk_block(state.vuk, block, height, config, pool_blocks));
  return apply_vuk_sale_block(state.vuk.sale, block, height, config);
}

Status validate_protocol_block(const ProtocolState& state, const chain::Block& block,
                               std::span<const chain::Block> below, const chain::UtxoSet& utxos,
                               uint32_t height, const config::Config& config) {
  const ChainVukPoolBlocks pool_blocks(config, *state.pools, below);
  ORV_TRY(validate_block_ons_rules_against(block.transactions, state.ons, height, config));
  ORV_TRY(validate_block_vuk_rules(block.transactions, state.vuk, utxos, height, config,
                                   pool_blocks));
  ORV_TRY(validate_block_vuk_sale_rules_against(block.transactions, state.vuk.sale, utxos, height,
                                                config));
  ORV_TRY(validate_block_pool_rules(block.transactions, below, state.pools, utxos, height, config));
  return state.library.validate_block(block, utxos, height, config);
}

Status apply_protocol_block(ProtocolState& state, const chain::Block& block,
                            std::span<const chain::Block> below, uint32_t height,
                            const config::Config& config) {
  const std::shared_ptr<const PoolRegistry> pools_below = state.pools;
  const ChainVukPoolBlocks pool_blocks(config, *pools_below, below);
  ORV_TRY(state.library.apply_block(block, height, config));
  ORV_ASSIGN_OR_RETURN(state.pools, apply_pool_block(config, state.pools, block, height));
  ORV_TRY(index_ons_block(state.ons, block, height, config));
  ORV_TRY(apply_vuk_block(state.vuk, block, height, config, pool_blocks));
  return apply_vuk_sale_block(state.vuk.sale, block, height, config);
}

}  // namespace orv::protocols
