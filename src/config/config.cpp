#include "config/config.h"
#include "config/validate.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <type_traits>

#include <fmt/format.h>

#include "config/config_reader.h"
#include "config/toml_document.h"
#include "platform/file_ops.h"
#include "util/json_writer.h"
#include "util/text.h"

namespace orv::config {

Config clone_config(const Config& config) {
  // Every member is a value type, so the member-wise copy already owns all of its storage.
  return config;
}

Result<uint32_t> parse_config_integer(std::string_view text) {
  std::string_view body = trim_white_space(text);
  if (body.size() > 1 && body.substr(0, 2) == "0x") return parse_u32(body.substr(2), 16);
  return parse_u32(body, 10);
}

namespace {

const char* switch_text(bool on) { return on ? "enabled" : "disabled"; }

}  // namespace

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
  s.total_supply_units = "105000000000000000000000000";
  s.protocol_address = "";
  s.marker_output_atoms = 1;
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
  s.max_name_bytes = 128;
  s.marker_output_atoms = 1;
  s.base_create_atoms = 2500000000;
  s.base_capacity_slots = 8;
  s.capacity_step_atoms = 1000000000;
  s.capacity_step_slots = 8;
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
  s.max_initial_slash_bps = 2500;
  return s;
}

namespace {

bool is_valid_utf8(std::string_view bytes) {
  size_t i = 0;
  const size_t n = bytes.size();
  while (i < n) {
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    uint32_t cp;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (n - i < len) return false;
    for (size_t k = 1; k < len; ++k) {
      const unsigned char cc = static_cast<unsigned char>(bytes[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and code points beyond U+10FFFF are not UTF-8.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += len;
  }
  return true;
}

Result<std::string> read_file_bytes(const std::string& path) {
  return platform::file_ops().read_file(path);
}

}  // namespace

std::string pools_settings_json(const PoolsSettings& p) {
  std::string out;
  JsonWriter w(out);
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
  member("share_target_bits", p.share_target_bits);
  member("max_share_txs_per_block", p.max_share_txs_per_block);
  member("share_stale_blocks", p.share_stale_blocks);
  w.end_object();
  return out;
}

Result<Config> load_config(const std::string& path) {
  Result<std::string> bytes = read_file_bytes(path);
  if (!bytes.ok()) return Error("failed to read " + path).caused_by(bytes.error());
  if (!is_valid_utf8(*bytes)) {
    return Error("failed to read " + path).caused_by(Error("stream did not contain valid UTF-8"));
  }
  return parse_config_text(*bytes);
}

Result<Config> parse_config_text(std::string_view text) {
  constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  if (text.substr(0, kByteOrderMark.size()) == kByteOrderMark) {
    text.remove_prefix(kByteOrderMark.size());
  }
  ORV_ASSIGN_OR_RETURN(TomlDocument doc, parse_toml_document(text));
  ORV_ASSIGN_OR_RETURN(Config config, deserialize_config(doc));
  ORV_TRY(finish_config(config));
  return config;
}

}  // namespace orv::config
