#pragma once
// Signed pool actions from the wallet's coins: creating a pool (paid by any of the wallet's
// coins), and topping it up, renaming it or lowering its commission (paid by coins of the
// pool's manager alone, which is what authorises them). Pure: nothing is admitted, stored or
// sent; each result has passed the pool rules at the next height.

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "chain/chain_state.h"
#include "config/config.h"
#include "protocols/pools/pool_context.h"
#include "records/address.h"
#include "records/records.h"
#include "util/result.h"
#include "wallet/wallet_file.h"

namespace orv::builders {

// The pools registered at the chain's tip: every read of pools by the builders and the
// commands goes through here.
Result<std::shared_ptr<const protocols::PoolRegistry>> tip_pool_registry(
    const config::Config& config, const chain::ChainState& chain);

Result<chain::Transaction> build_pool_create_transaction(const wallet::WalletFile& wallet,
                                                         const chain::ChainState& chain,
                                                         const config::Config& config,
                                                         std::string_view name,
                                                         const chain::Address& manager,
                                                         uint16_t commission_bps,
                                                         uint32_t capacity_slots, uint64_t fee);

Result<chain::Transaction> build_pool_top_up_transaction(std::span<const wallet::WalletKey> keys,
                                                         const chain::ChainState& chain,
                                                         const config::Config& config,
                                                         const chain::Hash32& pool_id,
                                                         uint32_t added_slots, uint64_t fee);

Result<chain::Transaction> build_pool_rename_transaction(std::span<const wallet::WalletKey> keys,
                                                         const chain::ChainState& chain,
                                                         const config::Config& config,
                                                         const chain::Hash32& pool_id,
                                                         std::string_view name, uint64_t fee);

Result<chain::Transaction> build_pool_commission_transaction(
    std::span<const wallet::WalletKey> keys, const chain::ChainState& chain,
    const config::Config& config, const chain::Hash32& pool_id, uint16_t commission_bps,
    uint64_t fee);

}  // namespace orv::builders
