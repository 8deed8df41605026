#pragma once
// The pieces of one wallet snapshot, each a pure function of the configuration, the chain view
// and what the reader read before it: the protocol figures and their derived-state cache, the
// wallet file and balances, and the chain, tip and peer views.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "chain/chain_state.h"
#include "config/config.h"
#include "desktop/data/activity.h"
#include "desktop/data/reachability.h"
#include "desktop/data/wallet_snapshot.h"
#include "protocols/governance/governance_state.h"
#include "protocols/pools/pool_context.h"
#include "protocols/vuk/vuk_state.h"
#include "util/result.h"

namespace orv::desktop {

// ---- Protocol figures -------------------------------------------------------------------

struct DerivedStateKey {
  std::string network;
  std::string data_dir;
  uint32_t tip_height = 0;
  chain::Hash32 tip_hash{};
  friend bool operator==(const DerivedStateKey&, const DerivedStateKey&) = default;
};
DerivedStateKey derived_state_key(const config::Config& config, const chain::ChainState& chain);

struct DerivedProtocolState {
  DerivedStateKey key;
  std::map<std::string, std::vector<std::string>> names_by_owner;  // each list sorted, unique
  uint64_t ons_name_count = 0;
  protocols::PoolRegistry pool_registry;
  protocols::VukLedger vuk_ledger;
  protocols::InfusionState infusion;
  protocols::GovernanceState governance;
};

// The state for the chain's tip: from the process-wide slot when its key is equal, else taken
// from the protocol state the chain carries (derived from the nearest kept state below the tip,
// or rebuilt once from the blocks) and put into the slot. A state that cannot be had leaves
// every part empty and the infusion figures at their start.
std::shared_ptr<const DerivedProtocolState> derived_protocol_state(const config::Config& config,
                                                                   const chain::ChainState& chain);
// The same figures from the five replays of the whole chain, as the reference.
std::shared_ptr<const DerivedProtocolState> derived_protocol_state_by_replay(
    const config::Config& config, const chain::ChainState& chain);
// Empties the process-wide slot (tests).
void forget_derived_protocol_state();

// One row per registered pool, sorted by creation height, then pool id.
std::vector<PoolRow> build_pool_rows(const config::Config& config, const chain::ChainState& chain,
                                     const DerivedProtocolState& derived, std::string_view selected_address,
                                     const std::unordered_set<std::string>& wallet_addresses);

// "{} ORV" of the subsidies of heights 1 to `tip_height`, or "amount exceeds MAX_MONEY".
Result<std::string> mined_supply_text(uint32_t tip_height, uint64_t halving_interval,
                                      uint64_t initial_subsidy);
// The subsidy of the block after `block_count` blocks, without unit.
Result<std::string> next_reward_text(uint64_t block_count, uint64_t halving_interval,
                                      uint64_t initial_subsidy);

// Fills the counts, supply, infusion figures and configuration copies of `snapshot`.
Status fill_protocol_figures(WalletSnapshot& snapshot, const config::Config& config,
                             const chain::ChainState& chain, const DerivedProtocolState& derived);

// ---- Wallet view ------------------------------------------------------------------------

struct WalletView {
  uint64_t key_count = 0;
  std::optional<uint64_t> default_index;
  std::vector<std::string> addresses;  // as written, in file order
  std::unordered_set<std::string> address_set;
  ScriptSet scripts;                   // the keys' scripts and the payout address's
  std::string default_address;
  std::string selected_address;
  std::vector<std::string> notices;    // keys passed over
};

// The wallet file's text to a view: parses the file (object or array form), checks its network,
// builds the script set. One key whose address does not parse is left out with a notice; the
// others still count.
Result<WalletView> wallet_view_from_text(std::string_view text, const config::Config& config,
                                         std::string_view payout_address);
// The empty wallet of the configuration's network.
WalletView empty_wallet_view(const config::Config& config, std::string_view payout_address);

// The wallet file of the data directory without a lock: missing gives the empty wallet; an
// unreadable or blank file is read again up to 8 times (waiting 12, 20, ... 68 ms), then
// "wallet.json is temporarily unavailable: {}".
Result<WalletView> read_wallet_view(const config::Config& config, std::string_view payout_address);

struct OrvBalances {
  uint64_t mature = 0;
  uint64_t total = 0;
};
OrvBalances wallet_balances(const chain::ChainState& chain, const ScriptSet& scripts,
                            uint32_t coinbase_maturity);
// The same from the wallet's coins counted on an earlier chain of this process, brought
// forward by the blocks above it (or counted afresh after a fork, another wallet or a long
// gap), so that a re-read costs the new blocks and the wallet's coins, not the chain's.
OrvBalances held_wallet_balances(const config::Config& config, const chain::ChainState& chain,
                                 const ScriptSet& scripts, uint32_t coinbase_maturity);
// Empties that count (tests, benchmarks).
void forget_held_wallet_coins();
// The three texts (spendable, immature, total), or "amount exceeds MAX_MONEY".
Status fill_balance_texts(WalletSnapshot& snapshot, const OrvBalances& balances);

// ---- Chain view -------------------------------------------------------------------------

std::vector<RecentBlockRow> build_recent_block_rows(
    std::string_view address_prefix, const std::vector<chain::Block>& blocks, const ScriptSet& wallet_scripts,
    const std::map<std::string, std::vector<std::string>>& names_by_owner,
    const protocols::PoolRegistry& pools, const config::Config& config);

std::optional<uint32_t> average_block_spacing(const chain::ChainState& chain, uint32_t count);

struct FreshPeerTip {
  uint32_t height = 0;
  std::string hash;
};
std::optional<FreshPeerTip> extract_fresh_peer_tip(const ReachabilityEntry& entry);

// The tip fields, the recent rows, the spacing and the telemetry line.
void fill_tip_view(WalletSnapshot& snapshot, const config::Config& config, const chain::ChainState& chain,
                   const ScriptSet& wallet_scripts, const DerivedProtocolState& derived);
// The network tip, the chain notice, the peer rows and the counters (after fill_tip_view).
void fill_network_view(WalletSnapshot& snapshot, const NetworkReachabilityReport& report,
                       const DerivedProtocolState& derived, uint64_t now_unix);

}  // namespace orv::desktop
