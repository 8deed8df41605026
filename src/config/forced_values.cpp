#include "config/forced_values.h"

namespace orv::config {
namespace {

void force_mainnet(Config& c) {
  c.ons.activation_height = 1000;
  c.ons.miner_split_activation_height = 8305;

  c.vuk.activation_height = 5555;
  c.vuk.conversion_activation_height = 8305;

  c.vuk_swap.enabled = true;
  c.vuk_swap.activation_height = 10720;
  c.vuk_swap.marker_output_atoms = 1;
  c.vuk_swap.sale_total_units = "85000000000000000000000000";
  c.vuk_swap.sale_batch_units = "1000000000000000000000000";
  c.vuk_swap.sale_start_price_atoms_per_vuk = 1000000;
  c.vuk_swap.sale_step_price_atoms_per_vuk = 100000;
  c.vuk_swap.protocol_fee_bps = 10;

  c.features.pooled_mining_enabled = true;

  c.pools.enabled = true;
  c.pools.activation_height = 9999;
  c.pools.protocol_name = "pools.orv";
  c.pools.protocol_address = std::string(kMainnetPoolsProtocolAddress);
  c.pools.max_name_chars = 32;
  c.pools.max_name_bytes = 128;
  c.pools.marker_output_atoms = 1;
  c.pools.base_create_atoms = 2500000000;
  c.pools.capacity_step_atoms = 1000000000;
  c.pools.base_capacity_slots = 8;
  c.pools.capacity_step_slots = 8;
  c.pools.max_capacity_slots = 128;
  c.pools.max_active_pools = 1024;
  c.pools.max_commission_bps = 2000;
  c.pools.share_window_blocks = 360;
  c.pools.share_target_bits = "0x1e00ffff";
  c.pools.max_share_txs_per_block = 128;
  c.pools.share_stale_blocks = 6;

  c.library.enabled = true;
  c.library.activation_height = 10550;
  c.library.marker_output_atoms = 1;
  c.library.base_post_fee_atoms = 10000;
  c.library.byte_fee_atoms = 100;
  c.library.max_title_bytes = 120;
  c.library.max_category_bytes = 48;
  c.library.max_page_bytes = 2048;
  c.library.max_pages_per_post = 16;
  c.library.max_comment_bytes = 1024;
  c.library.max_comment_depth = 16;

  // The network forces no more of governance than this: the shortest lock, the byte limits,
  // the report limit and the appeal window stay as configured, and a node that changes them
  // judges the chain's governance actions differently from its peers.
  c.verified_governance.enabled = true;
  c.verified_governance.activation_height = 21000;
  c.verified_governance.marker_output_atoms = 1;
  c.verified_governance.wallet_bond_units = "10000000000000000000000";
  c.verified_governance.pool_bond_units = "25000000000000000000000";
  c.verified_governance.moderator_bond_units = "50000000000000000000000";
  c.verified_governance.report_bond_units = "100000000000000000000";
  c.verified_governance.appeal_bond_units = "250000000000000000000";
  c.verified_governance.max_initial_slash_bps = 2500;
}

void force_testnet(Config& c) {
  c.library.enabled = true;
  c.library.activation_height = 3440;
  c.vuk_swap.enabled = true;
  c.vuk_swap.activation_height = 3520;
  // Only the switch and the height are forced here; bonds and limits stay as configured.
  c.verified_governance.enabled = true;
  c.verified_governance.activation_height = 5000;
}

}  // namespace

void apply_consensus_overrides(Config& config) {
  if (config.network.name == "mainnet") {
    force_mainnet(config);
  } else if (config.network.name == "testnet") {
    force_testnet(config);
  }
}

}  // namespace orv::config
