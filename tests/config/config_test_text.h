#pragma once
// A small complete configuration text and helpers to bend it into the case under test.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "config/config.h"
#include "config/config_reader.h"
#include "config/toml_document.h"

namespace orv::config::testing {

// The record exactly as the reader builds it, before forcing and validation, for tests of
// what reading keeps.
inline Result<Config> read_config_only(std::string_view text) {
  ORV_ASSIGN_OR_RETURN(TomlDocument doc, parse_toml_document(text));
  return deserialize_config(doc);
}

// The ten required sections, nothing else.
inline constexpr std::string_view kMinimalConfig = R"([network]
name = "regtest"
magic = "0x4f525652"
default_port = 19444
address_prefix = "rorv"

[node]
data_dir = "data/regtest"

[p2p]
enabled = true
bind = "127.0.0.1:19444"
advertise_addr = ""
max_inbound_peers = 16
max_outbound_peers = 4
max_message_bytes = 1048576
max_blocks_per_message = 500
max_peer_errors = 20
connect_interval_secs = 2
peer_file = "peers.json"
bootnodes = ["tcp://127.0.0.1:19445"]

[rpc]
enabled = false
bind = "127.0.0.1:19443"

[mempool]
max_transactions = 20000
min_relay_fee_atoms = 1000

[mining]
enabled = true
threads = 2
duty_cycle_percent = 100
miner_address = ""
auto_mine_mempool = false

[wallet]
plaintext_keys_allowed = true

[consensus]
version = 1
max_money_atoms = 2100000000000000
subsidy_halving_interval = 2100000
initial_subsidy_atoms = 500000000
coinbase_maturity = 100
target_spacing_secs = 60
difficulty_adjustment_interval = 720
difficulty_max_adjustment_factor = 4
max_future_time_secs = 7200
max_block_transactions = 5000
pow_bits = "0x207fffff"
genesis_time = 1735689600
genesis_bits = "0x207fffff"
genesis_nonce = 0

[features]
pooled_mining_enabled = false
vuk_native_coin_enabled = false

[ons]
enabled = false
activation_height = 1000
miner_split_activation_height = 2000
max_label_chars = 32
marker_output_atoms = 1
base_registration_atoms = 10000000
price_coefficient_atoms = 100000
protocol_address = ""
protocol_name = "ons.orv"
)";

// `text` with its one line `from` replaced by `to` (which may span lines or be empty).
inline std::string replace_line(std::string_view text, std::string_view from,
                                std::string_view to) {
  std::string out(text);
  const std::string needle = std::string(from) + "\n";
  size_t at = out.find(needle);
  if (at != 0 && at != std::string::npos && out[at - 1] != '\n') at = std::string::npos;
  EXPECT_NE(at, std::string::npos) << "no line " << from;
  if (at == std::string::npos) return out;
  std::string replacement(to);
  if (!replacement.empty()) replacement += "\n";
  return out.replace(at, needle.size(), replacement);
}

// `text` without the section headed `[name]` (up to the next header or the end).
inline std::string remove_section(std::string_view text, std::string_view name) {
  std::string out(text);
  const std::string header = "[" + std::string(name) + "]\n";
  size_t at = out.find(header);
  EXPECT_NE(at, std::string::npos) << "no section " << name;
  if (at == std::string::npos) return out;
  size_t end = out.find("\n[", at + header.size());
  end = end == std::string::npos ? out.size() : end + 1;
  return out.erase(at, end - at);
}

// The last line of an error text: the message under the rendered position.
inline std::string last_line(std::string_view text) {
  size_t newline = text.rfind('\n');
  return std::string(newline == std::string_view::npos ? text : text.substr(newline + 1));
}

}  // namespace orv::config::testing
