#pragma once
// What the VUK builders and commands read of a chain, from the protocol state the chain keeps
// for its tip: the public sale's listings and the purchase check with the mempool's waiting
// purchases.

#include <cstdint>
#include <vector>

#include "chain/chain_state.h"
#include "config/config.h"
#include "protocols/vuk/vuk_sale.h"
#include "records/records.h"
#include "util/result.h"

namespace orv::builders {

// The sale's listings at the next height, with what the chain and its mempool's pending
// purchases have sold.
Result<std::vector<protocols::VukSaleListing>> vuk_sale_overview(const chain::ChainState& chain,
                                                                 const config::Config& config);

// The mempool's check of a purchase at the next height: the miner fee it owes.
Result<uint64_t> check_vuk_sale_purchase(const chain::Transaction& tx,
                                         const chain::ChainState& chain,
                                         const config::Config& config);

}  // namespace orv::builders
