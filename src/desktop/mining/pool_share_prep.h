#pragma once
// A pool share made on the desktop: the miner's local key, the nonce search in stoppable
// time slices that notice a changed parent, and the share built, signed, admitted, saved and
// delivered on the same road as every local transaction. Also the Join worker's one share.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "chain/chain_state.h"
#include "config/config.h"
#include "desktop/base/channel.h"
#include "desktop/base/gui_types.h"
#include "desktop/mining/mining_header.h"
#include "desktop/screens/protocol_types.h"
#include "records/records.h"
#include "util/result.h"
#include "wallet/wallet_file.h"

namespace orv::desktop {

// The canonical tip a share builds on.
struct ShareParent {
  uint32_t height = 0;
  chain::Hash32 hash{};
  friend bool operator==(const ShareParent&, const ShareParent&) = default;
};

// The chain's tip as a share parent (height 0 and the zero hash for an empty chain).
ShareParent share_parent_of(const chain::ChainState& chain);

namespace share_search {
struct Found {
  uint64_t nonce = 0;
};
struct SliceElapsed {};
struct Stopped {};
struct ParentChanged {};
struct Failed {
  Error error;
};
}  // namespace share_search

using ShareSearchOutcome = std::variant<share_search::Found, share_search::SliceElapsed,
                                        share_search::Stopped, share_search::ParentChanged,
                                        share_search::Failed>;

struct PreparedPoolShare {
  chain::Hash32 txid{};
  uint64_t nonce = 0;
  uint64_t relayed_peers = 0;
  uint64_t mempool_size = 0;
};

// The wallet key of the payout (trimmed; blank: the default key). Fails with "wallet empty;
// create/import a local key first", "address prefix mismatch", the parser's error or
// "wallet does not contain private key for {}".
Result<wallet::WalletKey> find_pool_share_key(std::string_view address_prefix,
                                              const wallet::WalletFile& wallet,
                                              std::string_view payout);

// Whether `parent` is still the canonical tip; false too while the chain's writer holds the
// live chain (never waits for it).
Result<bool> is_share_parent_current(const config::Config& config, const ShareParent& parent);

// One time slice of the share search. `cursor` is the next nonce and moves past every nonce
// tried, before it is tested.
ShareSearchOutcome search_pool_share_nonce(const config::Config& config,
                                           const chain::Hash32& pool_id,
                                           std::string_view miner, const ShareParent& parent,
                                           uint64_t& cursor, const std::atomic<bool>& stop,
                                           std::chrono::steady_clock::time_point slice_deadline);

// Builds, signs, admits, records for delivery, saves and relays the share of `nonce`.
// `chain` is replaced by a fresh load.
Result<PreparedPoolShare> prepare_pool_share(const config::Config& config,
                                             chain::ChainState& chain,
                                             const chain::Hash32& pool_id,
                                             const wallet::WalletKey& key,
                                             const ShareParent& parent, uint64_t nonce,
                                             const std::atomic<bool>& stop);

// What the Join button hands its worker.
struct PoolJoinWork {
  std::string config_path;
  std::string installed_daemon_data_dir;
  std::string pool_id;        // trimmed
  std::string miner_address;  // the form's, else the payout setting, else the default address
};

// One share for the pool at the current tip within 30 s of searching.
Result<GuiPoolActionDone> run_pool_join(const PoolJoinWork& work);
// Thread body: sends exactly one result (an error as its text with causes).
void run_pool_join_worker(Sender<WorkerOutcome<GuiPoolActionDone>> out, PoolJoinWork work);

}  // namespace orv::desktop
