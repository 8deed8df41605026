/*
 * Gives the marker and registry tests one ready configuration and the hex form in which a marker
 * carries a pool name. The protocol address is derived from a fixed key under the configuration's
 * own address prefix, so the two agree whatever prefix the regtest settings use.
 */
#pragma once
// Pooled mining switched on from a low height in the in-code regtest configuration, with the
// example prices (2,500,000,000 atoms for 8 slots, 1,000,000,000 per 8 more, at most 128).

#include <cstdint>
#include <string>

#include "chain/test_keys.h"
#include "config/config.h"
#include "records/address.h"
#include "support/chain_builder.h"

namespace orv::protocols::test {

inline const orv::test::TestKey& pool_protocol_key() { return orv::test::fixed_key(9); }

inline config::Config pools_config(uint32_t activation_height = 5) {
  config::Config config = orv::test::regtest_test_config();
  config.features.pooled_mining_enabled = true;
  config::PoolsSettings& p = config.pools;
  p.enabled = true;
  p.activation_height = activation_height;
  p.protocol_name = "pools.orv";
  p.protocol_address =
      chain::address_to_string(pool_protocol_key().address(config.network.address_prefix));
  p.max_name_chars = 32;
  p.max_name_bytes = 64;
  p.marker_output_atoms = 1;
  p.base_create_atoms = 2'500'000'000;
  p.base_capacity_slots = 8;
  p.capacity_step_atoms = 1'000'000'000;
  p.capacity_step_slots = 8;
  p.max_capacity_slots = 128;
  p.max_active_pools = 1024;
  p.max_commission_bps = 2000;
  p.share_window_blocks = 360;
  p.share_target_bits = "0x207fffff";
  p.max_share_txs_per_block = 128;
  p.share_stale_blocks = 6;
  return config;
}

// Each byte becomes two lower-case digits, high half first, so "My" gives 4d79. Reading through
// unsigned char keeps the bytes of UTF-8 text from 0x80 up from becoming negative indexes into
// kDigits.
inline std::string name_hex(const std::string& name) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : name) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

}  // namespace orv::protocols::test
