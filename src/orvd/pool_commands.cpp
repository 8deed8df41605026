/*
 * Reads mining pools from the chain and sends the transactions that create or change them. The two
 * reading commands load the chain, derive the pool registry at its tip and print what they find.
 * The four sending commands share one pattern: a callback parses the arguments and builds the
 * transaction inside the transaction frame, and a second callback names the pool. Parsed values
 * land in variables outside the callback, and the report uses them only after the frame has
 * succeeded. An error on the way returns before the report is printed.
 */
#include "orvd/pool_commands.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <utility>
#include <vector>

#include "builders/pool_builders.h"
#include "chain/chain_state.h"
#include "config/config.h"
#include "orvd/json_output.h"
#include "orvd/tx_commands.h"
#include "protocols/pools/pool_markers.h"
#include "protocols/pools/pool_registry.h"
#include "protocols/pools/pool_report.h"
#include "records/address.h"
#include "records/amount.h"
#include "records/hashing.h"
#include "storage/load_chain.h"
#include "util/text.h"
#include "wallet/wallet_file.h"

namespace orv::orvd {
namespace {

using nlohmann::json;

// The configured share target in its canonical form, or as configured when it does not
// parse: a listing never fails on it.
std::string share_target_text(const config::Config& config) {
  Result<std::string> text = protocols::format_share_target_bits(config.pools.share_target_bits);
  return text.ok() ? std::move(text).value() : config.pools.share_target_bits;
}

// A price beyond the money supply cannot be a coin amount; it is shown in atoms instead.
std::string price_text(uint64_t atoms) {
  // The limit itself still counts as a coin amount; only from kMaxMoney + 1 upwards is the plain
  // number of atoms shown.
  return atoms > chain::kMaxMoney ? std::to_string(atoms) : chain::format_orv_amount(atoms);
}

// The manager: the given address, or the wallet's default key.
Result<chain::Address> manager_address(const config::Config& config,
                                       const wallet::WalletFile& wallet,
                                       const std::optional<std::string>& given) {
  // A given address wins over the wallet, so the wallet may then be empty. Otherwise the default
  // index must exist and lie inside the key list: with one key, only index 0 passes.
  std::string text;
  if (given) {
    text = *given;
  } else if (wallet.default_index && *wallet.default_index < wallet.keys.size()) {
    text = wallet.keys[*wallet.default_index].address;
  } else {
    return Error("wallet empty; pass manager-address or create a wallet key");
  }
  // Both sources meet here, so a wallet key is held to the same prefix rule as a typed address,
  // and a wrong network gets its own error text.
  ORV_ASSIGN_OR_RETURN(chain::Address address, chain::parse_address(text));
  if (address.hrp != config.network.address_prefix) return Error("address prefix mismatch");
  return address;
}

// The members every transaction report has.
json sent_members(const SentTransaction& sent) {
  // The callers add their own members to this object. Both peer members carry the same
  // acknowledgement count.
  return {{"acknowledged_by_peers", sent.acknowledged},
          {"local_mempooltx", sent.chain.mempool->size()},
          {"relayed_to_peers", sent.acknowledged},
          {"txid", chain::hash32_to_hex(sent.txid)}};
}

// A pool is known by the txid that created it.
std::vector<std::string> pool_id_line(const chain::Hash32& pool_id) {
  // Creation passes the new transaction's txid; the other commands pass the id of the pool they
  // change, not their own txid.
  return {"pool_id: " + chain::hash32_to_hex(pool_id)};
}

// Integer division rounds the protocol's half down and the miner gets the rest, so the parts
// always add up to the price. A price of 101 atoms gives 50 to the protocol and 51 to the miner; a
// price of 1 gives 0 and 1. The split is computed for the report, not read back from the
// transaction.
void add_price_split(json& doc, uint64_t price) {
  const uint64_t protocol = price / 2;
  doc["miner_split_atoms"] = price - protocol;
  doc["price_atoms"] = price;
  doc["price_orv"] = price_text(price);
  doc["protocol_atoms"] = protocol;
}

// Returns pointers into the registry, so the caller must keep it alive while using them. The
// stable sort leaves pools of equal height in id order: ids 0a, 0b and 0c created at heights 7, 5
// and 7 come out as 0b, 0a, 0c.
std::vector<const protocols::PoolEntry*> pools_in_creation_order(
    const protocols::PoolRegistry& registry) {
  std::vector<const protocols::PoolEntry*> pools;
  for (const auto& [id, entry] : registry.pools) pools.push_back(&entry);
  // The registry orders ids by their bytes, which is their hexadecimal text's order too.
  std::stable_sort(pools.begin(), pools.end(), [](const auto* a, const auto* b) {
    return a->created_height < b->created_height;
  });
  return pools;
}

}  // namespace

Status run_pool_list(const config::Config& config) {
  ORV_ASSIGN_OR_RETURN(const chain::ChainState chain, storage::load_chain(config));
  // This shared pointer must be held until the loop ends, because the listed pools point into the
  // registry.
  ORV_ASSIGN_OR_RETURN(const std::shared_ptr<const protocols::PoolRegistry> registry,
                       builders::tip_pool_registry(config, chain));
  json pools = json::array();
  for (const protocols::PoolEntry* pool : pools_in_creation_order(*registry)) {
    pools.push_back(protocols::pool_info_json(config.pools.share_window_blocks, *chain.blocks, *pool));
  }
  // The count is the registry's size and matches the array, since no pool is filtered out.
  print_json_document({{"activation_height", config.pools.activation_height},
                       {"count", registry->size()},
                       {"height", chain::chain_tip_height(chain)},
                       {"network", config.network.name},
                       {"pooled_mining_enabled", protocols::pooled_mining_enabled(config)},
                       {"pools", std::move(pools)},
                       {"protocol_address", config.pools.protocol_address},
                       {"protocol_name", config.pools.protocol_name},
                       {"share_target_bits", share_target_text(config)},
                       {"share_window_blocks", config.pools.share_window_blocks}});
  return {};
}

Status run_pool_info(const config::Config& config, std::string_view pool_id_text) {
  ORV_ASSIGN_OR_RETURN(const chain::ChainState chain, storage::load_chain(config));
  // The id is parsed after the chain has loaded, so a storage error is reported ahead of a
  // malformed id.
  ORV_ASSIGN_OR_RETURN(const chain::Hash32 pool_id, chain::parse_hash32_hex(pool_id_text));
  ORV_ASSIGN_OR_RETURN(const std::shared_ptr<const protocols::PoolRegistry> registry,
                       builders::tip_pool_registry(config, chain));
  const protocols::PoolEntry* pool = registry->find(pool_id);
  if (pool == nullptr) return Error("pool not found");
  const uint32_t window = config.pools.share_window_blocks;
  // Shares are counted as for a payout in the next block. The lower bound of 1 matters only if the
  // next height would be 0.
  const uint32_t payout_height = std::max<uint32_t>(chain::chain_next_height(chain), 1);
  const std::map<std::string, uint64_t> counts =
      protocols::pool_window_share_counts(window, *chain.blocks, payout_height, pool_id);
  // The map is ordered by address and cannot be reordered by value, so its rows are copied. Counts
  // of a: 2, b: 5 and c: 2 become b, a, c.
  std::vector<std::pair<std::string, uint64_t>> rows(counts.begin(), counts.end());
  // Most shares first; the map already orders equal counts by address.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  json scores = json::array();
  for (const auto& [address, shares] : rows) {
    // Naming the object settles how the braces are read: a list of two items is also the shape
    // push_back accepts as a key and its value.
    scores.push_back(json::object({{"address", address}, {"shares", shares}}));
  }
  // The height shown is the tip's, while the scores were counted for the payout height above. The
  // pool's own entry uses the same window as the scores.
  print_json_document({{"height", chain::chain_tip_height(chain)},
                       {"network", config.network.name},
                       {"pool", protocols::pool_info_json(window, *chain.blocks, *pool)},
                       {"pplns_window_blocks", window},
                       {"scores", std::move(scores)},
                       {"share_target_bits", share_target_text(config)}});
  return {};
}

Status run_pool_create(const config::Config& config, std::string_view name,
                       std::string_view commission_text, std::string_view capacity_text,
                       const std::optional<std::string>& manager_text, std::string_view fee_text) {
  // Filled by the builder callback and read by the report. The starting values are never reported,
  // because a failed frame returns first.
  uint16_t commission = 0;
  uint32_t capacity = 0;
  chain::Address manager;
  std::string valid_name;
  uint64_t price = 0;
  ORV_ASSIGN_OR_RETURN(
      const SentTransaction sent,
      run_transaction_frame(
          config, kPoolCreateOriginTag,
          [&](const chain::ChainState& chain,
              const wallet::WalletFile& wallet) -> Result<chain::Transaction> {
            // The types cap the commission at 65535 and the capacity at 4294967295; a text that
            // does not parse stops the command before anything is built.
            ORV_ASSIGN_OR_RETURN(commission, parse_u16(commission_text));
            ORV_ASSIGN_OR_RETURN(capacity, parse_u32(capacity_text));
            ORV_ASSIGN_OR_RETURN(manager, manager_address(config, wallet, manager_text));
            // The name is limited in characters and in bytes, since one character can take several
            // bytes: ten characters of three bytes each count as 10 against one limit and 30
            // against the other. The returned text is what gets built and reported.
            ORV_ASSIGN_OR_RETURN(valid_name,
                                 protocols::validate_pool_name(name, config.pools.max_name_chars,
                                                               config.pools.max_name_bytes));
            // The price is kept for the report only. The builder is not handed it, so both must
            // rest on the same configuration and capacity.
            ORV_ASSIGN_OR_RETURN(price, protocols::pool_create_price(config, capacity));
            ORV_ASSIGN_OR_RETURN(const uint64_t fee, chain::parse_amount(fee_text));
            return builders::build_pool_create_transaction(wallet, chain, config, valid_name,
                                                           manager, commission, capacity, fee);
          },
          [](const chain::Hash32& txid) { return pool_id_line(txid); }));
  json doc = sent_members(sent);
  doc["capacity_slots"] = capacity;
  doc["commission_bps"] = commission;
  doc["manager_address"] = chain::address_to_string(manager);
  doc["name"] = valid_name;
  // For a new pool this equals the "txid" member, because the creating transaction gives the pool
  // its id.
  doc["pool_id"] = chain::hash32_to_hex(sent.txid);
  add_price_split(doc, price);
  print_json_document(doc);
  warn_about_delivery(sent, false);
  return {};
}

Status run_pool_rename(const config::Config& config, std::string_view pool_id_text,
                       std::string_view name, std::string_view fee_text) {
  chain::Hash32 pool_id{};
  std::string valid_name;
  ORV_ASSIGN_OR_RETURN(
      const SentTransaction sent,
      run_transaction_frame(
          config, kPoolRenameOriginTag,
          [&](const chain::ChainState& chain,
              const wallet::WalletFile& wallet) -> Result<chain::Transaction> {
            // The callback checks only the form of the id; whether such a pool exists is not asked
            // here. Unlike creation, the builder below gets just the wallet's keys, not the whole
            // wallet.
            ORV_ASSIGN_OR_RETURN(pool_id, chain::parse_hash32_hex(pool_id_text));
            ORV_ASSIGN_OR_RETURN(valid_name,
                                 protocols::validate_pool_name(name, config.pools.max_name_chars,
                                                               config.pools.max_name_bytes));
            ORV_ASSIGN_OR_RETURN(const uint64_t fee, chain::parse_amount(fee_text));
            return builders::build_pool_rename_transaction(wallet.keys, chain, config, pool_id,
                                                           valid_name, fee);
          },
          [&](const chain::Hash32&) { return pool_id_line(pool_id); }));
  json doc = sent_members(sent);
  doc["new_name"] = valid_name;
  // Here "txid" and "pool_id" differ: the first names the renaming transaction, the second the
  // pool it applies to.
  doc["pool_id"] = chain::hash32_to_hex(pool_id);
  print_json_document(doc);
  warn_about_delivery(sent, false);
  return {};
}

Status run_pool_top_up(const config::Config& config, std::string_view pool_id_text,
                       std::string_view extra_text, std::string_view fee_text) {
  // The id starts as zeros and is set by the builder, which must have run before the second
  // callback prints it.
  chain::Hash32 pool_id{};
  uint32_t extra = 0;
  uint64_t price = 0;
  ORV_ASSIGN_OR_RETURN(
      const SentTransaction sent,
      run_transaction_frame(
          config, kPoolTopUpOriginTag,
          [&](const chain::ChainState& chain,
              const wallet::WalletFile& wallet) -> Result<chain::Transaction> {
            ORV_ASSIGN_OR_RETURN(pool_id, chain::parse_hash32_hex(pool_id_text));
            ORV_ASSIGN_OR_RETURN(extra, parse_u32(extra_text));
            // The price follows from the added slots and the configured step, without regard to
            // the pool's present capacity.
            ORV_ASSIGN_OR_RETURN(price, protocols::pool_top_up_price(config.pools.capacity_step_atoms,
                                                                     config.pools.capacity_step_slots,
                                                                     extra));
            ORV_ASSIGN_OR_RETURN(const uint64_t fee, chain::parse_amount(fee_text));
            return builders::build_pool_top_up_transaction(wallet.keys, chain, config, pool_id,
                                                           extra, fee);
          },
          [&](const chain::Hash32&) { return pool_id_line(pool_id); }));
  json doc = sent_members(sent);
  // This is the number of slots added, not the pool's new total.
  doc["extra_capacity_slots"] = extra;
  doc["pool_id"] = chain::hash32_to_hex(pool_id);
  // The split covers the top-up price alone; the fee is not included.
  add_price_split(doc, price);
  print_json_document(doc);
  warn_about_delivery(sent, false);
  return {};
}

Status run_pool_set_commission(const config::Config& config, std::string_view pool_id_text,
                               std::string_view commission_text, std::string_view fee_text) {
  chain::Hash32 pool_id{};
  uint16_t commission = 0;
  ORV_ASSIGN_OR_RETURN(
      const SentTransaction sent,
      run_transaction_frame(
          config, kPoolSetCommissionOriginTag,
          [&](const chain::ChainState& chain,
              const wallet::WalletFile& wallet) -> Result<chain::Transaction> {
            ORV_ASSIGN_OR_RETURN(pool_id, chain::parse_hash32_hex(pool_id_text));
            // Parsed as a 16-bit number like the commission at creation, so 65536 does not fit.
            ORV_ASSIGN_OR_RETURN(commission, parse_u16(commission_text));
            ORV_ASSIGN_OR_RETURN(const uint64_t fee, chain::parse_amount(fee_text));
            return builders::build_pool_commission_transaction(wallet.keys, chain, config,
                                                               pool_id, commission, fee);
          },
          [&](const chain::Hash32&) { return pool_id_line(pool_id); }));
  // A commission change has no price of its own, so this report carries no split, as with a
  // rename.
  json doc = sent_members(sent);
  doc["new_commission_bps"] = commission;
  doc["pool_id"] = chain::hash32_to_hex(pool_id);
  print_json_document(doc);
  // Poor delivery is reported after the document and leaves the command's result a success.
  warn_about_delivery(sent, false);
  return {};
}

}  // namespace orv::orvd
