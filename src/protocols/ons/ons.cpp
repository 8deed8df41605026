/*
 * Turns outputs that carry ONS1 markers into name registrations, prices them and decides whether a
 * registration may stand. Validation tests one transaction against the index of the blocks below
 * and a set of names claimed earlier in the same block; indexing then records the first holder of
 * a name and does not look at payments. A block therefore has to pass validation before
 * index_ons_block takes it. The loops over a block start at position 1, which leaves the coinbase
 * out. The forms that take a chain rebuild the index from the reserved names upward, while the
 * `_against` forms read one that the caller supplies.
 */
#include "protocols/ons/ons.h"

#include <cstring>

#include <fmt/format.h>

#include "chain/script.h"
#include "chain/transaction_rules.h"
#include "protocols/auth/parsed_address.h"
#include "protocols/auth/spends_from_address.h"
#include "protocols/block/block_marker_view.h"
#include "records/address.h"
#include "records/amount.h"
#include "records/hashing.h"
#include "records/markers.h"
#include "records/ons_name.h"
#include "util/text.h"

namespace orv::protocols {
namespace {

constexpr std::string_view kOnsTag = "ONS1";

// The activation height is inclusive: with 100 set, a block at 99 is outside and one at 100 is
// inside. Validation and indexing both ask here, so they switch on at the same block.
bool ons_active_at(const config::OnsSettings& ons, uint32_t height) {
  return ons.enabled && height >= ons.activation_height;
}

}  // namespace

// A marker that breaks a rule gives nullopt, not an error, so the output counts as an ordinary one
// and its transaction is not refused for it.
std::optional<OnsMarker> decode_ons_marker(std::span<const uint8_t> script,
                                           const config::Config& config) {
  auto pieces = split_marker(script, kOnsTag);
  // Exactly three pieces are needed, with the name second and the owner third; a further separator
  // that yields a fourth piece voids the marker.
  if (!pieces || pieces->size() != 3) return std::nullopt;
  auto name = normalize_ons_name((*pieces)[1], config.ons.max_label_chars);
  if (!name.ok()) return std::nullopt;
  const std::string_view owner = trim_white_space((*pieces)[2]);
  // An address written with another network's prefix voids the marker, so such a name is neither
  // charged for nor indexed.
  if (!parse_address_with_prefix_remembered(owner, config.network.address_prefix).ok()) {
    return std::nullopt;
  }
  return OnsMarker{std::move(name).value(), std::string(owner)};
}

// Outputs that do not decode are skipped, but `i` stays the position in the transaction: markers
// at outputs 0 and 2 give indices 0 and 2, not 0 and 1.
std::vector<OnsRegistration> decode_ons_markers(std::span<const chain::TxOut> outputs,
                                                const config::Config& config) {
  std::vector<OnsRegistration> out;
  for (size_t i = 0; i < outputs.size(); ++i) {
    auto marker = decode_ons_marker(outputs[i].script_pubkey, config);
    if (!marker) continue;
    out.push_back(OnsRegistration{std::move(marker->name), std::move(marker->owner), i,
                                  outputs[i].value});
  }
  return out;
}

bool has_ons_frame(std::span<const chain::TxOut> outputs) {
  for (const chain::TxOut& output : outputs) {
    const chain::Bytes& s = output.script_pubkey;
    // The size must exceed the tag's four bytes so that the byte after it can be read. "ONS1|"
    // alone matches, "ONS1" and "ONS1x" do not.
    if (s.size() > kOnsTag.size() && std::memcmp(s.data(), kOnsTag.data(), kOnsTag.size()) == 0 &&
        s[kOnsTag.size()] == '|') {
      return true;
    }
  }
  return false;
}

// The price is base + coefficient * steps squared, so shorter labels cost more. With a maximum of
// 10, a base of 100 and a coefficient of 5, a label of 10 has 1 step and costs 105, and a label of
// 3 has 8 steps and costs 420.
Result<uint64_t> ons_registration_price(const config::Config& config, std::string_view name) {
  ORV_ASSIGN_OR_RETURN(const std::string normalized,
                       normalize_ons_name(name, config.ons.max_label_chars));
  const uint64_t label = normalized.size() - 4;  // without ".orv"
  const uint64_t max_label = config.ons.max_label_chars;
  // These bounds keep the unsigned subtraction below from wrapping and make `steps` at least 1.
  if (label == 0 || label > max_label) return Error("invalid ONS length");
  const uint64_t steps = max_label - label + 1;
  uint64_t square = 0;
  uint64_t scaled = 0;
  uint64_t price = 0;
  // Each operation uses the result of the one before, and || stops at the first overflow, so a
  // wrapped value is not carried on.
  if (__builtin_mul_overflow(steps, steps, &square) ||
      __builtin_mul_overflow(config.ons.price_coefficient_atoms, square, &scaled) ||
      __builtin_add_overflow(config.ons.base_registration_atoms, scaled, &price)) {
    return Error("ONS price overflow");
  }
  return price;
}

// The division rounds down and the odd atom goes to the miner: a price of 101 gives 50 to the
// protocol and leaves 51 as fee.
uint64_t ons_protocol_share(const config::Config& config, uint64_t price, uint32_t height) {
  return height >= config.ons.miner_split_activation_height ? price / 2 : price;
}

Result<uint64_t> ons_miner_split_fee(const config::Config& config,
                                     std::span<const chain::TxOut> outputs, uint32_t height) {
  const std::vector<OnsRegistration> registrations = decode_ons_markers(outputs, config);
  if (registrations.empty()) return uint64_t{0};
  const bool split = config.ons.enabled && height >= config.ons.miner_split_activation_height;
  uint64_t total = 0;
  for (const OnsRegistration& registration : registrations) {
    // Priced even when no split applies: an unpriceable name is an error either way.
    ORV_ASSIGN_OR_RETURN(const uint64_t price, ons_registration_price(config, registration.name));
    if (!split) continue;
    // Taking price - price / 2 instead of halving again makes this part and ons_protocol_share add
    // up to the whole price, odd prices included.
    if (__builtin_add_overflow(total, price - price / 2, &total)) {
      return Error("ONS miner split fee overflow");
    }
  }
  return total;
}

// This overwrites an existing entry. First-wins holds because the callers here look the name up
// first or start from an empty index.
void insert_ons_record(OnsIndex& index, const std::string& name, OnsRecord record) {
  index.insert_or_assign(name, std::move(record));
}

// Reserved names sit in the index before any block, so validation refuses a registration of them
// as already registered, and indexing passes over it.
Result<OnsIndex> reserved_ons_index(const config::Config& config) {
  OnsIndex index;
  if (!config.ons.enabled) return index;
  // Unlike the pools name below, a protocol name that does not normalise fails the whole index.
  ORV_ASSIGN_OR_RETURN(const std::string own,
                       normalize_ons_name(config.ons.protocol_name, config.ons.max_label_chars));
  insert_ons_record(index, own,
                    OnsRecord{own, config.ons.protocol_address, config.ons.protocol_address,
                              chain::Hash32{}, 0, 0});
  const config::PoolsSettings& pools = config.pools;
  if (pools.enabled && config.features.pooled_mining_enabled &&
      !trim_white_space(pools.protocol_address).empty()) {
    // A pools name the name rules refuse is simply not reserved.
    auto pools_name = normalize_ons_name(pools.protocol_name, config.ons.max_label_chars);
    // If both settings normalise to the same name, the record made above stays.
    if (pools_name.ok() && !index.contains(*pools_name)) {
      insert_ons_record(index, *pools_name,
                        OnsRecord{*pools_name, pools.protocol_address, pools.protocol_address,
                                  chain::Hash32{}, 0, 0});
    }
  }
  return index;
}

Status index_ons_block(OnsIndex& index, const chain::Block& block, uint32_t height,
                       const config::Config& config, const BlockMarkers* markers,
                       std::span<const chain::Hash32> txids) {
  if (!ons_active_at(config.ons, height)) return {};
  std::vector<OnsRegistration> decoded;
  for (size_t t = 1; t < block.transactions.size(); ++t) {
    const chain::Transaction& tx = block.transactions[t];
    // `decoded` lives outside the loop because `registrations` may refer to it; it is refilled for
    // each transaction when no markers are given.
    if (markers == nullptr) decoded = decode_ons_markers(tx.outputs, config);
    const std::vector<OnsRegistration>& registrations =
        markers != nullptr ? markers->names(t) : decoded;
    std::optional<chain::Hash32> txid;
    for (const OnsRegistration& registration : registrations) {
      // Covers reserved names, names from lower blocks and names taken earlier in this block, so
      // transaction order decides who wins.
      if (index.contains(registration.name)) continue;
      // An error here leaves the names inserted so far in `index`.
      ORV_ASSIGN_OR_RETURN(const uint64_t price,
                           ons_registration_price(config, registration.name));
      // Hashing waits until a new name is found and happens at most once per transaction. `txids`
      // is read by block position, so it must hold an entry for the coinbase too.
      if (!txid) txid = txids.empty() ? chain::compute_txid(tx) : txids[t];
      insert_ons_record(index, registration.name,
                        OnsRecord{registration.name, registration.owner,
                                  config.ons.protocol_address, *txid, price, height});
    }
  }
  return {};
}

Result<OnsIndex> build_ons_index(const config::Config& config,
                                 std::span<const chain::Block> blocks) {
  ORV_ASSIGN_OR_RETURN(OnsIndex index, reserved_ons_index(config));
  if (!config.ons.enabled) return index;
  // Positions in `blocks` serve as heights, so the span must start at height 0. A chain no longer
  // than the activation height leaves just the reserved names.
  for (size_t h = config.ons.activation_height; h < blocks.size(); ++h) {
    ORV_TRY(index_ons_block(index, blocks[h], static_cast<uint32_t>(h), config));
  }
  return index;
}

namespace {

// validate_ons_registration with the transaction's registrations decoded already.
Status validate_registrations(const chain::Transaction& tx,
                              const std::vector<OnsRegistration>& registrations, uint32_t height,
                              const OnsIndex& index, std::unordered_set<std::string>& block_names,
                              const config::Config& config) {
  // Comes before the activation test so that transactions without a registration pass at any
  // height.
  if (registrations.empty()) return {};
  const config::OnsSettings& ons = config.ons;
  if (!ons_active_at(ons, height)) {
    return Error(fmt::format("ONS transaction before activation height {}", ons.activation_height));
  }
  // The block loops skip position 0, so this concerns a transaction handed in alone or one at a
  // later position.
  if (acts_as_coinbase(tx)) return Error("coinbase cannot register ONS names");
  if (registrations.size() != 1) return Error("a transaction may register exactly one ONS name");
  const OnsRegistration& registration = registrations.front();
  // The marker output has a fixed value of its own; the price is paid through the protocol outputs
  // summed below.
  if (registration.value_atoms != ons.marker_output_atoms) {
    return Error(fmt::format("ONS marker output must be exactly {} atom(s)",
                             ons.marker_output_atoms));
  }
  if (index.contains(registration.name)) {
    return Error(fmt::format("ONS name already registered: {}", registration.name));
  }
  // First registration in the block wins; the index itself is not extended mid-block.
  if (!block_names.insert(registration.name).second) {
    return Error(fmt::format("duplicate ONS name in block: {}", registration.name));
  }
  // The name is already in `block_names` even if a check below fails. The block loop stops at its
  // first error, so the set is not used after that.
  ORV_ASSIGN_OR_RETURN(const uint64_t price, ons_registration_price(config, registration.name));
  const uint64_t share = ons_protocol_share(config, price, height);
  ORV_ASSIGN_OR_RETURN(const chain::Address protocol, parse_address_remembered(ons.protocol_address));
  if (protocol.hrp != config.network.address_prefix) return Error("address prefix mismatch");
  // The sum is 128 bits wide so that adding 64-bit output values cannot wrap. Payments may be
  // split: a share of 50 is met by outputs of 20 and 30, and paying more also passes.
  unsigned __int128 paid = 0;
  for (const chain::TxOut& output : tx.outputs) {
    const std::optional<chain::Hash20> key_hash = chain::p2pkh_key_hash(output.script_pubkey);
    if (key_hash && *key_hash == protocol.payload) paid += output.value;
  }
  if (paid < share) {
    if (share > chain::kMaxMoney) return Error("amount exceeds MAX_MONEY");
    // The cast loses nothing, since `paid` is below the 64-bit `share` on this path.
    return Error(fmt::format("ONS underpayment for {}: need {} ORV to protocol, paid {} ORV",
                             registration.name, chain::format_orv_amount(share),
                             chain::format_orv_amount(static_cast<uint64_t>(paid))));
  }
  // The owner signs nothing: whoever pays may register a name for any address.
  return {};
}

}  // namespace

Status validate_ons_registration(const chain::Transaction& tx, uint32_t height,
                                 const OnsIndex& index,
                                 std::unordered_set<std::string>& block_names,
                                 const config::Config& config) {
  return validate_registrations(tx, decode_ons_markers(tx.outputs, config), height, index,
                                block_names, config);
}

// The name set starts empty on each call, so two waiting transactions that claim the same free
// name both pass here; the clash shows only when they meet in a block.
Status check_ons_transaction_against(const chain::Transaction& tx, const OnsIndex& index,
                                     uint32_t height, const config::Config& config) {
  std::unordered_set<std::string> names;
  return validate_ons_registration(tx, height, index, names, config);
}

Status check_ons_transaction(const chain::Transaction& tx, std::span<const chain::Block> chain,
                             uint32_t height, const config::Config& config) {
  // Decoding first spares transactions without a registration the replay of the whole chain.
  if (decode_ons_markers(tx.outputs, config).empty()) return {};
  ORV_ASSIGN_OR_RETURN(const OnsIndex index, build_ons_index(config, chain));
  return check_ons_transaction_against(tx, index, height, config);
}

namespace {

bool block_registers_names(std::span<const chain::Transaction> transactions,
                           const config::Config& config) {
  for (size_t t = 1; t < transactions.size(); ++t) {
    if (!decode_ons_markers(transactions[t].outputs, config).empty()) return true;
  }
  return false;
}

}  // namespace

Status validate_block_ons_rules_against(std::span<const chain::Transaction> transactions,
                                        const OnsIndex& index, uint32_t height,
                                        const config::Config& config,
                                        const BlockMarkers* markers) {
  if (markers != nullptr ? !markers->any_names() : !block_registers_names(transactions, config)) {
    return {};
  }
  // One set serves the whole block: if transactions 1 and 2 both claim "a.orv", the second fails
  // although the index has neither.
  std::unordered_set<std::string> names;
  for (size_t t = 1; t < transactions.size(); ++t) {
    // A transaction without a registration passes and names nothing.
    if (markers != nullptr) {
      if (!markers->registers_names(t)) continue;
      ORV_TRY(validate_registrations(transactions[t], markers->names(t), height, index, names,
                                     config));
      continue;
    }
    ORV_TRY(validate_ons_registration(transactions[t], height, index, names, config));
  }
  return {};
}

Status validate_block_ons_rules(std::span<const chain::Transaction> transactions,
                                std::span<const chain::Block> prefix, uint32_t height,
                                const config::Config& config) {
  // `prefix` is replayed only when some transaction registers a name, since the replay costs far
  // more than this scan.
  if (!block_registers_names(transactions, config)) return {};
  ORV_ASSIGN_OR_RETURN(const OnsIndex index, build_ons_index(config, prefix));
  return validate_block_ons_rules_against(transactions, index, height, config);
}

}  // namespace orv::protocols
