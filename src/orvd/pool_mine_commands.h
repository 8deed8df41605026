#pragma once
// Pool mining from the console: "pool-join" submits one pool share of a wallet key, and
// "pool-mine" submits a fresh share and mines a pool block per pass, paying the pool's miners
// by their window shares. Also the two services both use: the miner key lookup and the
// share submission (search, sign, admit, save, deliver).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "chain/chain_state.h"
#include "orvd/mine_command.h"
#include "records/records.h"
#include "sync/tx/pool_share_submit.h"
#include "util/result.h"
#include "wallet/wallet_file.h"

namespace orv::config {
struct Config;
}

namespace orv::orvd {

inline constexpr std::string_view kPoolJoinUsage = "usage: pool-join <pool-id> [miner-address]";
inline constexpr std::string_view kPoolMineUsage =
    "usage: pool-mine <pool-id> [blocks] [miner-address]";
inline constexpr std::string_view kPoolShareOriginTag = "cli-pool-share";

using sync::find_pool_miner_key;
using sync::ShareSubmission;
using sync::submit_pool_share;

Status run_pool_join(const config::Config& config, std::string_view pool_id,
                     const std::optional<std::string>& miner_address);

// `hooks` as for "mine"; the block search uses the same multi-nonce kernel.
Status run_pool_mine(const config::Config& config, std::string_view pool_id, uint32_t blocks,
                     const std::optional<std::string>& miner_address, const MineHooks& hooks = {});

}  // namespace orv::orvd
