#pragma once
// The node's configuration record: fifteen sections read once from a TOML file and then
// handed by value to every long-lived component. Only the desktop's first-run setup writes one
// out (serialize_config_toml); nothing reloads it in place.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace orv::config {

// The height of a protocol that is not scheduled.
inline constexpr uint32_t kUnscheduledHeight = 4294967295u;

struct NetworkSettings {
  std::string name;
  std::string magic;  // decimal or "0x" hex text; compared with peers as text
  uint16_t default_port = 0;
  std::string address_prefix;
  friend bool operator==(const NetworkSettings&, const NetworkSettings&) = default;
};

struct NodeSettings {
  std::string data_dir;
  friend bool operator==(const NodeSettings&, const NodeSettings&) = default;
};

struct P2PSettings {
  bool enabled = false;
  std::string bind;
  std::string advertise_addr;
  uint64_t max_inbound_peers = 0;
  uint64_t max_outbound_peers = 0;
  uint64_t max_message_bytes = 0;
  uint64_t max_blocks_per_message = 0;
  uint32_t max_peer_errors = 0;
  uint64_t connect_interval_secs = 0;
  std::string peer_file;
  std::vector<std::string> bootnodes;
  // A host on the public internet, only used to let the system pick the outgoing interface
  // when the bind address is unspecified; empty turns that probe off.
  std::string public_probe_addr = "8.8.8.8:80";
  // Inbound sessions one IP address may hold at once (loopback included), so that one host
  // cannot take every slot.
  uint64_t max_inbound_per_address = 16;
  friend bool operator==(const P2PSettings&, const P2PSettings&) = default;
};

struct RpcSettings {
  bool enabled = false;
  std::string bind;
  std::string auth_token;
  std::string auth_token_file;
  bool allow_remote = false;
  std::vector<std::string> allowed_cidrs;
  uint64_t max_connections = 64;
  uint32_t max_requests_per_minute = 600;
  uint64_t max_header_bytes = 16384;
  uint64_t max_body_bytes = 2097152;
  uint64_t read_timeout_secs = 5;
  uint64_t write_timeout_secs = 15;
  uint64_t job_ttl_secs = 90;
  uint64_t max_cached_jobs = 256;
  uint64_t max_template_batch = 32;
  friend bool operator==(const RpcSettings&, const RpcSettings&) = default;
};

struct MempoolSettings {
  uint64_t max_transactions = 0;
  uint64_t min_relay_fee_atoms = 0;
  friend bool operator==(const MempoolSettings&, const MempoolSettings&) = default;
};

struct MiningSettings {
  bool enabled = false;
  uint64_t threads = 0;
  uint8_t duty_cycle_percent = 0;
  std::string miner_address;
  bool auto_mine_mempool = false;
  friend bool operator==(const MiningSettings&, const MiningSettings&) = default;
};

struct WalletSettings {
  bool plaintext_keys_allowed = false;
  friend bool operator==(const WalletSettings&, const WalletSettings&) = default;
};

struct ConsensusSettings {
  uint32_t version = 0;
  uint64_t max_money_atoms = 0;
  uint64_t subsidy_halving_interval = 0;
  uint64_t initial_subsidy_atoms = 0;
  uint32_t coinbase_maturity = 0;
  uint32_t target_spacing_secs = 0;
  uint32_t difficulty_adjustment_interval = 0;
  uint32_t difficulty_max_adjustment_factor = 0;
  uint32_t max_future_time_secs = 0;
  uint64_t max_block_transactions = 0;
  std::string pow_bits;  // parse with parse_config_integer
  uint32_t genesis_time = 0;
  std::string genesis_bits;  // parse with parse_config_integer
  uint32_t genesis_nonce = 0;
  friend bool operator==(const ConsensusSettings&, const ConsensusSettings&) = default;
};

struct FeatureSettings {
  bool pooled_mining_enabled = false;
  bool vuk_native_coin_enabled = false;
  friend bool operator==(const FeatureSettings&, const FeatureSettings&) = default;
};

struct OnsSettings {
  bool enabled = false;
  uint32_t activation_height = kUnscheduledHeight;
  uint32_t miner_split_activation_height = kUnscheduledHeight;
  uint8_t max_label_chars = 0;
  uint64_t marker_output_atoms = 0;
  uint64_t base_registration_atoms = 0;
  uint64_t price_coefficient_atoms = 0;
  std::string protocol_address;
  std::string protocol_name;
  friend bool operator==(const OnsSettings&, const OnsSettings&) = default;
};

// Unit counts (`*_units`) are decimal texts of VUK base units, kept unparsed.
struct VukSettings {
  bool enabled = false;
  uint32_t activation_height = kUnscheduledHeight;
  uint32_t conversion_activation_height = kUnscheduledHeight;
  uint8_t decimals = 18;
  std::string total_supply_units;
  std::string protocol_address;
  uint64_t marker_output_atoms = 1;
  std::string default_fee_units;
  bool allow_fee_in_vuk = false;
  std::string bridge_name;
  friend bool operator==(const VukSettings&, const VukSettings&) = default;
};

struct VukSwapSettings {
  bool enabled = false;
  uint32_t activation_height = kUnscheduledHeight;
  uint64_t marker_output_atoms = 1;
  std::string sale_total_units;
  std::string sale_batch_units;
  uint64_t sale_start_price_atoms_per_vuk = 0;
  uint64_t sale_step_price_atoms_per_vuk = 0;
  uint64_t protocol_fee_bps = 0;
  friend bool operator==(const VukSwapSettings&, const VukSwapSettings&) = default;
};

struct PoolsSettings {
  bool enabled = false;
  uint32_t activation_height = kUnscheduledHeight;
  std::string protocol_name;
  std::string protocol_address;
  uint8_t max_name_chars = 0;
  uint64_t max_name_bytes = 0;
  uint64_t marker_output_atoms = 0;
  uint64_t base_create_atoms = 0;
  uint32_t base_capacity_slots = 0;
  uint64_t capacity_step_atoms = 0;
  uint32_t capacity_step_slots = 0;
  uint32_t max_capacity_slots = 0;
  uint32_t max_active_pools = 0;
  uint16_t max_commission_bps = 0;
  uint32_t share_window_blocks = 0;
  std::string share_target_bits;
  uint64_t max_share_txs_per_block = 0;
  uint32_t share_stale_blocks = 0;
  friend bool operator==(const PoolsSettings&, const PoolsSettings&) = default;
};

struct LibrarySettings {
  bool enabled = false;
  uint32_t activation_height = kUnscheduledHeight;
  uint64_t marker_output_atoms = 0;
  uint64_t base_post_fee_atoms = 0;
  uint64_t byte_fee_atoms = 0;
  uint64_t max_title_bytes = 0;
  uint64_t max_category_bytes = 0;
  uint64_t max_page_bytes = 0;
  uint64_t max_pages_per_post = 0;
  uint64_t max_comment_bytes = 0;
  uint64_t max_comment_depth = 0;
  friend bool operator==(const LibrarySettings&, const LibrarySettings&) = default;
};

struct VerifiedGovernanceSettings {
  bool enabled = false;
  uint32_t activation_height = kUnscheduledHeight;
  uint64_t marker_output_atoms = 0;
  std::string wallet_bond_units;
  std::string pool_bond_units;
  std::string moderator_bond_units;
  std::string report_bond_units;
  std::string appeal_bond_units;
  uint32_t min_lock_blocks = 0;
  uint32_t max_avatar_bytes = 0;
  uint64_t max_display_name_bytes = 0;
  uint64_t max_avatar_ref_bytes = 0;
  uint64_t max_evidence_ref_bytes = 0;
  uint64_t max_active_reports = 0;
  uint32_t appeal_window_blocks = 0;
  uint16_t max_initial_slash_bps = 0;
  friend bool operator==(const VerifiedGovernanceSettings&, const VerifiedGovernanceSettings&) = default;
};

// A plain value record: copying it copies everything, nothing in it points outside it.
struct Config {
  NetworkSettings network;
  NodeSettings node;
  P2PSettings p2p;
  RpcSettings rpc;
  MempoolSettings mempool;
  MiningSettings mining;
  WalletSettings wallet;
  ConsensusSettings consensus;
  FeatureSettings features;
  OnsSettings ons;
  VukSettings vuk;
  VukSwapSettings vuk_swap;
  PoolsSettings pools;
  LibrarySettings library;
  VerifiedGovernanceSettings verified_governance;
  friend bool operator==(const Config&, const Config&) = default;
};

// An independent deep copy.
Config clone_config(const Config& config);

// A 32-bit number written as decimal or "0x" hexadecimal text, white space around it allowed.
Result<uint32_t> parse_config_integer(std::string_view text);

// The one-line summary of the protocol switches shown by status reports (no newline).
std::string format_protocol_features_line(const Config& config);

// The built-in records of the sections a file may leave out.
VukSettings default_vuk_settings();
VukSwapSettings default_vuk_swap_settings();
PoolsSettings default_pools_settings();
LibrarySettings default_library_settings();
VerifiedGovernanceSettings default_verified_governance_settings();

// Compact JSON of the pools settings, keys in declaration order (the pool rules hash it).
std::string pools_settings_json(const PoolsSettings& pools);

}  // namespace orv::config
