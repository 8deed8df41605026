#pragma once
// The template of a pool block: the general template with the PPLNS payout of the pool's
// window shares in a POOLBLOCK1 coinbase, or one of the compatibility forms where a pool
// block cannot be made (a selected melt, or no window share yet).

#include <memory>

#include "chain/chain_state.h"
#include "config/config.h"
#include "mining/template_protocols.h"
#include "protocols/pools/pool_context.h"
#include "records/records.h"
#include "util/result.h"

namespace orv::mining {

// `registry` holds the pools at the chain's tip.
Result<PoolTemplate> build_pool_template(const chain::ChainState& chain,
                                         const config::Config& config,
                                         const chain::Hash32& pool_id,
                                         const protocols::PoolRegistry& registry);

}  // namespace orv::mining
