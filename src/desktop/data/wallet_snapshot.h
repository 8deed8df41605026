#pragma once
// The wallet view model the snapshot reader builds off the drawing thread and the window
// replaces whole, and the sync/repair worker's published outcome. Balances and supply figures
// are finished display texts; counts and heights are numbers.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "desktop/data/activity.h"
#include "util/text.h"

namespace orv::desktop {

// One row of the recent blocks and block stream views, newest first.
struct RecentBlockRow {
  std::string block_hash;
  std::string reward_text;
  std::string payee;
  std::vector<std::string> payee_names;
  std::string pool_id;
  std::string pool_name;
  uint64_t tx_count = 0;
  uint32_t height = 0;
  uint32_t time = 0;
  uint32_t display_time = 0;
  bool from_local_chain = true;
  bool mined_by_wallet = false;
  bool pool_block = false;
  friend bool operator==(const RecentBlockRow&, const RecentBlockRow&) = default;
};

struct PeerRow {
  std::string addr;
  bool reachable = false;
  bool global_live = false;
  std::optional<uint32_t> height;
  std::string tip_hash;
  std::string user_agent;
  std::string error;
  std::string node_id;
  std::string observed_addr;
  std::string listen_addr;
  std::string role;
  std::string miner_address;
  std::vector<std::string> names;
  std::optional<uint64_t> last_seen_unix;
  std::optional<uint64_t> seen_age_secs;
  friend bool operator==(const PeerRow&, const PeerRow&) = default;
};

struct PoolRow {
  u128 total_window_shares = 0;
  u128 wallet_window_shares = 0;
  std::string pool_id;
  std::string name;
  std::string manager_address;
  std::string total_paid;
  uint64_t window_miners = 0;
  int64_t open_slots = 0;  // capacity less active miners; negative when over capacity
  uint32_t capacity_slots = 0;
  uint32_t created_height = 0;
  uint16_t commission_bps = 0;
  bool wallet_has_shares = false;
  bool manager_is_local = false;
  friend bool operator==(const PoolRow&, const PoolRow&) = default;
};

// The placeholder values are the defaults; "not loaded" marks the absence of a real snapshot.
struct WalletSnapshot {
  std::string network = "not loaded";
  std::string address_prefix;
  std::string tip_hash = "-";
  std::string network_tip_hash;
  std::string daa_text;
  std::string spendable_orv = "0";
  std::string immature_orv = "0";
  std::string total_orv = "0";
  std::string selected_vuk = "0";
  std::string default_address;
  std::string next_reward = "0";
  std::string mined_supply = "0";
  std::string melted_orv = "0 ORV";
  std::string true_max_supply = "21,000,000 ORV";
  std::string active_infused_vuk = "0 VUK";
  std::string lifetime_infused_vuk = "0 VUK";
  std::string vuk_per_orv = "0 VUK/ORV";
  std::string pow_bits;
  std::string data_dir;
  std::string pools_protocol_address;
  std::vector<PoolRow> pool_rows;
  std::string ons_protocol_name;
  std::string ons_protocol_address;
  std::vector<std::string> selected_names;
  std::string protocol_features;
  std::string chain_notice;
  std::vector<PeerRow> peer_rows;
  std::vector<RecentBlockRow> recent_blocks;
  std::vector<AddressActivityEntry> activity;
  uint64_t load_revision = 0;
  uint64_t tip_revision = 0;
  uint64_t mempool_count = 0;
  uint64_t wallet_key_count = 0;
  uint64_t halving_interval = 0;
  uint64_t ons_name_count = 0;
  uint64_t pool_count = 0;
  uint64_t verified_wallet_count = 0;
  uint64_t verified_pool_count = 0;
  uint64_t report_case_count = 0;
  uint64_t moderator_count = 0;
  uint64_t known_peers = 0;
  uint64_t reachable_peers = 0;
  uint64_t direct_reachable_peers = 0;
  uint64_t globally_live_peers = 0;
  uint32_t tip_height = 0;
  uint32_t network_height = 0;
  uint32_t observed_height = 0;
  uint32_t avg_spacing_10 = 0;
  uint32_t avg_spacing_20 = 0;
  uint32_t coinbase_maturity = 0;
  uint32_t target_spacing_secs = 0;
  uint32_t infusion_bootstrap_height = 16777;
  uint32_t governance_activation_height = 0;
  uint32_t pools_activation_height = 0;
  uint32_t ons_activation_height = 0;
  bool infusion_active = false;
  bool p2p_enabled = false;
  bool relay_capable = false;
  bool nat_private = true;
  // The installed daemon's data folder the configuration's search picked in this load, for
  // the window to record once; empty when it did not run or found nothing.
  std::string picked_daemon_data_dir;
};

// Copies the live part of `source` (the tip revision, tip, recent blocks, spacing, mempool
// count, the five live texts and the infusion flag) into `destination`; the wallet side and
// the load revision stay. The network pair moves only forward (a higher height, or the same
// height with a hash); the observed height only grows.
void merge_live_snapshot_part(const WalletSnapshot& source, WalletSnapshot& destination);

// The view model as one JSON object (a test driver reads it back; no other program does).
std::string wallet_snapshot_json(const WalletSnapshot& snapshot);

// The sync/repair worker's outcome of one pass.
struct SyncObservation {
  std::string outcome;
  std::string run_label;
  std::string tip_hash;
  std::string error;
  uint64_t sequence = 0;
  uint32_t start_height = 0;
  uint32_t target_height = 0;
  uint32_t final_height = 0;
  bool began = false;
  bool busy = false;
  bool progressed = false;
  bool fresh_at_tip = false;
};

}  // namespace orv::desktop
