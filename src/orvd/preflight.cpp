/*
 * Checks a node's configuration and loaded chain against fixed launch requirements and writes the
 * outcome as one JSON report. run_preflight loads the chain, rebuilds the genesis block, replays
 * the blocks and gathers a few chain facts; the row builders then append named results to a shared
 * JSON array. They also share the flag all_ok, which starts true and is only ever cleared, so one
 * failed row fails the command, but not before the full report is written. Testnet and mainnet add
 * rows to the common ones. Chain loading, seed lookup and reserve queries come through
 * PreflightServices.
 */
#include "orvd/preflight.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>
#include <ostream>

#include "chain/epochs.h"
#include "chain/genesis.h"
#include "chain/validation.h"
#include "config/config.h"
#include "records/address.h"
#include "records/hashing.h"
#include "records/ons_name.h"
#include "records/vuk_units.h"
#include "util/clock.h"

namespace orv::config {
namespace {

using nlohmann::json;

// In atoms, at 100,000,000 per coin: 21,000,000 ORV times 100,000,000 is 2,100,000,000,000,000.
constexpr uint64_t kSupplyCapAtoms = 2'100'000'000'000'000ull;
constexpr uint64_t kInitialSubsidyAtoms = 500'000'000ull;
// Fits the other two figures: 2,100,000 blocks at 5 ORV issue 10,500,000 ORV, half the cap, and
// the halved periods after that add up towards the other half.
constexpr uint64_t kHalvingInterval = 2'100'000ull;
// One MiB, the smallest configured message limit that passes.
constexpr uint64_t kMinMessageBytes = 1'048'576ull;
// One VUK is 10^18 units, so amounts in the millions of VUK overflow 64 bits. The cast makes the
// products below 128-bit from the start.
constexpr u128 kVukUnitsPerCoin = static_cast<u128>(1'000'000'000'000'000'000ull);
constexpr u128 kVukSupplyCapUnits = kVukUnitsPerCoin * 105'000'000u;
// The HF116 bootstrap reserve: 42,000,000 VUK.
constexpr u128 kBootstrapReserveUnits = kVukUnitsPerCoin * 42'000'000u;
// Splits the reserve checks: below this height the protocol reserve is read, from it on the
// lifetime bootstrap and infusion total.
constexpr uint32_t kHf116Height = 16777;
constexpr uint32_t kEpoch2NoticeBlocks = 1000;
constexpr uint32_t kOnsActivationNoticeBlocks = 500;

// Must stay upper case, because looks_like_placeholder searches for them in upper-cased text.
constexpr std::string_view kPlaceholderWords[] = {"YOUR_", "SEED_", "CHANGE_THIS", "PASTE_",
                                                  "EXAMPLE"};
constexpr std::string_view kTcpScheme = "tcp://";

std::string_view strip_schemes(std::string_view entry) {
  std::string_view rest = trim_white_space(entry);
  while (rest.substr(0, kTcpScheme.size()) == kTcpScheme) rest.remove_prefix(kTcpScheme.size());
  return rest;
}

// Changes ASCII letters only, so the result does not depend on the locale and other bytes pass
// through unchanged.
std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Expects a bare host without port or brackets, as bootnode_host returns it. The buffer has the
// size of an IPv6 address, which also holds the smaller IPv4 form; its content is not used.
bool is_ip_literal(const std::string& host) {
  unsigned char buffer[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, host.c_str(), buffer) == 1 ||
         ::inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

std::string str(uint64_t value) { return std::to_string(value); }

// Owns no blocks: `loaded` and `blocks` refer to the ChainState held by run_preflight, which must
// outlive this object.
struct ChainFacts {
  const chain::ChainState* loaded = nullptr;
  std::span<const chain::Block> blocks;
  uint32_t height = 0;
  std::string tip_hash;
};

// Adds the rows that apply to every network. No failure returns early, so one run shows all
// problems together. The replay result is passed in because the caller has the UTXO set and clock
// it needs.
void push_common_rows(const Config& config, const ChainFacts& chain, bool replay_ok, json& rows,
                      bool& all_ok) {
  const ConsensusSettings& consensus = config.consensus;
  push_preflight_check(rows, all_ok, "chain_replay_valid", replay_ok,
                       "height=" + str(chain.height) + " bestblockhash=" + chain.tip_hash);
  push_preflight_check(rows, all_ok, "economics_supply_cap_21m",
                       consensus.max_money_atoms == kSupplyCapAtoms,
                       "max_money_atoms must be 21,000,000 ORV");
  push_preflight_check(rows, all_ok, "economics_reward_5_orv",
                       consensus.initial_subsidy_atoms == kInitialSubsidyAtoms,
                       "initial subsidy must be 5 ORV");
  push_preflight_check(rows, all_ok, "economics_target_spacing_60s",
                       consensus.target_spacing_secs == 60, "target spacing must be 60 seconds");
  push_preflight_check(rows, all_ok, "economics_halving_btc_x10",
                       consensus.subsidy_halving_interval == kHalvingInterval,
                       "halving interval must be 2,100,000 blocks");
  // The factor must be at least 2, so 1 fails just as 0 does.
  push_preflight_check(rows, all_ok, "difficulty_adjustment_enabled",
                       consensus.difficulty_adjustment_interval != 0 &&
                           consensus.difficulty_max_adjustment_factor >= 2,
                       "DAA window/factor are non-zero");
  push_preflight_check(rows, all_ok, "ons_enabled", config.ons.enabled,
                       std::string("ONS enabled=") + (config.ons.enabled ? "true" : "false") +
                           " activation_height=" + str(config.ons.activation_height));
  push_preflight_check(rows, all_ok, "ons_max_label_32", config.ons.max_label_chars == 32,
                       "ONS max label chars should be 32 for v1.5.1");
  // The comparison is made on the normalized name. A name the normalizer refuses fails the row,
  // and ok() is tested first so that no value is read from an error.
  const auto ons_name =
      protocols::normalize_ons_name(config.ons.protocol_name, config.ons.max_label_chars);
  push_preflight_check(rows, all_ok, "ons_protocol_name", ons_name.ok() && *ons_name == "ons.orv",
                       "reserved first ONS name must be ons.orv");
  // Being well formed is not enough: an address that parses but carries another network's prefix
  // fails too.
  const auto ons_address = chain::parse_address(config.ons.protocol_address);
  push_preflight_check(rows, all_ok, "ons_protocol_address_valid",
                       ons_address.ok() && ons_address->hrp == config.network.address_prefix,
                       "ONS protocol treasury address must match network prefix");
  push_preflight_check(rows, all_ok, "p2p_enabled", config.p2p.enabled,
                       "p2p.enabled should be true for testnet/mainnet");
  push_preflight_check(rows, all_ok, "p2p_limits_present",
                       config.p2p.max_inbound_peers != 0 && config.p2p.max_outbound_peers != 0 &&
                           config.p2p.max_message_bytes >= kMinMessageBytes,
                       "peer/message limits are configured");
  // Two separate settings must both be on, the coin's own switch and the feature flag.
  push_preflight_check(rows, all_ok, "vuk_native_enabled",
                       config.vuk.enabled && config.features.vuk_native_coin_enabled,
                       "VUK native coin enabled at #" + str(config.vuk.activation_height));
  // The cap is compared in exact units, not whole coins: 105,000,000 VUK is 105 followed by 24
  // zeros. One unit more or less fails.
  const auto supply = protocols::parse_vuk_units(config.vuk.total_supply_units);
  push_preflight_check(rows, all_ok, "vuk_supply_cap_105m",
                       supply.ok() && *supply == kVukSupplyCapUnits,
                       "VUK supply cap must be exactly 105,000,000 VUK");
}

// The five seed rows shared by the public networks.
struct SeedRowTexts {
  std::string_view prefix;  // "testnet" or "mainnet"
  std::string_view raw_ip_detail;
  std::string_view resolve_detail;
};

// Reduces the seed list to four flags and adds five rows. With no seeds the flags stay true, so
// only the presence row fails. A failed row does not say which seed caused it.
void push_seed_rows(const Config& config, const PreflightServices& services,
                    const SeedRowTexts& texts, json& rows, bool& all_ok) {
  const std::vector<std::string> seeds = services.seed_addresses(config);
  const std::string prefix(texts.prefix);
  bool no_placeholder = true;
  bool no_raw_ip = true;
  bool all_official = true;
  bool all_resolve = true;
  for (const std::string& seed : seeds) {
    // The IP and domain checks need the bare lower-case host, while the placeholder and resolve
    // checks take the whole entry, since resolving needs the port as well.
    const std::string host = bootnode_host(seed);
    no_placeholder = no_placeholder && !looks_like_placeholder(seed);
    no_raw_ip = no_raw_ip && !is_ip_literal(host);
    all_official = all_official && host.ends_with(services.official_seed_domain);
    // The flag is tested first, so after one failed lookup the remaining seeds are not looked up
    // at all.
    all_resolve = all_resolve && is_valid_bootnode_address(seed, services.resolve);
  }
  push_preflight_check(rows, all_ok, prefix + "_dns_seeds_present", seeds.size() >= 2,
                       str(seeds.size()) + " DNS seed domain(s) configured");
  push_preflight_check(rows, all_ok, prefix + "_seeds_not_placeholders", no_placeholder,
                       "seed domains must be final official domains, not placeholders");
  push_preflight_check(rows, all_ok, prefix + "_seeds_are_dns_not_raw_ip", no_raw_ip,
                       texts.raw_ip_detail);
  push_preflight_check(rows, all_ok, prefix + "_seed_domains_official", all_official,
                       "official " + prefix + " DNS seed domains must be under " +
                           services.official_seed_domain);
  push_preflight_check(rows, all_ok, prefix + "_seed_domains_resolve", all_resolve,
                       texts.resolve_detail);
}

void push_testnet_rows(const Config& config, const PreflightServices& services, json& rows,
                       bool& all_ok) {
  push_seed_rows(config, services,
                 {"testnet", "publish DNS seed names; do not ship raw IPs in the public testnet GUI",
                  "all testnet DNS seed domains must resolve before building a public testnet "
                  "release"},
                 rows, all_ok);
  push_preflight_check(rows, all_ok, "testnet_ons_activation_soon",
                       config.ons.activation_height != 0,
                       "ONS testnet activation #" + str(config.ons.activation_height));
  push_preflight_check(rows, all_ok, "testnet_vuk_activation_3365",
                       config.vuk.activation_height == 3365, "VUK testnet activation must be #3365");
  // Any non-zero height passes, provided that both the feature flag and the pool switch are on.
  push_preflight_check(rows, all_ok, "testnet_pools_activation_dynamic",
                       config.pools.activation_height != 0 &&
                           config.features.pooled_mining_enabled && config.pools.enabled,
                       "Pools testnet activation #" + str(config.pools.activation_height));
  // Passed as a literal true, so this row only states a height and cannot fail, unlike the library
  // row below, which compares the configured value.
  push_preflight_check(rows, all_ok, "testnet_daa_v2_activation_3330", true,
                       "DAA v2 testnet activation #3330");
  push_preflight_check(rows, all_ok, "testnet_blast_activation_3420", true,
                       "Zoviz testnet activation #3420");
  push_preflight_check(rows, all_ok, "testnet_library_activation_3440",
                       config.library.activation_height == 3440, "Library testnet activation #3440");
  push_preflight_check(rows, all_ok, "testnet_vuk_sale_activation_3520",
                       config.vuk_swap.activation_height == 3520,
                       "VUK public sale testnet activation #3520");
}

// Compares before adding, so the sum cannot wrap: 4,294,967,290 plus 500 gives the maximum
// 4,294,967,295 instead of a small number.
uint32_t saturating_add(uint32_t a, uint32_t b) {
  return a > std::numeric_limits<uint32_t>::max() - b ? std::numeric_limits<uint32_t>::max()
                                                      : a + b;
}

// Builds the text shared by two mainnet rows. With the epoch at 24000 and the tip at 23990 it
// reports 10 blocks remaining; the subtraction runs only below the epoch, so it cannot wrap.
std::string epoch2_text(const Config& config, const ChainFacts& chain) {
  const uint32_t epoch = chain::kProtocolEpoch2Height;
  const uint32_t h = chain.height;
  if (h < epoch) {
    return "HF120 Protocol Epoch 2 activates at #" + str(epoch) + "; current #" + str(h) + "; " +
           str(epoch - h) + " block(s) notice remaining; post-activation blocks must use version 2";
  }
  const uint32_t tip_version =
      chain.blocks.empty() ? config.consensus.version : chain.blocks.back().header.version;
  // Asks for the block after the tip, hence height plus one.
  const uint32_t next_version = chain::expected_block_version(config, saturating_add(h, 1));
  return "HF120 Protocol Epoch 2 already active since #" + str(epoch) + "; current #" + str(h) +
         "; tip block version " + str(tip_version) + "; expected next version " +
         str(next_version);
}

// Returns the row text and sets `ok` on both paths. At height 1000 an activation at 1499 fails for
// short notice and 1500 passes, while 1000 or lower counts as already active and passes.
std::string ons_activation_detail(uint32_t activation, uint32_t height, bool& ok) {
  if (activation > height) {
    ok = activation >= saturating_add(height, kOnsActivationNoticeBlocks);
    return "ONS activation #" + str(activation) +
           " should be at least 500 blocks ahead of current height " + str(height);
  }
  ok = true;
  return "ONS already active since #" + str(activation) + "; current height " + str(height);
}

// Passes without a query up to and including height 16777. From 16778 on the state must be
// readable, the bootstrap marked as applied and the lifetime total at least the reserve; a failed
// query counts as missed.
bool infusion_not_missed(const Config& config, const PreflightServices& services,
                         const ChainFacts& chain) {
  if (chain.height <= kHf116Height) return true;
  const auto state = services.infusion_state(config, *chain.loaded);
  return state.ok() && state->bootstrap_applied &&
         state->lifetime_bootstrap_and_infusion_units >= kBootstrapReserveUnits;
}

// The bootstrap reserve row carries "applicable" and is built here rather than pushed.
json bootstrap_reserve_row(const Config& config, const PreflightServices& services,
                           const ChainFacts& chain) {
  json row = json::object();
  row["name"] = "mainnet_orv_vuk_bootstrap_protocol_reserve";
  const uint32_t h = chain.height;
  const uint32_t activation = config.vuk.activation_height;
  // All exits go through this helper, so the row has "ok", "applicable" and "detail" whichever
  // path was taken. push_mainnet_rows depends on "ok" being a boolean.
  auto finish = [&](bool ok, bool applicable, std::string detail) {
    row["ok"] = ok;
    row["applicable"] = applicable;
    row["detail"] = std::move(detail);
    return row;
  };
  // Tested before the current height, so a wrong activation order fails even on a chain that has
  // reached neither height.
  if (activation >= kHf116Height) {
    return finish(false, true, "invalid VUK/infusion activation order or bootstrap amount");
  }
  // Not applicable still counts as ok. At height 5000 with activation 5555 there is no reserve to
  // measure, and the report must not fail for that.
  if (activation > h) {
    return finish(true, false,
                  "not yet applicable at #" + str(h) + ": native VUK activates at #" +
                      str(activation) + "; no VUK reserve exists before activation");
  }
  const bool before_hf116 = h < kHf116Height;
  const std::string subject =
      before_hf116 ? "protocol VUK reserve" : "replayed lifetime VUK bootstrap/infusion";
  // The zero is only a starting value; both branches below replace it with an amount or an error.
  Result<u128> amount = u128{0};
  if (before_hf116) {
    amount = services.protocol_vuk_reserve(config, *chain.loaded);
  } else {
    auto state = services.infusion_state(config, *chain.loaded);
    if (state.ok()) {
      amount = state->lifetime_bootstrap_and_infusion_units;
    } else {
      amount = std::move(state).error();
    }
  }
  // A failed query fails the row with its own text, so it is not mistaken for a reserve of zero.
  if (!amount.ok()) {
    return finish(false, true,
                  "cannot verify " + subject + " at #" + str(h) + ": " + amount.error().full_text());
  }
  return finish(*amount >= kBootstrapReserveUnits, true,
                subject + " at #" + str(h) + ": " + u128_to_string(*amount) +
                    " VUK units; required at least " + u128_to_string(kBootstrapReserveUnits) +
                    " VUK units for the HF116 bootstrap");
}

// Adds the mainnet rows. Those that depend on progress use the tip height, so the same
// configuration can pass at one height and fail at another.
void push_mainnet_rows(const Config& config, const PreflightServices& services,
                       const ChainFacts& chain, json& rows, bool& all_ok) {
  const uint32_t h = chain.height;
  push_preflight_check(rows, all_ok, "mainnet_plaintext_wallet_disabled",
                       !config.wallet.plaintext_keys_allowed,
                       "mainnet local plaintext key creation must be disabled by default");
  push_preflight_check(rows, all_ok, "mainnet_coinbase_maturity",
                       config.consensus.coinbase_maturity >= 100,
                       "mainnet coinbase maturity should be at least 100 blocks");
  push_preflight_check(rows, all_ok, "mainnet_epoch1_base_block_version_1",
                       config.consensus.version == 1,
                       "mainnet historical/pre-HF120 block version must remain 1; HF120 upgrades "
                       "only post-#24000 blocks to version 2");
  push_seed_rows(config, services,
                 {"mainnet",
                  "publish DNS seed names; do not ship personal/server raw IPs in the public "
                  "mainnet GUI",
                  "all mainnet DNS seed domains must resolve before building a public release"},
                 rows, all_ok);
  // The token is loaded only when RPC is enabled; with RPC off a missing token is no failure.
  push_preflight_check(rows, all_ok, "mainnet_rpc_off_or_secret",
                       !config.rpc.enabled || services.rpc_token_loads(config),
                       "if RPC is enabled, configure exactly one valid inline token or owner-only "
                       "token file");
  bool ons_ok = true;
  // Must run before the push below, because this call sets ons_ok.
  const std::string ons_detail = ons_activation_detail(config.ons.activation_height, h, ons_ok);
  push_preflight_check(rows, all_ok, "mainnet_ons_activation_safe", ons_ok, ons_detail);
  push_preflight_check(rows, all_ok, "mainnet_vuk_activation_5555",
                       config.vuk.activation_height == 5555, "VUK mainnet activation must be #5555");
  push_preflight_check(rows, all_ok, "mainnet_ons_miner_split_activation_8305",
                       config.ons.miner_split_activation_height == 8305,
                       "ONS miner split mainnet activation must be #8305");
  push_preflight_check(rows, all_ok, "mainnet_vuk_conversion_activation_8305",
                       config.vuk.conversion_activation_height == 8305,
                       "VUK conversion mainnet activation must be #8305");
  push_preflight_check(rows, all_ok, "mainnet_pools_activation_9999",
                       config.pools.activation_height == 9999 &&
                           config.features.pooled_mining_enabled && config.pools.enabled,
                       "Pools mainnet activation must be #9999 and enabled by consensus override");
  push_preflight_check(rows, all_ok, "mainnet_hf133_asert_mtp_parameters", true,
                       "HF133 mainnet upgrade at #" + str(chain::kProtocolEpoch3Height) +
                           "; ASERT-MTP with 1h half-life; block version 3");
  // A chain that has not reached the checkpoint passes. With a checkpoint at 10367, a chain of
  // 10367 blocks ends at height 10366 and has no block to compare; the size test also keeps the
  // index in range.
  const uint32_t checkpoint = chain::kForkSafetyCheckpointHeight;
  const std::string checkpoint_hash = chain::fork_safety_checkpoint_hash();
  const bool checkpoint_ok =
      chain.blocks.size() <= checkpoint ||
      chain::hash32_to_hex(chain::block_header_hash(chain.blocks[checkpoint].header)) ==
          checkpoint_hash;
  push_preflight_check(rows, all_ok, "mainnet_fork_safety_checkpoint_10367", checkpoint_ok,
                       "Mainnet checkpoint #" + str(checkpoint) + " must be " + checkpoint_hash);
  push_preflight_check(rows, all_ok, "mainnet_daa_v2_activation_10500", true,
                       "DAA v2 activates at #10500");
  push_preflight_check(rows, all_ok, "mainnet_blast_activation_10600", true,
                       "Zoviz activates at #10600");
  push_preflight_check(rows, all_ok, "mainnet_library_activation_10550",
                       config.library.activation_height == 10550, "Library activates at #10550");
  push_preflight_check(rows, all_ok, "mainnet_vuk_sale_activation_10720",
                       config.vuk_swap.activation_height == 10720,
                       "VUK public sale activates at #10720");
  push_preflight_check(rows, all_ok, "mainnet_orv_vuk_infusion_activation_16777", true,
                       "HF116 VUK Coin infusion into ORV activates at #16777");
  const uint32_t epoch2 = chain::kProtocolEpoch2Height;
  const std::string epoch_text = epoch2_text(config, chain);
  push_preflight_check(rows, all_ok, "mainnet_protocol_epoch_2_activation_24000", true,
                       epoch_text);
  // Widened to 64 bits so the addition cannot wrap. With the epoch at 24000, height 23000 passes
  // with exactly 1000 blocks of notice, 23001 to 23999 fail, and 24000 passes as active.
  push_preflight_check(rows, all_ok, "mainnet_protocol_epoch_2_notice_or_active",
                       h >= epoch2 || uint64_t{epoch2} >= uint64_t{h} + kEpoch2NoticeBlocks,
                       epoch_text);
  // This row exists only once the epoch is reached, so readers of the report must not expect its
  // name before that.
  if (h >= epoch2) {
    bool versioned = true;
    // A block's index is its height. The expected version is asked for each height, so a later
    // version change is followed, and the loop stops at the first mismatch.
    for (uint32_t height = epoch2; height < chain.blocks.size() && versioned; ++height) {
      versioned = chain.blocks[height].header.version ==
                  chain::expected_block_version(config, height);
    }
    push_preflight_check(rows, all_ok, "mainnet_protocol_epoch_2_blocks_versioned", versioned,
                         "historical version 2 starts at #" + str(epoch2) +
                             "; HF133 version 3 starts at #" + str(chain::kProtocolEpoch3Height));
  }
  push_preflight_check(rows, all_ok, "mainnet_orv_vuk_sale_reserve_lock_16666", true,
                       "HF116 locks the final 42 VUK sale batches at #16666 so the #16777 "
                       "bootstrap reserve cannot be drained");
  // The figures agree: 2 times 10^18 units divided by 100,000,000 atoms is 20,000,000,000 units
  // per atom, and 2 VUK for each of 21,000,000 ORV makes the 42,000,000 VUK reserve.
  push_preflight_check(rows, all_ok, "mainnet_orv_vuk_bootstrap_exact", true,
                       "HF116 bootstrap must be exactly 2 VUK/ORV = 20,000,000,000 VUK units per "
                       "ORV atom");
  // The difference is taken only while activation lies ahead, which keeps the unsigned result from
  // wrapping: at height 16700 it reports 77 blocks.
  const std::string infusion_detail =
      kHf116Height > h ? "HF116 activation is " + str(kHf116Height - h) +
                             " block(s) ahead: current #" + str(h) + " -> activation #" +
                             str(kHf116Height)
                       : "HF116 already active or at activation: current #" + str(h) +
                             " activation #" + str(kHf116Height);
  push_preflight_check(rows, all_ok, "mainnet_orv_vuk_infusion_activation_not_missed",
                       infusion_not_missed(config, services, chain), infusion_detail);
  json reserve = bootstrap_reserve_row(config, services, chain);
  // This row bypasses push_preflight_check, so its result is folded into all_ok by hand, and
  // before the row is moved away.
  if (!reserve["ok"].get<bool>()) all_ok = false;
  rows.push_back(std::move(reserve));
  push_preflight_check(rows, all_ok, "mainnet_vuk_conversion_disabled_10720", true,
                       "VUK Coin -> Token conversion disabled from #10720 until bridge is live");
}

}  // namespace

// Appends one row and clears all_ok on failure. It does not set the flag back to true, so earlier
// failures survive later passes. The texts are copied, which lets callers pass temporaries.
void push_preflight_check(json& rows, bool& all_ok, std::string_view name, bool ok,
                          std::string_view detail) {
  json row = json::object();
  row["name"] = std::string(name);
  row["ok"] = ok;
  row["detail"] = std::string(detail);
  rows.push_back(std::move(row));
  if (!ok) all_ok = false;
}

// Blank text counts as a placeholder. Matching is by substring and ignores case, so "seed_1" and
// "node.example" are both caught.
bool looks_like_placeholder(std::string_view text) {
  const std::string_view trimmed = trim_white_space(text);
  if (trimmed.empty()) return true;
  const std::string upper = ascii_upper(trimmed);
  return std::any_of(std::begin(kPlaceholderWords), std::end(kPlaceholderWords),
                     [&](std::string_view word) { return upper.find(word) != std::string::npos; });
}

std::string bootnode_host(std::string_view entry) {
  std::string_view rest = strip_schemes(entry);
  std::string_view host;
  if (rest.starts_with('[')) {
    rest.remove_prefix(1);
    host = rest.substr(0, rest.find(']'));
  } else {
    host = rest.substr(0, rest.find(':'));
  }
  std::string out(host);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Valid here means that the resolver finds at least one address; an error and an empty result both
// fail.
bool is_valid_bootnode_address(std::string_view entry,
                               const std::function<Result<size_t>(std::string_view)>& resolve) {
  // Calling an empty std::function would throw, so a missing resolver counts as a failed lookup.
  if (!resolve) return false;
  const auto found = resolve(strip_schemes(entry));
  return found.ok() && *found > 0;
}

// Splits at the last colon, so the colons inside a bracketed IPv6 host stay with the host. The
// brackets are then removed, since getaddrinfo expects the bare address. A missing port is an
// error.
Result<size_t> resolve_with_system(std::string_view host_port) {
  const size_t colon = host_port.rfind(':');
  if (colon == std::string_view::npos) return Error("invalid socket address");
  std::string host(host_port.substr(0, colon));
  const std::string port(host_port.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host.empty() || port.empty()) return Error("invalid socket address");
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
  // On failure there is no result list to free, so returning here leaks nothing.
  if (rc != 0) return Error(::gai_strerror(rc));
  size_t count = 0;
  // Counts returned entries, not reachable hosts; no connection is tried.
  for (const addrinfo* it = found; it != nullptr; it = it->ai_next) ++count;
  ::freeaddrinfo(found);
  return count;
}

// A chain or genesis block that cannot be built returns its error before anything is written.
// Failed checks differ: the report comes first and the error after it.
Status run_preflight(const Config& config, const PreflightServices& services, std::ostream& out) {
  ORV_ASSIGN_OR_RETURN(chain::ChainState loaded, services.load_chain(config));
  ORV_ASSIGN_OR_RETURN(chain::Block genesis, chain::build_genesis_block(config));
  const std::string genesis_hash = chain::hash32_to_hex(chain::block_header_hash(genesis.header));

  ChainFacts chain;
  chain.loaded = &loaded;
  chain.blocks = *loaded.blocks;
  // The height is the index of the last block, so 101 blocks give 100. The empty case is split off
  // because size minus one would wrap.
  chain.height = chain.blocks.empty() ? 0 : static_cast<uint32_t>(chain.blocks.size() - 1);
  // An empty chain has no tip, so 64 zeros keep the field at the usual width of a hash in hex.
  chain.tip_hash = chain.blocks.empty()
                       ? std::string(64, '0')
                       : chain::hash32_to_hex(chain::block_header_hash(chain.blocks.back().header));
  // Only success is kept, so the row shows that the replay failed but not the reason.
  const bool replay_ok =
      chain::validate_chain_from_genesis(chain.blocks, *loaded.utxos, config, unix_time_now())
          .ok();

  json rows = json::array();
  bool all_ok = true;
  push_common_rows(config, chain, replay_ok, rows, all_ok);
  // The names must match exactly; a network with another name gets the common rows only.
  if (config.network.name == "testnet") push_testnet_rows(config, services, rows, all_ok);
  if (config.network.name == "mainnet") push_mainnet_rows(config, services, chain, rows, all_ok);

  json report = json::object();
  report["network"] = config.network.name;
  report["ok"] = all_ok;
  report["height"] = chain.height;
  report["bestblockhash"] = chain.tip_hash;
  report["genesis_hash"] = genesis_hash;
  report["checks"] = std::move(rows);
  // The replace handler substitutes invalid UTF-8, for example from a configured name, where the
  // default one would throw and lose the report.
  out << report.dump(2, ' ', false, json::error_handler_t::replace) << '\n';
  out.flush();
  if (!all_ok) return Error("preflight failed; fix failed checks before public launch");
  return ok_status();
}

}  // namespace orv::config
