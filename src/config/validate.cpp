/*
 * Decides whether a filled Config may be used. finish_config writes the forced network values,
 * makes sure the number texts parse, then runs validate_config, which goes through the chain and
 * peer limits, one group of rules per enabled feature, and last the RPC limits. The checks read
 * the record without changing it, and the first failure travels straight back to the caller.
 * Because of that, the order of the rules decides which message a user sees when several settings
 * are wrong.
 */
#include "config/validate.h"

#include <limits>
#include <string>
#include <string_view>

#include "config/forced_values.h"
#include "records/address.h"
#include "records/ons_name.h"
#include "records/vuk_units.h"
#include "util/text.h"

namespace orv::config {
namespace {

// 105,000,000 VUK in base units of 10^-18.
constexpr u128 kVukTotalSupplyUnits = static_cast<u128>(105000000) * 1000000000000000000ull;

// White space alone counts as unset, so a setting of two spaces fails the same rule as an empty
// one.
bool blank(std::string_view text) { return trim_white_space(text).empty(); }

// Both bounds are allowed values: with 1 and 100, a value of 100 passes while 0 and 101 are
// outside.
bool outside(uint64_t value, uint64_t low, uint64_t high) { return value < low || value > high; }

// Only the verdict is kept; the parsed address is dropped. `context` is added to the reader's
// error so that the user learns which setting it belongs to.
Status check_protocol_address(std::string_view address, std::string_view prefix,
                              const char* context) {
  auto parsed = chain::parse_address_with_prefix(address, prefix);
  if (!parsed.ok()) return std::move(parsed).error().context(context);
  return {};
}

// The normalized name is thrown away, so the record keeps the spelling it was given and code that
// needs the normal form must normalize again.
Status check_protocol_name(std::string_view name, size_t max_label_chars, const char* context) {
  auto normalized = protocols::normalize_ons_name(name, max_label_chars);
  if (!normalized.ok()) return std::move(normalized).error().context(context);
  return {};
}

// Checks only that the text reads as an amount. A caller that needs a particular amount must parse
// and compare it itself, as check_vuk does for the total supply.
Status check_unit_count(std::string_view units, const char* context) {
  auto parsed = protocols::parse_vuk_units(units);
  if (!parsed.ok()) return std::move(parsed).error().context(context);
  return {};
}

Status check_chain_and_peer_limits(const Config& c) {
  if (outside(c.mining.duty_cycle_percent, 1, 100)) return Error("invalid duty cycle");
  if (c.consensus.subsidy_halving_interval == 0) return Error("zero halving interval");
  if (c.consensus.difficulty_adjustment_interval == 0)
    return Error("zero difficulty adjustment interval");
  if (c.consensus.difficulty_max_adjustment_factor < 2)
    return Error("difficulty max adjustment factor must be >= 2");
  if (c.p2p.max_message_bytes < 1024) return Error("p2p max_message_bytes too small");
  if (c.p2p.max_blocks_per_message == 0)
    return Error("p2p max_blocks_per_message must be non-zero");
  return {};
}

Status check_ons(const Config& c) {
  const OnsSettings& ons = c.ons;
  // The limit is settled before the protocol name is normalized against it at the end of this
  // function.
  if (outside(ons.max_label_chars, 1, 64)) return Error("ons max_label_chars must be 1..64");
  if (ons.marker_output_atoms == 0) return Error("ons marker_output_atoms must be non-zero");
  // Tested ahead of the address reader so that a missing address gets its own message instead of a
  // parse error.
  if (blank(ons.protocol_address))
    return Error("ons protocol_address must be set when ONS is enabled");
  ORV_TRY(check_protocol_address(ons.protocol_address, c.network.address_prefix,
                                 "invalid ons protocol_address"));
  return check_protocol_name(ons.protocol_name, ons.max_label_chars, "invalid ons protocol_name");
}

Status check_vuk(const Config& c) {
  const VukSettings& vuk = c.vuk;
  // kVukTotalSupplyUnits is counted in units of 10^-18, so this rule and that constant have to
  // change together.
  if (vuk.decimals != 18) return Error("VUK decimals must be 18");
  if (vuk.activation_height == 0) return Error("VUK activation_height must be non-zero");
  if (vuk.marker_output_atoms == 0) return Error("VUK marker_output_atoms must be non-zero");
  auto supply = protocols::parse_vuk_units(vuk.total_supply_units);
  if (!supply.ok()) return std::move(supply).error().context("invalid VUK total_supply_units");
  // Compares amounts, not spellings. The required value is 105,000,000 * 10^18 = 1.05 * 10^26, far
  // above the 64-bit limit of about 1.8 * 10^19, which is why the constant is a u128.
  if (*supply != kVukTotalSupplyUnits)
    return Error("VUK total supply must be exactly 105,000,000 VUK");
  ORV_TRY(check_unit_count(vuk.default_fee_units, "invalid VUK default_fee_units"));
  // No separate blank rule: an empty address fails in the address reader.
  ORV_TRY(check_protocol_address(vuk.protocol_address, c.network.address_prefix,
                                 "invalid VUK protocol_address"));
  if (blank(vuk.bridge_name)) return Error("VUK bridge_name must be set");
  return {};
}

Status check_vuk_swap(const VukSwapSettings& swap) {
  if (swap.marker_output_atoms == 0)
    return Error("VUK swap marker_output_atoms must be non-zero");
  // A basis point is 1/10000, so 10 of them take 10 units out of 10,000. The fee is fixed: a lower
  // one is refused just like a higher one.
  if (swap.protocol_fee_bps != 10) return Error("VUK swap protocol fee must be 10 bps (0.1%)");
  ORV_TRY(check_unit_count(swap.sale_total_units, "invalid VUK swap sale_total_units"));
  ORV_TRY(check_unit_count(swap.sale_batch_units, "invalid VUK swap sale_batch_units"));
  if (swap.sale_start_price_atoms_per_vuk == 0)
    return Error("VUK swap start price must be non-zero");
  return {};
}

Status check_library(const LibrarySettings& lib) {
  if (lib.marker_output_atoms == 0)
    return Error("library marker_output_atoms must be non-zero");
  if (outside(lib.max_title_bytes, 1, 512)) return Error("library max_title_bytes must be 1..512");
  if (outside(lib.max_category_bytes, 1, 128))
    return Error("library max_category_bytes must be 1..128");
  if (outside(lib.max_page_bytes, 1, 8192))
    return Error("library max_page_bytes must be 1..8192");
  if (outside(lib.max_pages_per_post, 1, 256))
    return Error("library max_pages_per_post must be 1..256");
  if (outside(lib.max_comment_bytes, 1, 4096))
    return Error("library max_comment_bytes must be 1..4096");
  return {};
}

Status check_pools(const Config& c) {
  const PoolsSettings& pools = c.pools;
  if (pools.activation_height == 0) return Error("pools activation_height must be non-zero");
  if (blank(pools.protocol_name)) return Error("pools protocol_name must be set");
  if (blank(pools.protocol_address))
    return Error("pools protocol_address must be set when pools are enabled");
  ORV_TRY(check_protocol_address(pools.protocol_address, c.network.address_prefix,
                                 "invalid pools protocol_address"));
  // The pool protocol's name lives in the name service, so the service's limit applies
  // even while the service itself is off.
  ORV_TRY(check_protocol_name(pools.protocol_name, c.ons.max_label_chars,
                              "invalid pools protocol_name"));
  if (outside(pools.max_name_chars, 1, 64)) return Error("pools max_name_chars must be 1..64");
  if (outside(pools.max_name_bytes, 1, 256)) return Error("pools max_name_bytes must be 1..256");
  if (pools.marker_output_atoms == 0) return Error("pools marker_output_atoms must be non-zero");
  if (pools.base_create_atoms == 0) return Error("pools base_create_atoms must be non-zero");
  if (pools.base_capacity_slots == 0) return Error("pools base_capacity_slots must be non-zero");
  if (pools.capacity_step_slots == 0) return Error("pools capacity_step_slots must be non-zero");
  if (pools.capacity_step_atoms == 0) return Error("pools capacity_step_atoms must be non-zero");
  // Equal values pass and leave no room above the base: with a base of 100 slots, a maximum of 100
  // is accepted and 99 is not.
  if (pools.max_capacity_slots < pools.base_capacity_slots)
    return Error("pools max_capacity_slots must be >= base_capacity_slots");
  if (pools.max_active_pools == 0) return Error("pools max_active_pools must be non-zero");
  // 10000 basis points are 100%, so a commission that takes everything is still accepted, and so
  // is zero.
  if (pools.max_commission_bps > 10000)
    return Error("pools max_commission_bps cannot exceed 10000");
  if (pools.share_window_blocks == 0) return Error("pools share_window_blocks must be non-zero");
  if (pools.share_stale_blocks == 0) return Error("pools share_stale_blocks must be non-zero");
  if (pools.max_share_txs_per_block == 0)
    return Error("pools max_share_txs_per_block must be non-zero");
  // Room for the coinbase; the sum saturates instead of wrapping.
  uint64_t with_coinbase = pools.max_share_txs_per_block == std::numeric_limits<uint64_t>::max()
                               ? pools.max_share_txs_per_block
                               : pools.max_share_txs_per_block + 1;
  // With 1000 transactions allowed per block, 999 share transactions pass (999 + 1 = 1000) and
  // 1000 fail. Without the saturation above, the largest uint64_t would wrap to 0 and pass.
  if (with_coinbase > c.consensus.max_block_transactions)
    return Error("pools max_share_txs_per_block must leave room for coinbase");
  // The pool rules read the share target with this same reader (parse_share_target_bits).
  auto target = parse_config_integer(pools.share_target_bits);
  // The reader's error goes back without added context, as in check_config_numbers.
  if (!target.ok()) return std::move(target).error();
  return {};
}

Status check_rpc(const RpcSettings& rpc) {
  if (outside(rpc.max_connections, 1, 4096)) return Error("rpc.max_connections must be 1..4096");
  if (rpc.max_requests_per_minute == 0)
    return Error("rpc.max_requests_per_minute must be non-zero");
  if (outside(rpc.max_header_bytes, 1024, 1048576))
    return Error("rpc.max_header_bytes must be 1024..1048576");
  if (outside(rpc.max_body_bytes, 1024, 16777216))
    return Error("rpc.max_body_bytes must be 1024..16777216");
  if (rpc.read_timeout_secs == 0 || rpc.write_timeout_secs == 0)
    return Error("rpc timeouts must be non-zero");
  if (outside(rpc.job_ttl_secs, 10, 3600)) return Error("rpc.job_ttl_secs must be 10..3600");
  if (outside(rpc.max_template_batch, 1, 128))
    return Error("rpc.max_template_batch must be 1..128");
  // The batch size is already known to be 1..128 here, so the cache always has to hold at least
  // one full batch: a batch of 128 needs a cache of 128..8192 jobs.
  if (rpc.max_cached_jobs < rpc.max_template_batch || rpc.max_cached_jobs > 8192)
    return Error("rpc.max_cached_jobs must be >= max_template_batch and <= 8192");
  return {};
}

}  // namespace

// These settings stay in the record as text, and the parsed numbers are dropped. The loop goes
// through pointers to avoid copying the strings, and its order, magic first, decides which error
// is reported.
Status check_config_numbers(const Config& config) {
  for (const std::string* text :
       {&config.network.magic, &config.consensus.pow_bits, &config.consensus.genesis_bits}) {
    auto parsed = parse_config_integer(*text);
    if (!parsed.ok()) return std::move(parsed).error();
  }
  return {};
}

Status validate_config(const Config& config) {
  ORV_TRY(check_chain_and_peer_limits(config));
  // A group runs only while its feature is switched on, so a disabled feature may hold values that
  // its rules would refuse. Switching it on can therefore make a previously accepted configuration
  // fail to load.
  if (config.ons.enabled) ORV_TRY(check_ons(config));
  if (config.vuk.enabled) ORV_TRY(check_vuk(config));
  if (config.vuk_swap.enabled) ORV_TRY(check_vuk_swap(config.vuk_swap));
  if (config.library.enabled) ORV_TRY(check_library(config.library));
  // Pool settings matter only when both switches are on; with either one off, this group is
  // skipped.
  if (config.pools.enabled && config.features.pooled_mining_enabled) ORV_TRY(check_pools(config));
  // The RPC limits hold whether or not the server runs.
  return check_rpc(config.rpc);
}

Status finish_config(Config& config) {
  // Must come first, so that the checks judge the values that will be in force and not the ones
  // they replace. After a failure `config` still holds the forced values, so a caller should not
  // treat it as the file's content.
  apply_consensus_overrides(config);
  ORV_TRY(check_config_numbers(config));
  return validate_config(config);
}

}  // namespace orv::config
