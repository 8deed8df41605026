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

// The wallet key that mines and signs: the first key whose address is `miner_address`
// (canonical form), else the default key's address. Fails with "address prefix mismatch",
// "wallet does not contain private key for {}" or "wallet empty; create a key with
// wallet-new or pass miner-address".
Result<wallet::WalletKey> find_pool_miner_key(std::string_view address_prefix,
                                              const wallet::WalletFile& wallet,
                                              const std::optional<std::string>& miner_address);

struct ShareSubmission {
  chain::Hash32 txid{};
  uint64_t nonce = 0;
};

// Searches a share of `pool_id` on `chain`'s tip from `first_nonce`, signs it with `key`,
// admits it to `chain`'s mempool (the saved chain's, when its tip is still the share's
// parent), saves the chain, then sends it to peers (a share has no outbox record).
// `max_tries` bounds the search for tests (nothing: all 2^64 nonces).
Result<ShareSubmission> submit_pool_share(const config::Config& config, chain::ChainState& chain,
                                          const chain::Hash32& pool_id,
                                          const wallet::WalletKey& key, uint64_t first_nonce,
                                          std::optional<uint64_t> max_tries = std::nullopt);

Status run_pool_join(const config::Config& config, std::string_view pool_id,
                     const std::optional<std::string>& miner_address);

// `hooks` as for "mine"; the block search uses the same multi-nonce kernel.
Status run_pool_mine(const config::Config& config, std::string_view pool_id, uint32_t blocks,
                     const std::optional<std::string>& miner_address, const MineHooks& hooks = {});

}  // namespace orv::orvd
