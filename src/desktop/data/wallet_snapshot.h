#pragma once
// The wallet view model the snapshot reader builds, and the sync/repair worker's published
// outcome. The reader's subsystem fills the wallet texts; the desktop core reads the chain
// figures named here.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace orv::desktop {

// One row of the recent blocks and block stream views.
struct RecentBlockRow {
  uint32_t height = 0;
  std::string hash;
  std::string miner;
  std::string time_text;
  std::string reward_text;
  friend bool operator==(const RecentBlockRow&, const RecentBlockRow&) = default;
};

// The five texts a live-only read refreshes.
struct LiveTelemetry {
  std::string difficulty;
  std::string network_hash_rate;
  std::string daa_telemetry;
  std::string next_reward;
  std::string pow_bits;
  friend bool operator==(const LiveTelemetry&, const LiveTelemetry&) = default;
};

struct WalletSnapshot {
  std::string network = "not loaded";
  // Wallet side.
  std::string default_address = "-";
  std::string data_dir = "-";
  std::array<std::string, 6> counts{"0", "0", "0", "0", "0", "0"};
  std::string spendable = "0 ORV";
  std::string max_supply = "21,000,000 ORV";
  std::string vuk_balance = "0 VUK";
  std::string vuk_supply = "0 VUK";
  std::string vuk_rate = "0 VUK/ORV";
  std::string suggested_payout_address;
  uint32_t pools_activation_height = 0;
  uint64_t view_sequence = 0;
  // The live part.
  uint64_t live_sequence = 0;
  uint32_t tip_height = 0;
  std::string tip_hash;
  std::vector<RecentBlockRow> recent_blocks;
  uint64_t mempool_tx_count = 0;
  uint32_t avg_block_time_10 = 0;
  uint32_t avg_block_time_20 = 0;
  bool infusion_active = false;
  LiveTelemetry telemetry;
  uint32_t observed_network_height = 0;
  std::string observed_tip_hash;
  uint32_t peer_tip_height = 0;
};

// Copies the live part of `source` into `destination`; the wallet side and `view_sequence`
// stay. The observed pair moves only forward (a higher height, or the same height with a
// hash); the peer tip height only grows.
void merge_live_snapshot_part(const WalletSnapshot& source, WalletSnapshot& destination);

// The sync/repair worker's outcome of one pass.
struct SyncObservation {
  std::string outcome;
  std::string mode;
  std::string tip_hash;
  std::string error;
  uint64_t sequence = 0;
  uint32_t from_height = 0;
  uint32_t observed_target = 0;
  uint32_t height = 0;
  bool tip_found = false;
  bool writer_busy = false;
  bool progressed = false;
  bool tip_verified = false;
};

}  // namespace orv::desktop
