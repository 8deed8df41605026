/*
 * Keeps the miner-to-pool and pool-to-miners maps in step as shares arrive, and condenses the pool
 * settings and chain tip into a key that can be compared. The settings are written out as JSON
 * text and hashed, and the digest is then joined with the hash and height of the last block.
 * Nothing is cached between calls, so equal inputs give equal keys.
 */
#include "protocols/pools/pool_context.h"

#include <string>

#include "records/hashing.h"
#include "util/json_writer.h"

namespace orv::protocols {

PoolShareIndex new_pool_share_index() { return PoolShareIndex{}; }

void index_pool_share(PoolShareIndex& index, const PoolShare& share) {
  // try_emplace leaves an earlier mapping alone while the insert below still runs: a miner with
  // shares in pool A, then B, stays mapped to A but is a member of both sets.
  index.miner_pools.try_emplace(share.miner_address, share.pool_id);
  index.pool_miners[share.pool_id].insert(share.miner_address);
}

Result<PoolParamsKey> build_pool_params_context(const config::Config& config,
                                                const std::vector<chain::Block>& blocks) {
  const config::PoolsSettings& p = config.pools;
  std::string text;
  // The digest covers this exact text, so field names, order and number formatting all shape it.
  // Two configurations differing in a setting not written here would get equal digests.
  JsonWriter w(text);
  w.begin_object();
  w.key("network");
  w.value_string(config.network.name);
  w.key("address_prefix");
  w.value_string(config.network.address_prefix);
  w.key("pooled_mining_enabled");
  w.value_bool(config.features.pooled_mining_enabled);
  w.key("enabled");
  w.value_bool(p.enabled);
  w.key("activation_height");
  w.value_uint(p.activation_height);
  w.key("protocol_name");
  w.value_string(p.protocol_name);
  w.key("protocol_address");
  w.value_string(p.protocol_address);
  w.key("max_name_chars");
  w.value_uint(p.max_name_chars);
  w.key("max_name_bytes");
  w.value_uint(p.max_name_bytes);
  w.key("marker_output_atoms");
  w.value_uint(p.marker_output_atoms);
  w.key("base_create_atoms");
  w.value_uint(p.base_create_atoms);
  w.key("base_capacity_slots");
  w.value_uint(p.base_capacity_slots);
  w.key("capacity_step_atoms");
  w.value_uint(p.capacity_step_atoms);
  w.key("capacity_step_slots");
  w.value_uint(p.capacity_step_slots);
  w.key("max_capacity_slots");
  w.value_uint(p.max_capacity_slots);
  w.key("max_active_pools");
  w.value_uint(p.max_active_pools);
  w.key("max_commission_bps");
  w.value_uint(p.max_commission_bps);
  w.key("share_window_blocks");
  w.value_uint(p.share_window_blocks);
  w.key("share_target_bits");
  w.value_string(p.share_target_bits);
  w.key("max_share_txs_per_block");
  w.value_uint(p.max_share_txs_per_block);
  w.key("share_stale_blocks");
  w.value_uint(p.share_stale_blocks);
  w.end_object();

  PoolParamsKey key;
  key.network = config.network.name;
  key.settings_digest = chain::sha256_once(
      chain::ByteSpan(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  // Blocks start at height 0, so three blocks give tip_height 2; for an empty list size() - 1
  // would wrap.
  if (!blocks.empty()) {
    key.tip_hash = chain::block_header_hash(blocks.back().header);
    key.tip_height = static_cast<uint32_t>(blocks.size() - 1);
  }
  return key;
}

}  // namespace orv::protocols
