#pragma once
// A pool share from a wallet key: the key that mines for an address, and the share searched,
// signed, admitted, saved and delivered. The console's pool commands and the desktop's pool
// join take the same road.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "chain/chain_state.h"
#include "records/records.h"
#include "util/result.h"
#include "wallet/wallet_file.h"

namespace orv::config {
struct Config;
}

namespace orv::sync {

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
  uint64_t acknowledged = 0;  // peers that took it
};

// Searches a share of `pool_id` on `chain`'s tip from `first_nonce`, signs it with `key`,
// admits it to `chain`'s mempool (the saved chain's, when its tip is still the share's
// parent), saves the chain, then sends it to peers under `origin` (a share has no outbox
// record).
// `max_tries` bounds the search for tests (nothing: all 2^64 nonces).
Result<ShareSubmission> submit_pool_share(const config::Config& config, chain::ChainState& chain,
                                          const chain::Hash32& pool_id,
                                          const wallet::WalletKey& key, std::string_view origin,
                                          uint64_t first_nonce,
                                          std::optional<uint64_t> max_tries = std::nullopt);

}  // namespace orv::sync
