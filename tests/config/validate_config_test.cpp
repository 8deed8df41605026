// Configuration validation and the forced values of the public networks. These tests live
// beside the protocol readers because validation links the chain and protocol libraries.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include "config/config.h"
#include "config/forced_values.h"
#include "config/load_config.h"
#include "config/validate.h"
#include "records/address.h"

namespace orv::config {
namespace {

// Addresses computed with python3 hashlib (double SHA-256 checksum over prefix + payload).
constexpr const char* kOnsAddress = "orv1a298667f95a56c642d60a51fe2b20f81428ebc6c2d1b50f0";
// After the prefix and the separator 1 come 40 hex digits of payload and 8 of checksum, here
// 61bd078f, which makes 52 characters with a three-letter prefix.
constexpr const char* kVukAddress = "orv152fd8fb10ff24f0a72d6dcd4afccc32a1b19002761bd078f";
constexpr const char* kPoolsAddress = "orv1d4079a8c0c8b664dc2b52681d09b4d14fd0cf6f5d670ced7";
// The payload of kOnsAddress under the prefix "tst".
constexpr const char* kForeignAddress = "tst1a298667f95a56c642d60a51fe2b20f81428ebc6c34799dfe";
// kOnsAddress with its last checksum digit changed.
constexpr const char* kBadChecksumAddress =
    "orv1a298667f95a56c642d60a51fe2b20f81428ebc6c2d1b50f1";

// 105,000,000 VUK at 18 decimals: 105 followed by 24 zeros. That is far above the 64-bit maximum
// of about 1.8 * 10^19, so unit amounts are held as text and parsed during validation.
constexpr const char* kSupply = "105000000000000000000000000";
constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

// Every protocol on and every value valid, so that each rule can be broken on its own.
Config valid_config() {
  Config c;
  // The network name regtest has no forced values, so finish_config keeps the settings made here.
  // The prefix orv has to match the addresses set below, or validation stops at the first of them.
  c.network = {"regtest", "0x4f525645", 17444, "orv"};
  c.node.data_dir = "data";
  c.p2p.enabled = true;
  c.p2p.max_message_bytes = 8 * 1024 * 1024;
  c.p2p.max_blocks_per_message = 64;
  c.mining.duty_cycle_percent = 100;
  c.consensus.subsidy_halving_interval = 210000;
  c.consensus.difficulty_adjustment_interval = 2016;
  c.consensus.difficulty_max_adjustment_factor = 4;
  c.consensus.max_block_transactions = 5000;
  c.consensus.pow_bits = "0x1e00ffff";
  c.consensus.genesis_bits = "0x1e00ffff";
  // The pool rules run only when pooled_mining_enabled and pools.enabled are both set, so both
  // must be on here for the pool cases to reach their rules.
  c.features = {true, true};
  c.ons.enabled = true;
  c.ons.activation_height = 10;
  c.ons.max_label_chars = 32;
  c.ons.marker_output_atoms = 1;
  c.ons.protocol_address = kOnsAddress;
  c.ons.protocol_name = "ons.orv";
  // The whole default record is assigned first; doing it after the lines below would wipe out the
  // switch, height and address they set. The pools record further down depends on the same order.
  c.vuk = default_vuk_settings();
  c.vuk.enabled = true;
  c.vuk.activation_height = 20;
  c.vuk.protocol_address = kVukAddress;
  // The sale and library records stay as the defaults give them. Cases that expect a sale or
  // library error rely on those defaults being switched on, because a section that is off passes
  // unchecked.
  c.vuk_swap = default_vuk_swap_settings();
  c.pools = default_pools_settings();
  c.pools.enabled = true;
  c.pools.activation_height = 30;
  c.pools.protocol_address = kPoolsAddress;
  c.library = default_library_settings();
  c.verified_governance = default_verified_governance_settings();
  return c;
}

// One row of a rule table: change edits a fresh valid_config, and error is the full text
// validate_config must then return, so a change of wording breaks the row.
struct RuleCase {
  const char* what;
  std::function<void(Config&)> change;
  const char* error;  // nullptr: the configuration passes
};

// A new valid_config per row keeps an edit from leaking into the next one. If a row passes where
// an error is expected, ASSERT_FALSE leaves the helper and the remaining rows are not run; a wrong
// message or an unexpected error is recorded and the loop goes on.
void expect_cases(const std::vector<RuleCase>& cases) {
  for (const RuleCase& rc : cases) {
    Config c = valid_config();
    rc.change(c);
    Status s = validate_config(c);
    if (rc.error == nullptr) {
      // The streamed operands are evaluated only when the expectation fails, so error() is not
      // called on a Status that is ok.
      EXPECT_TRUE(s.ok()) << rc.what << ": " << s.error().full_text();
    } else {
      ASSERT_FALSE(s.ok()) << rc.what;
      EXPECT_EQ(s.error().full_text(), rc.error) << rc.what;
    }
  }
}

TEST(ValidateConfig, TheFixtureWithEveryProtocolOnPasses) {
  Config c = valid_config();
  EXPECT_TRUE(validate_config(c).ok());
  EXPECT_TRUE(finish_config(c).ok());
}

TEST(ValidateConfig, ChainAndPeerLimits) {
  // Limits are tested on both sides: duty cycle 0 and 101 fail while 1 and the fixture's 100 pass,
  // and max_message_bytes fails at 1023 but passes at 1024. The adjustment factor has to be at
  // least 2, where the two intervals accept 1.
  expect_cases({
      {"duty 0", [](Config& c) { c.mining.duty_cycle_percent = 0; }, "invalid duty cycle"},
      {"duty 1", [](Config& c) { c.mining.duty_cycle_percent = 1; }, nullptr},
      {"duty 101", [](Config& c) { c.mining.duty_cycle_percent = 101; }, "invalid duty cycle"},
      {"halving 0", [](Config& c) { c.consensus.subsidy_halving_interval = 0; },
       "zero halving interval"},
      {"halving 1", [](Config& c) { c.consensus.subsidy_halving_interval = 1; }, nullptr},
      {"adjust 0", [](Config& c) { c.consensus.difficulty_adjustment_interval = 0; },
       "zero difficulty adjustment interval"},
      {"adjust 1", [](Config& c) { c.consensus.difficulty_adjustment_interval = 1; }, nullptr},
      {"factor 1", [](Config& c) { c.consensus.difficulty_max_adjustment_factor = 1; },
       "difficulty max adjustment factor must be >= 2"},
      {"factor 2", [](Config& c) { c.consensus.difficulty_max_adjustment_factor = 2; }, nullptr},
      {"message 1023", [](Config& c) { c.p2p.max_message_bytes = 1023; },
       "p2p max_message_bytes too small"},
      {"message 1024", [](Config& c) { c.p2p.max_message_bytes = 1024; }, nullptr},
      {"blocks 0", [](Config& c) { c.p2p.max_blocks_per_message = 0; },
       "p2p max_blocks_per_message must be non-zero"},
      {"blocks 1", [](Config& c) { c.p2p.max_blocks_per_message = 1; }, nullptr},
  });
}

TEST(ValidateConfig, NameServiceRules) {
  // The address is tested for being blank before it is parsed, and blank covers a tab and the wide
  // space U+3000 as well as an empty string. White space around a good address is tolerated. After
  // that, a missing separator, a foreign prefix and a wrong checksum have messages of their own.
  expect_cases({
      {"label 0", [](Config& c) { c.ons.max_label_chars = 0; },
       "ons max_label_chars must be 1..64"},
      {"label 1",
       [](Config& c) {
         // Both names have to shrink with the limit, because the pools name is checked against the
         // name service's max_label_chars too. One-letter names without the .orv ending are
         // accepted.
         c.ons.max_label_chars = 1;
         c.ons.protocol_name = "o";
         c.pools.protocol_name = "p";
       },
       nullptr},
      {"label 64", [](Config& c) { c.ons.max_label_chars = 64; }, nullptr},
      {"label 65", [](Config& c) { c.ons.max_label_chars = 65; },
       "ons max_label_chars must be 1..64"},
      {"marker 0", [](Config& c) { c.ons.marker_output_atoms = 0; },
       "ons marker_output_atoms must be non-zero"},
      {"address empty", [](Config& c) { c.ons.protocol_address = ""; },
       "ons protocol_address must be set when ONS is enabled"},
      {"address blank", [](Config& c) { c.ons.protocol_address = " \t\u3000"; },
       "ons protocol_address must be set when ONS is enabled"},
      {"address foreign prefix", [](Config& c) { c.ons.protocol_address = kForeignAddress; },
       "invalid ons protocol_address: address prefix mismatch"},
      {"address checksum", [](Config& c) { c.ons.protocol_address = kBadChecksumAddress; },
       "invalid ons protocol_address: invalid address checksum"},
      {"address no separator", [](Config& c) { c.ons.protocol_address = "orv"; },
       "invalid ons protocol_address: address missing separator"},
      {"address padded",
       [](Config& c) { c.ons.protocol_address = std::string(" ") + kOnsAddress + "\n"; },
       nullptr},
      {"name characters", [](Config& c) { c.ons.protocol_name = "my-ons.orv"; },
       "invalid ons protocol_name: ONS accepts only latin letters a-z and digits 0-9"},
      {"name empty", [](Config& c) { c.ons.protocol_name = ".orv"; },
       "invalid ons protocol_name: ONS name is empty"},
      {"name at limit",
       [](Config& c) {
         // names and pools have exactly five characters, so the limit is inclusive. In ons.orv
         // only the part before the ending counts, which is why a bare .orv is refused as an empty
         // name.
         c.ons.max_label_chars = 5;
         c.ons.protocol_name = "names";
         c.pools.protocol_name = "pools";
       },
       nullptr},
      {"name over limit",
       [](Config& c) {
         c.ons.max_label_chars = 5;
         c.ons.protocol_name = "names1";
       },
       "invalid ons protocol_name: ONS label too long; max 5 chars"},
  });
}

TEST(ValidateConfig, SecondAssetRules) {
  // Amounts are trimmed and may carry a plus sign, so the padded supply still equals the required
  // one. An empty or negative amount is refused as invalid units, other text by the digit parser.
  // The oversized fee is 2^128, one more than an unsigned 128-bit integer holds. Unlike in the
  // name service, an empty address has no message of its own here and fails for lack of a
  // separator.
  expect_cases({
      {"decimals 17", [](Config& c) { c.vuk.decimals = 17; }, "VUK decimals must be 18"},
      {"decimals 19", [](Config& c) { c.vuk.decimals = 19; }, "VUK decimals must be 18"},
      {"activation 0", [](Config& c) { c.vuk.activation_height = 0; },
       "VUK activation_height must be non-zero"},
      {"activation 1", [](Config& c) { c.vuk.activation_height = 1; }, nullptr},
      {"marker 0", [](Config& c) { c.vuk.marker_output_atoms = 0; },
       "VUK marker_output_atoms must be non-zero"},
      {"supply empty", [](Config& c) { c.vuk.total_supply_units = ""; },
       "invalid VUK total_supply_units: invalid VUK units"},
      {"supply negative", [](Config& c) { c.vuk.total_supply_units = "-1"; },
       "invalid VUK total_supply_units: invalid VUK units"},
      {"supply text", [](Config& c) { c.vuk.total_supply_units = "105M"; },
       "invalid VUK total_supply_units: invalid digit found in string"},
      {"supply one below",
       [](Config& c) { c.vuk.total_supply_units = "104999999999999999999999999"; },
       "VUK total supply must be exactly 105,000,000 VUK"},
      {"supply one above",
       [](Config& c) { c.vuk.total_supply_units = "105000000000000000000000001"; },
       "VUK total supply must be exactly 105,000,000 VUK"},
      {"supply padded with plus",
       [](Config& c) { c.vuk.total_supply_units = std::string(" +") + kSupply + " "; }, nullptr},
      {"fee empty", [](Config& c) { c.vuk.default_fee_units = ""; },
       "invalid VUK default_fee_units: invalid VUK units"},
      {"fee too large",
       [](Config& c) { c.vuk.default_fee_units = "340282366920938463463374607431768211456"; },
       "invalid VUK default_fee_units: number too large to fit in target type"},
      {"fee zero", [](Config& c) { c.vuk.default_fee_units = "0"; }, nullptr},
      {"address empty", [](Config& c) { c.vuk.protocol_address = ""; },
       "invalid VUK protocol_address: address missing separator"},
      {"address foreign prefix", [](Config& c) { c.vuk.protocol_address = kForeignAddress; },
       "invalid VUK protocol_address: address prefix mismatch"},
      {"bridge blank", [](Config& c) { c.vuk.bridge_name = "  "; },
       "VUK bridge_name must be set"},
  });
}

TEST(ValidateConfig, PublicSaleRules) {
  // The fee is pinned to one value: 9 and 11 basis points both fail, and 10 is 10 / 10000 = 0.1%.
  // Amounts follow the same number format as the second asset's, so 85e24 is refused at its e
  // instead of being read as a power of ten.
  expect_cases({
      {"marker 0", [](Config& c) { c.vuk_swap.marker_output_atoms = 0; },
       "VUK swap marker_output_atoms must be non-zero"},
      {"fee 9", [](Config& c) { c.vuk_swap.protocol_fee_bps = 9; },
       "VUK swap protocol fee must be 10 bps (0.1%)"},
      {"fee 11", [](Config& c) { c.vuk_swap.protocol_fee_bps = 11; },
       "VUK swap protocol fee must be 10 bps (0.1%)"},
      {"total text", [](Config& c) { c.vuk_swap.sale_total_units = "85e24"; },
       "invalid VUK swap sale_total_units: invalid digit found in string"},
      {"batch negative", [](Config& c) { c.vuk_swap.sale_batch_units = "-5"; },
       "invalid VUK swap sale_batch_units: invalid VUK units"},
      {"start price 0", [](Config& c) { c.vuk_swap.sale_start_price_atoms_per_vuk = 0; },
       "VUK swap start price must be non-zero"},
      {"start price 1", [](Config& c) { c.vuk_swap.sale_start_price_atoms_per_vuk = 1; },
       nullptr},
  });
}

TEST(ValidateConfig, LibraryRanges) {
  struct Range {
    const char* key;
    // A pointer to member of this type can address only uint64_t fields, so a library limit of
    // another width could not join this table.
    uint64_t LibrarySettings::*field;
    uint64_t high;
  } ranges[] = {
      {"max_title_bytes", &LibrarySettings::max_title_bytes, 512},
      {"max_category_bytes", &LibrarySettings::max_category_bytes, 128},
      {"max_page_bytes", &LibrarySettings::max_page_bytes, 8192},
      {"max_pages_per_post", &LibrarySettings::max_pages_per_post, 256},
      {"max_comment_bytes", &LibrarySettings::max_comment_bytes, 4096},
  };
  for (const Range& r : ranges) {
    const std::string error = std::string("library ") + r.key + " must be 1.." +
                              std::to_string(r.high);
    // Two values just outside the range and two at its ends; for max_title_bytes these are 0, 1,
    // 512 and 513. The literals are spelled uint64_t because the elements of a braced list in a
    // range-for must share one type.
    for (uint64_t value : {uint64_t{0}, uint64_t{1}, r.high, r.high + 1}) {
      Config c = valid_config();
      // The .* operator binds more loosely than the dot, so this reads as (c.library).*(r.field).
      // A fresh fixture per value keeps the other four fields legal.
      c.library.*r.field = value;
      Status s = validate_config(c);
      if (value == 0 || value > r.high) {
        ASSERT_FALSE(s.ok()) << r.key << " " << value;
        EXPECT_EQ(s.error().full_text(), error);
      } else {
        EXPECT_TRUE(s.ok()) << r.key << " " << value << ": " << s.error().full_text();
      }
    }
  }
  expect_cases({
      {"marker 0", [](Config& c) { c.library.marker_output_atoms = 0; },
       "library marker_output_atoms must be non-zero"},
      {"comment depth unchecked", [](Config& c) { c.library.max_comment_depth = 0; }, nullptr},
  });
}

TEST(ValidateConfig, PoolRules) {
  // These rows rely on default_pools_settings: its base capacity is 8 slots, so a maximum of 7
  // fails and 8 passes. The commission limit is inclusive at 10000 basis points, or 100%. The
  // share target goes through the integer parser: 0x alone leaves no digits, 0x1e00fffff needs 33
  // bits, and the decimal 503382015 is 0x1e00ffff.
  expect_cases({
      {"activation 0", [](Config& c) { c.pools.activation_height = 0; },
       "pools activation_height must be non-zero"},
      {"name blank", [](Config& c) { c.pools.protocol_name = " "; },
       "pools protocol_name must be set"},
      {"address blank", [](Config& c) { c.pools.protocol_address = "\t"; },
       "pools protocol_address must be set when pools are enabled"},
      {"address foreign prefix", [](Config& c) { c.pools.protocol_address = kForeignAddress; },
       "invalid pools protocol_address: address prefix mismatch"},
      {"address bad digit",
       [](Config& c) {
         // The g replaces the eighth payload digit. Position 7 in the message counts from zero and
         // starts after orv1.
         c.pools.protocol_address = "orv1a298667g95a56c642d60a51fe2b20f81428ebc6c2d1b50f0";
       },
       "invalid pools protocol_address: Invalid character 'g' at position 7"},
      {"name characters", [](Config& c) { c.pools.protocol_name = "pools_orv"; },
       "invalid pools protocol_name: ONS accepts only latin letters a-z and digits 0-9"},
      {"name over the name service's limit",
       [](Config& c) {
         // A limit of 4 leaves room for ons but not for the five-character label of the default
         // pools name, so the name service passes and the pools rule reports the failure.
         c.ons.max_label_chars = 4;
         c.ons.protocol_name = "ons";
       },
       "invalid pools protocol_name: ONS label too long; max 4 chars"},
      {"name within the limit of a disabled name service",
       [](Config& c) {
         c.ons.enabled = false;
         c.ons.max_label_chars = 5;
       },
       nullptr},
      {"name over the limit of a disabled name service",
       [](Config& c) {
         c.ons.enabled = false;
         // With the name service off, its own 1..64 check is skipped, so a limit of 0 gets as far
         // as the pools name and shows up in that message.
         c.ons.max_label_chars = 0;
       },
       "invalid pools protocol_name: ONS label too long; max 0 chars"},
      {"name chars 0", [](Config& c) { c.pools.max_name_chars = 0; },
       "pools max_name_chars must be 1..64"},
      {"name chars 1", [](Config& c) { c.pools.max_name_chars = 1; }, nullptr},
      {"name chars 64", [](Config& c) { c.pools.max_name_chars = 64; }, nullptr},
      {"name chars 65", [](Config& c) { c.pools.max_name_chars = 65; },
       "pools max_name_chars must be 1..64"},
      {"name bytes 0", [](Config& c) { c.pools.max_name_bytes = 0; },
       "pools max_name_bytes must be 1..256"},
      {"name bytes 1", [](Config& c) { c.pools.max_name_bytes = 1; }, nullptr},
      {"name bytes 256", [](Config& c) { c.pools.max_name_bytes = 256; }, nullptr},
      {"name bytes 257", [](Config& c) { c.pools.max_name_bytes = 257; },
       "pools max_name_bytes must be 1..256"},
      {"marker 0", [](Config& c) { c.pools.marker_output_atoms = 0; },
       "pools marker_output_atoms must be non-zero"},
      {"base create 0", [](Config& c) { c.pools.base_create_atoms = 0; },
       "pools base_create_atoms must be non-zero"},
      {"base slots 0", [](Config& c) { c.pools.base_capacity_slots = 0; },
       "pools base_capacity_slots must be non-zero"},
      {"step slots 0", [](Config& c) { c.pools.capacity_step_slots = 0; },
       "pools capacity_step_slots must be non-zero"},
      {"step atoms 0", [](Config& c) { c.pools.capacity_step_atoms = 0; },
       "pools capacity_step_atoms must be non-zero"},
      {"max capacity below base", [](Config& c) { c.pools.max_capacity_slots = 7; },
       "pools max_capacity_slots must be >= base_capacity_slots"},
      {"max capacity equal to base", [](Config& c) { c.pools.max_capacity_slots = 8; },
       nullptr},
      {"active pools 0", [](Config& c) { c.pools.max_active_pools = 0; },
       "pools max_active_pools must be non-zero"},
      {"commission 10000", [](Config& c) { c.pools.max_commission_bps = 10000; }, nullptr},
      {"commission 10001", [](Config& c) { c.pools.max_commission_bps = 10001; },
       "pools max_commission_bps cannot exceed 10000"},
      {"window 0", [](Config& c) { c.pools.share_window_blocks = 0; },
       "pools share_window_blocks must be non-zero"},
      {"stale 0", [](Config& c) { c.pools.share_stale_blocks = 0; },
       "pools share_stale_blocks must be non-zero"},
      {"shares 0", [](Config& c) { c.pools.max_share_txs_per_block = 0; },
       "pools max_share_txs_per_block must be non-zero"},
      {"shares equal to block limit",
       [](Config& c) { c.pools.max_share_txs_per_block = c.consensus.max_block_transactions; },
       "pools max_share_txs_per_block must leave room for coinbase"},
      {"shares one below block limit",
       [](Config& c) {
         // At least one transaction slot must remain for the coinbase. With the fixture's block
         // limit of 5000, 4999 shares pass and 5000 fail.
         c.pools.max_share_txs_per_block = c.consensus.max_block_transactions - 1;
       },
       nullptr},
      {"shares at 64-bit maximum, block limit one less",
       [](Config& c) {
         // A shares + 1 that wrapped round would be 0 here and appear to fit under the limit, so
         // the refusal has to hold at the top of the 64-bit range too.
         c.pools.max_share_txs_per_block = kU64Max;
         c.consensus.max_block_transactions = kU64Max - 1;
       },
       "pools max_share_txs_per_block must leave room for coinbase"},
      {"shares and block limit at 64-bit maximum",
       [](Config& c) {
         // At the 64-bit maximum equal values pass, unlike 5000 against 5000. That matches a
         // shares + 1 that stops at the maximum and so does not exceed the limit.
         c.pools.max_share_txs_per_block = kU64Max;
         c.consensus.max_block_transactions = kU64Max;
       },
       nullptr},
      {"target prefix only", [](Config& c) { c.pools.share_target_bits = "0x"; },
       "cannot parse integer from empty string"},
      {"target too large", [](Config& c) { c.pools.share_target_bits = "0x1e00fffff"; },
       "number too large to fit in target type"},
      {"target decimal", [](Config& c) { c.pools.share_target_bits = " 503382015 "; }, nullptr},
  });
}

TEST(ValidateConfig, RpcLimitsApplyEvenWithRpcDisabled) {
  // The bounds are inclusive at both ends, for example 1 and 4096 connections, or 10 and 3600 for
  // job_ttl_secs. One zero timeout is enough to fail, since the read and write rows each change
  // just one of them.
  expect_cases({
      {"connections 0 with rpc off",
       [](Config& c) {
         c.rpc.enabled = false;
         c.rpc.max_connections = 0;
       },
       "rpc.max_connections must be 1..4096"},
      {"connections 1", [](Config& c) { c.rpc.max_connections = 1; }, nullptr},
      {"connections 4096", [](Config& c) { c.rpc.max_connections = 4096; }, nullptr},
      {"connections 4097", [](Config& c) { c.rpc.max_connections = 4097; },
       "rpc.max_connections must be 1..4096"},
      {"requests 0", [](Config& c) { c.rpc.max_requests_per_minute = 0; },
       "rpc.max_requests_per_minute must be non-zero"},
      {"requests 1", [](Config& c) { c.rpc.max_requests_per_minute = 1; }, nullptr},
      {"header 1023", [](Config& c) { c.rpc.max_header_bytes = 1023; },
       "rpc.max_header_bytes must be 1024..1048576"},
      {"header 1024", [](Config& c) { c.rpc.max_header_bytes = 1024; }, nullptr},
      {"header 1048576", [](Config& c) { c.rpc.max_header_bytes = 1048576; }, nullptr},
      {"header 1048577", [](Config& c) { c.rpc.max_header_bytes = 1048577; },
       "rpc.max_header_bytes must be 1024..1048576"},
      {"body 1023", [](Config& c) { c.rpc.max_body_bytes = 1023; },
       "rpc.max_body_bytes must be 1024..16777216"},
      {"body 1024", [](Config& c) { c.rpc.max_body_bytes = 1024; }, nullptr},
      {"body 16777216", [](Config& c) { c.rpc.max_body_bytes = 16777216; }, nullptr},
      {"body 16777217", [](Config& c) { c.rpc.max_body_bytes = 16777217; },
       "rpc.max_body_bytes must be 1024..16777216"},
      {"read timeout 0", [](Config& c) { c.rpc.read_timeout_secs = 0; },
       "rpc timeouts must be non-zero"},
      {"write timeout 0", [](Config& c) { c.rpc.write_timeout_secs = 0; },
       "rpc timeouts must be non-zero"},
      {"timeouts 1", [](Config& c) { c.rpc.read_timeout_secs = c.rpc.write_timeout_secs = 1; },
       nullptr},
      {"ttl 9", [](Config& c) { c.rpc.job_ttl_secs = 9; }, "rpc.job_ttl_secs must be 10..3600"},
      {"ttl 10", [](Config& c) { c.rpc.job_ttl_secs = 10; }, nullptr},
      {"ttl 3600", [](Config& c) { c.rpc.job_ttl_secs = 3600; }, nullptr},
      {"ttl 3601", [](Config& c) { c.rpc.job_ttl_secs = 3601; },
       "rpc.job_ttl_secs must be 10..3600"},
      {"batch 0", [](Config& c) { c.rpc.max_template_batch = 0; },
       "rpc.max_template_batch must be 1..128"},
      {"batch 129 is refused before the job cache is looked at",
       [](Config& c) {
         // Both values are out of range, as the cache may hold at most 8192 jobs. The batch has to
         // be tested first, because the cache rule uses it as its lower bound.
         c.rpc.max_template_batch = 129;
         c.rpc.max_cached_jobs = 8193;
       },
       "rpc.max_template_batch must be 1..128"},
      {"cache equal to batch",
       [](Config& c) {
         c.rpc.max_template_batch = 128;
         c.rpc.max_cached_jobs = 128;
       },
       nullptr},
      {"cache 8192 with batch 128",
       [](Config& c) {
         c.rpc.max_template_batch = 128;
         c.rpc.max_cached_jobs = 8192;
       },
       nullptr},
      {"cache 8193", [](Config& c) { c.rpc.max_cached_jobs = 8193; },
       "rpc.max_cached_jobs must be >= max_template_batch and <= 8192"},
      {"cache below batch",
       [](Config& c) {
         // The lower bound moves with the batch: 4 cached jobs are too few for a batch of 8, while
         // 128 are enough for a batch of 128.
         c.rpc.max_template_batch = 8;
         c.rpc.max_cached_jobs = 4;
       },
       "rpc.max_cached_jobs must be >= max_template_batch and <= 8192"},
  });
}

TEST(ValidateConfig, SwitchedOffSectionsAreNotChecked) {
  // Each row switches a section off and sets values that its rules would refuse, so passing shows
  // the rules were skipped. A new row proves something only if its broken value fails while the
  // section is on.
  expect_cases({
      {"ons off",
       [](Config& c) {
         c.ons.enabled = false;
         c.ons.protocol_address = "";
         c.ons.marker_output_atoms = 0;
       },
       nullptr},
      {"vuk off",
       [](Config& c) {
         c.vuk.enabled = false;
         c.vuk.decimals = 8;
         c.vuk.protocol_address = "";
       },
       nullptr},
      {"sale off",
       [](Config& c) {
         c.vuk_swap.enabled = false;
         c.vuk_swap.protocol_fee_bps = 0;
       },
       nullptr},
      {"library off",
       [](Config& c) {
         c.library.enabled = false;
         c.library.max_title_bytes = 0;
       },
       nullptr},
      {"pools on, pooled mining feature off",
       [](Config& c) {
         // pools.enabled is still true here. The feature flag alone skips the pool rules,
         // including the share target that would otherwise fail to parse.
         c.features.pooled_mining_enabled = false;
         c.pools.protocol_address = "";
         c.pools.share_target_bits = "0x";
       },
       nullptr},
      {"pools off, pooled mining feature on",
       [](Config& c) {
         c.pools.enabled = false;
         c.pools.activation_height = 0;
       },
       nullptr},
  });
}

TEST(ValidateConfig, OnlyTheFirstFailingRuleIsReported) {
  // Together the rows fix the order: chain and peer limits, name service, second asset, sale,
  // library, pools, rpc. Moving a rule in validate_config therefore changes the message for a
  // record with several faults. The row with a lone plus shows that the supply is parsed before it
  // is compared with the required amount.
  expect_cases({
      {"duty cycle hides halving interval",
       [](Config& c) {
         c.mining.duty_cycle_percent = 0;
         c.consensus.subsidy_halving_interval = 0;
       },
       "invalid duty cycle"},
      {"peer limit hides every section",
       [](Config& c) {
         c.p2p.max_blocks_per_message = 0;
         c.ons.marker_output_atoms = 0;
         c.rpc.max_connections = 0;
       },
       "p2p max_blocks_per_message must be non-zero"},
      {"name service before second asset before sale",
       [](Config& c) {
         c.ons.protocol_address = "";
         c.vuk.decimals = 0;
         c.vuk_swap.marker_output_atoms = 0;
       },
       "ons protocol_address must be set when ONS is enabled"},
      {"second asset before sale before library",
       [](Config& c) {
         c.vuk.bridge_name = "";
         c.vuk_swap.marker_output_atoms = 0;
         c.library.marker_output_atoms = 0;
       },
       "VUK bridge_name must be set"},
      {"sale before library before pools",
       [](Config& c) {
         c.vuk_swap.sale_start_price_atoms_per_vuk = 0;
         c.library.marker_output_atoms = 0;
         c.pools.activation_height = 0;
       },
       "VUK swap start price must be non-zero"},
      {"library before pools before rpc",
       [](Config& c) {
         c.library.max_comment_bytes = 0;
         c.pools.activation_height = 0;
         c.rpc.job_ttl_secs = 0;
       },
       "library max_comment_bytes must be 1..4096"},
      {"pools before rpc",
       [](Config& c) {
         // A lone x is not the 0x prefix, so it reaches the digit parser and fails there. The
         // message carries no key name.
         c.pools.share_target_bits = "x";
         c.rpc.job_ttl_secs = 0;
       },
       "invalid digit found in string"},
      {"blank pools name before its address",
       [](Config& c) {
         c.pools.protocol_name = "";
         c.pools.protocol_address = "";
       },
       "pools protocol_name must be set"},
      {"vuk supply parse before supply value",
       [](Config& c) { c.vuk.total_supply_units = "+"; },
       "invalid VUK total_supply_units: invalid digit found in string"},
  });
}

TEST(CheckConfigNumbers, ParsesMagicThenPowBitsThenGenesisBits) {
  // The error is the parser's bare message, which does not say which key failed. Rows with several
  // bad numbers tell the keys apart by giving them different faults: in the fifth row -1 has an
  // invalid digit, the empty pow_bits has no digits, and 0x100000000 is 2^32 and too large.
  struct Case {
    const char* magic;
    const char* pow;
    const char* genesis;
    const char* error;
  } cases[] = {
      {" 0x4f525645 ", "+503382015", "0x001e00ff", nullptr},
      {"0x", "0x1e00ffff", "0x1e00ffff", "cannot parse integer from empty string"},
      {"12345", "0X1e00ffff", "0x1e00ffff", "invalid digit found in string"},
      {"12345", "0x1e00ffff", "4294967296", "number too large to fit in target type"},
      {"-1", "", "0x100000000", "invalid digit found in string"},  // magic first
      {"1", "", "0x100000000", "cannot parse integer from empty string"},  // then pow_bits
  };
  // The first row shows the accepted forms: decimal or 0x hex, surrounding spaces, a plus sign and
  // leading zeros. An upper-case 0X is not taken as a prefix, so its X fails as a digit.
  for (const Case& k : cases) {
    Config c = valid_config();
    c.network.magic = k.magic;
    c.consensus.pow_bits = k.pow;
    c.consensus.genesis_bits = k.genesis;
    Status s = check_config_numbers(c);
    if (k.error == nullptr) {
      EXPECT_TRUE(s.ok()) << s.error().full_text();
    } else {
      ASSERT_FALSE(s.ok()) << k.magic << " " << k.pow << " " << k.genesis;
      EXPECT_EQ(s.error().full_text(), k.error);
    }
  }
}

TEST(FinishConfig, NumbersAreCheckedAfterForcingAndBeforeTheRules) {
  Config c = valid_config();
  // Two faults at once: pow_bits has no digits after 0x, and the duty cycle breaks a rule. Getting
  // the parser's message shows that the numbers are parsed before the rules run.
  c.consensus.pow_bits = "0x";
  c.mining.duty_cycle_percent = 0;
  Status s = finish_config(c);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().full_text(), "cannot parse integer from empty string");

  // Forced values are validated like any other: a "mainnet" record with a foreign prefix
  // fails on the forced pools address.
  Config foreign = valid_config();
  foreign.network.name = "mainnet";
  foreign.network.address_prefix = "tst";
  // The name service and second asset addresses also start with orv and are checked before the
  // pools. Left on, one of them would fail first and hide the error wanted here.
  foreign.ons.enabled = false;
  foreign.vuk.enabled = false;
  foreign.features.pooled_mining_enabled = false;  // forced back on
  s = finish_config(foreign);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().full_text(), "invalid pools protocol_address: address prefix mismatch");

  // The same name with the matching prefix passes, and finish_config changes the record in place:
  // the height 5 set below is replaced by 9999.
  Config mainnet = valid_config();
  mainnet.network.name = "mainnet";
  mainnet.pools.activation_height = 5;
  ASSERT_TRUE(finish_config(mainnet).ok());
  EXPECT_EQ(mainnet.pools.activation_height, 9999u);
  EXPECT_EQ(mainnet.pools.protocol_address, kMainnetPoolsProtocolAddress);
}

TEST(ForcedValues, MainnetPoolsAddressIsAMainNetworkAddress) {
  EXPECT_EQ(kMainnetPoolsProtocolAddress.size(), 52u);
  auto parsed = chain::parse_address_with_prefix(kMainnetPoolsProtocolAddress, "orv");
  ASSERT_TRUE(parsed.ok()) << parsed.error().full_text();
  // Turning the parsed address back into text must give the constant again, so the constant has to
  // be in the exact form address_to_string writes.
  EXPECT_EQ(chain::address_to_string(*parsed), kMainnetPoolsProtocolAddress);
}

// These overloads turn fields of different types into text for one table. bool is integral too,
// but on an equal match a plain function is preferred to a template, so flags print as true and
// false instead of 1 and 0. Pass text as std::string: a bare string literal would convert to bool.
std::string show(bool v) { return v ? "true" : "false"; }
std::string show(const std::string& v) { return v; }
template <typename T, typename = std::enable_if_t<std::is_integral_v<T>>>
std::string show(T v) {
  return std::to_string(static_cast<uint64_t>(v));
}
// A value that no forced entry holds.
void scramble(bool& v) { v = false; }
// This text must differ from the forced strings, or a missing override would look like a correct
// one. The same holds for the false above and the 7 below: a key later forced to one of them would
// need another filler.
void scramble(std::string& v) { v = "scrambled"; }
template <typename T, typename = std::enable_if_t<std::is_integral_v<T>>>
void scramble(T& v) {
  v = 7;
}

// One key of the forced-value check. Access to the field is wrapped in functions so that flags,
// numbers and strings can share a vector, and the expected values are text to be compared with
// what get returns.
struct ForcedField {
  const char* key;
  std::function<std::string(const Config&)> get;
  std::function<void(Config&)> scramble;
  const char* mainnet;  // nullptr: not forced there
  const char* testnet;
};

// ORV_FIELD(ons, activation_height, ...) makes the key "ons.activation_height" by stringizing, and
// two lambdas that reach c.ons.activation_height. The scramble called in the second one is the
// overloaded free function, not the member of the same name, as the lambda is written outside the
// struct.
#define ORV_FIELD(section, name, on_mainnet, on_testnet)                              \
  ForcedField {                                                                       \
    #section "." #name, [](const Config& c) { return show(c.section.name); },         \
        [](Config& c) { scramble(c.section.name); }, on_mainnet, on_testnet           \
  }

// The tables of forced values, with a few keys that must keep the file's value.
std::vector<ForcedField> forced_fields() {
  // On testnet only enabled and activation_height of the sale, the library and verified governance
  // are forced; mainnet forces many more keys. Expected texts must look as show prints them: true
  // rather than 1, and plain decimal digits unless the field is itself a string, such as
  // 0x1e00ffff. A changed forced value has to be changed here too.
  return {
      ORV_FIELD(ons, activation_height, "1000", nullptr),
      ORV_FIELD(ons, miner_split_activation_height, "8305", nullptr),
      ORV_FIELD(vuk, activation_height, "5555", nullptr),
      ORV_FIELD(vuk, conversion_activation_height, "8305", nullptr),
      ORV_FIELD(vuk_swap, enabled, "true", "true"),
      ORV_FIELD(vuk_swap, activation_height, "10720", "3520"),
      ORV_FIELD(vuk_swap, marker_output_atoms, "1", nullptr),
      ORV_FIELD(vuk_swap, sale_total_units, "85000000000000000000000000", nullptr),
      ORV_FIELD(vuk_swap, sale_batch_units, "1000000000000000000000000", nullptr),
      ORV_FIELD(vuk_swap, sale_start_price_atoms_per_vuk, "1000000", nullptr),
      ORV_FIELD(vuk_swap, sale_step_price_atoms_per_vuk, "100000", nullptr),
      ORV_FIELD(vuk_swap, protocol_fee_bps, "10", nullptr),
      ORV_FIELD(features, pooled_mining_enabled, "true", nullptr),
      ORV_FIELD(pools, enabled, "true", nullptr),
      ORV_FIELD(pools, activation_height, "9999", nullptr),
      ORV_FIELD(pools, protocol_name, "pools.orv", nullptr),
      ORV_FIELD(pools, protocol_address, "orv17b864ac70136191b1b7504682a1be1e57006ca217ddef07d",
                nullptr),
      ORV_FIELD(pools, max_name_chars, "32", nullptr),
      ORV_FIELD(pools, max_name_bytes, "128", nullptr),
      ORV_FIELD(pools, marker_output_atoms, "1", nullptr),
      ORV_FIELD(pools, base_create_atoms, "2500000000", nullptr),
      ORV_FIELD(pools, capacity_step_atoms, "1000000000", nullptr),
      ORV_FIELD(pools, base_capacity_slots, "8", nullptr),
      ORV_FIELD(pools, capacity_step_slots, "8", nullptr),
      ORV_FIELD(pools, max_capacity_slots, "128", nullptr),
      ORV_FIELD(pools, max_active_pools, "1024", nullptr),
      ORV_FIELD(pools, max_commission_bps, "2000", nullptr),
      ORV_FIELD(pools, share_window_blocks, "360", nullptr),
      ORV_FIELD(pools, share_target_bits, "0x1e00ffff", nullptr),
      ORV_FIELD(pools, max_share_txs_per_block, "128", nullptr),
      ORV_FIELD(pools, share_stale_blocks, "6", nullptr),
      ORV_FIELD(library, enabled, "true", "true"),
      ORV_FIELD(library, activation_height, "10550", "3440"),
      ORV_FIELD(library, marker_output_atoms, "1", nullptr),
      ORV_FIELD(library, base_post_fee_atoms, "10000", nullptr),
      ORV_FIELD(library, byte_fee_atoms, "100", nullptr),
      ORV_FIELD(library, max_title_bytes, "120", nullptr),
      ORV_FIELD(library, max_category_bytes, "48", nullptr),
      ORV_FIELD(library, max_page_bytes, "2048", nullptr),
      ORV_FIELD(library, max_pages_per_post, "16", nullptr),
      ORV_FIELD(library, max_comment_bytes, "1024", nullptr),
      ORV_FIELD(library, max_comment_depth, "16", nullptr),
      ORV_FIELD(verified_governance, enabled, "true", "true"),
      ORV_FIELD(verified_governance, activation_height, "21000", "5000"),
      ORV_FIELD(verified_governance, marker_output_atoms, "1", nullptr),
      ORV_FIELD(verified_governance, wallet_bond_units, "10000000000000000000000", nullptr),
      ORV_FIELD(verified_governance, pool_bond_units, "25000000000000000000000", nullptr),
      ORV_FIELD(verified_governance, moderator_bond_units, "50000000000000000000000", nullptr),
      ORV_FIELD(verified_governance, report_bond_units, "100000000000000000000", nullptr),
      ORV_FIELD(verified_governance, appeal_bond_units, "250000000000000000000", nullptr),
      ORV_FIELD(verified_governance, max_initial_slash_bps, "2500", nullptr),
      // Never forced.
      ORV_FIELD(ons, enabled, nullptr, nullptr),
      ORV_FIELD(ons, protocol_address, nullptr, nullptr),
      ORV_FIELD(ons, max_label_chars, nullptr, nullptr),
      ORV_FIELD(vuk, enabled, nullptr, nullptr),
      ORV_FIELD(vuk, protocol_address, nullptr, nullptr),
      ORV_FIELD(vuk, marker_output_atoms, nullptr, nullptr),
      ORV_FIELD(features, vuk_native_coin_enabled, nullptr, nullptr),
      ORV_FIELD(verified_governance, min_lock_blocks, nullptr, nullptr),
      ORV_FIELD(verified_governance, max_display_name_bytes, nullptr, nullptr),
      ORV_FIELD(verified_governance, max_active_reports, nullptr, nullptr),
      ORV_FIELD(verified_governance, appeal_window_blocks, nullptr, nullptr),
      ORV_FIELD(consensus, max_block_transactions, nullptr, nullptr),
  };
}

#undef ORV_FIELD

// The fields are filled with values that match no forced entry, then the overrides run. A forced
// field must now hold its table value and the others must keep the filler. A key comes under this
// check only through its row in forced_fields.
TEST(ForcedValues, EachNetworkGetsExactlyItsTable) {
  const std::vector<ForcedField> fields = forced_fields();
  // The flags pick the table column; with both false nothing may be forced. Names that differ in
  // case or carry a trailing space belong to that group, so the match is exact.
  struct Network {
    const char* name;
    bool mainnet;
    bool testnet;
  } networks[] = {
      {"mainnet", true, false}, {"testnet", false, true}, {"Mainnet", false, false},
      {"mainnet ", false, false}, {"TESTNET", false, false}, {"regtest", false, false},
      {"regtest-lan", false, false}, {"", false, false},
  };
  for (const Network& n : networks) {
    Config c = valid_config();
    c.network.name = n.name;
    for (const ForcedField& f : fields) f.scramble(c);
    // Taken after scrambling and before forcing, so it holds what an unforced field must still
    // contain.
    const Config before = c;
    apply_consensus_overrides(c);
    for (const ForcedField& f : fields) {
      const char* want = n.mainnet ? f.mainnet : n.testnet ? f.testnet : nullptr;
      // On testnet, for example, library.activation_height must be 3440 while
      // library.max_title_bytes must still be 7.
      EXPECT_EQ(f.get(c), want != nullptr ? std::string(want) : f.get(before))
          << "network \"" << n.name << "\", " << f.key;
    }
  }
}

TEST(ShippedConfigFiles, EachLoadsAndPassesValidation) {
  for (const char* name : {"mainnet", "testnet", "regtest"}) {
    // The path is relative, so the test has to run from the directory that contains config.
    const std::string path = std::string("config/") + name + ".toml";
    if (!std::filesystem::exists(path)) {
      ADD_FAILURE() << path << " is missing";
      // A missing file is recorded as a failure and the remaining names are still tried, whereas a
      // file that does not load ends the whole test at the ASSERT_TRUE below.
      continue;
    }
    auto loaded = load_config(path);
    ASSERT_TRUE(loaded.ok()) << path << ": " << loaded.error().full_text();
    Config c = *loaded;
    // File name and network name must agree, because forcing goes by the network name: a
    // mainnet.toml with a misspelt name inside would get no forced values.
    EXPECT_EQ(c.network.name, name) << path;
    // Forcing twice changes nothing, so this holds whether or not the loader already ran it.
    Status s = finish_config(c);
    EXPECT_TRUE(s.ok()) << path << ": " << s.error().full_text();
  }
}

}  // namespace
}  // namespace orv::config
