/*
 * Supplies the built-in records for five config sections, reads 32-bit integers written as text,
 * and renders settings as a status line or as compact JSON. The functions share no state, and each
 * default record is built afresh on every call. A pools record from default_pools_settings can go
 * straight into pools_settings_json, whose text the pool rules hash, so a changed default there
 * also changes that hash. The default sections all start at kUnscheduledHeight, even those whose
 * enabled switch is on.
 */
#include "config/config.h"

#include <type_traits>

#include <fmt/format.h>

#include "util/json_writer.h"
#include "util/text.h"

namespace orv::config {

Config clone_config(const Config& config) {
  // Every member is a value type, so the member-wise copy already owns all of its storage.
  return config;
}

// White space is trimmed before the prefix test, so " 0x10 " gives 16 while "10" gives 10. Only a
// lowercase "0x" selects base 16; text starting with "0X" goes to the decimal parse. Errors from
// parse_u32 pass through unchanged.
Result<uint32_t> parse_config_integer(std::string_view text) {
  std::string_view body = trim_white_space(text);
  if (body.size() > 1 && body.substr(0, 2) == "0x") return parse_u32(body.substr(2), 16);
  return parse_u32(body, 10);
}

namespace {

const char* switch_text(bool on) { return on ? "enabled" : "disabled"; }

}  // namespace

// Pooled mining and VUK read as enabled only when both their section switch and their feature flag
// are on; the other three depend on their section alone. The height is printed either way, so
// "enabled at #4294967295" means switched on but not scheduled.
std::string format_protocol_features_line(const Config& config) {
  return fmt::format(
      "local address mining: create/paste enabled | pooled mining: {} at #{} | VUK native "
      "coin: {} at #{} | ONS: {} at #{} | Library: {} at #{} | Verified Governance: {} at #{}",
      switch_text(config.pools.enabled && config.features.pooled_mining_enabled),
      config.pools.activation_height,
      switch_text(config.vuk.enabled && config.features.vuk_native_coin_enabled),
      config.vuk.activation_height, switch_text(config.ons.enabled),
      config.ons.activation_height, switch_text(config.library.enabled),
      config.library.activation_height, switch_text(config.verified_governance.enabled),
      config.verified_governance.activation_height);
}

VukSettings default_vuk_settings() {
  VukSettings s;
  s.enabled = false;
  s.activation_height = kUnscheduledHeight;
  s.conversion_activation_height = kUnscheduledHeight;
  s.decimals = 18;
  // Kept as text because the count exceeds what a uint64_t can hold.
  s.total_supply_units = "105000000000000000000000000";
  s.protocol_address = "";
  s.marker_output_atoms = 1;
  // With 18 decimals, 10^15 units are 0.001 VUK.
  s.default_fee_units = "1000000000000000";
  s.allow_fee_in_vuk = false;
  s.bridge_name = "vuk.bridge";
  return s;
}

VukSwapSettings default_vuk_swap_settings() {
  VukSwapSettings s;
  s.enabled = true;
  s.activation_height = kUnscheduledHeight;
  s.marker_output_atoms = 1;
  s.sale_total_units = "85000000000000000000000000";
  s.sale_batch_units = "1000000000000000000000000";
  s.sale_start_price_atoms_per_vuk = 1000000;
  s.sale_step_price_atoms_per_vuk = 100000;
  // Basis points: 10 is 0.1 percent.
  s.protocol_fee_bps = 10;
  return s;
}

PoolsSettings default_pools_settings() {
  PoolsSettings s;
  s.enabled = false;
  s.activation_height = kUnscheduledHeight;
  s.protocol_name = "pools.orv";
  s.protocol_address = "";
  s.max_name_chars = 32;
  // Leaves room for 32 characters of four UTF-8 bytes each.
  s.max_name_bytes = 128;
  s.marker_output_atoms = 1;
  s.base_create_atoms = 2500000000;
  s.base_capacity_slots = 8;
  s.capacity_step_atoms = 1000000000;
  s.capacity_step_slots = 8;
  // Reached from the base of 8 in 15 whole steps of 8 slots.
  s.max_capacity_slots = 128;
  s.max_active_pools = 1024;
  s.max_commission_bps = 2000;
  s.share_window_blocks = 360;
  s.share_target_bits = "0x1e00ffff";
  s.max_share_txs_per_block = 128;
  s.share_stale_blocks = 6;
  return s;
}

LibrarySettings default_library_settings() {
  LibrarySettings s;
  s.enabled = true;
  s.activation_height = kUnscheduledHeight;
  s.marker_output_atoms = 1;
  s.base_post_fee_atoms = 10000;
  s.byte_fee_atoms = 100;
  s.max_title_bytes = 120;
  s.max_category_bytes = 48;
  s.max_page_bytes = 2048;
  // With 2048 bytes a page, a post's pages hold at most 32768 bytes.
  s.max_pages_per_post = 16;
  s.max_comment_bytes = 1024;
  s.max_comment_depth = 16;
  return s;
}

VerifiedGovernanceSettings default_verified_governance_settings() {
  VerifiedGovernanceSettings s;
  s.enabled = true;
  s.activation_height = kUnscheduledHeight;
  s.marker_output_atoms = 1;
  s.wallet_bond_units = "10000000000000000000000";
  s.pool_bond_units = "25000000000000000000000";
  s.moderator_bond_units = "50000000000000000000000";
  s.report_bond_units = "100000000000000000000";
  s.appeal_bond_units = "250000000000000000000";
  s.min_lock_blocks = 7200;
  s.max_avatar_bytes = 32768;
  s.max_display_name_bytes = 48;
  s.max_avatar_ref_bytes = 256;
  s.max_evidence_ref_bytes = 256;
  s.max_active_reports = 4096;
  s.appeal_window_blocks = 7200;
  // 2500 basis points are 25 percent.
  s.max_initial_slash_bps = 2500;
  return s;
}

// Key names, their order and the value forms all shape the hashed text, so changing one changes
// the hash for the same settings. A field added to PoolsSettings appears here only once it gets
// its own member line.
std::string pools_settings_json(const PoolsSettings& p) {
  std::string out;
  JsonWriter w(out);
  // Taking the value by copy makes T the plain type, without const or reference, which the is_same
  // tests below rely on.
  auto member = [&w](std::string_view key, auto value) {
    w.key(key);
    using T = decltype(value);
    if constexpr (std::is_same_v<T, bool>) {
      w.value_bool(value);
    } else if constexpr (std::is_same_v<T, std::string>) {
      w.value_string(value);
    } else {
      w.value_uint(value);
    }
  };
  w.begin_object();
  member("enabled", p.enabled);
  member("activation_height", p.activation_height);
  member("protocol_name", p.protocol_name);
  member("protocol_address", p.protocol_address);
  member("max_name_chars", p.max_name_chars);
  member("max_name_bytes", p.max_name_bytes);
  member("marker_output_atoms", p.marker_output_atoms);
  member("base_create_atoms", p.base_create_atoms);
  member("base_capacity_slots", p.base_capacity_slots);
  member("capacity_step_atoms", p.capacity_step_atoms);
  member("capacity_step_slots", p.capacity_step_slots);
  member("max_capacity_slots", p.max_capacity_slots);
  member("max_active_pools", p.max_active_pools);
  member("max_commission_bps", p.max_commission_bps);
  member("share_window_blocks", p.share_window_blocks);
  // Written as the configured text, not as a parsed number, so two spellings of one value give
  // different JSON.
  member("share_target_bits", p.share_target_bits);
  member("max_share_txs_per_block", p.max_share_txs_per_block);
  member("share_stale_blocks", p.share_stale_blocks);
  w.end_object();
  return out;
}

}  // namespace orv::config
