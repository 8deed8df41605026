/*
 * Answers the explorer's questions about names and pools as JSON. Name answers read the ONS map
 * held in the index's protocol state, while pool answers ask the installed transaction protocol
 * rules for a registry at the chain's tip, so a missing protocol state in the index fails the name
 * answers alone. Listings collect pointers into those containers, sort them into a fixed order and
 * cut out one page. An error from a lookup is passed up before any row is built.
 */
#include "explorer/explorer_names.h"

#include <algorithm>
#include <map>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "explorer/explorer_tx.h"
#include "explorer/explorer_views.h"
#include "protocols/pools/pool_report.h"
#include "protocols/pools/pool_share.h"
#include "protocols/pools/pplns.h"
#include "protocols/protocol_state.h"
#include "protocols/protocol_tx_rules.h"
#include "records/ons_name.h"

namespace orv::explorer {

using nlohmann::json;

// The pointer borrows from index.protocol_state, so the caller must keep the index alive while
// using it. Without a state the stored error is returned, or a generic one when none was stored.
Result<const protocols::OnsIndex*> tip_ons_index(const ExplorerIndex& index) {
  if (!index.protocol_state) return index.protocol_error.value_or(Error("protocol state missing"));
  return &index.protocol_state->ons;
}

Result<std::vector<protocols::OnsRecord>> ons_names_owned_by(const ExplorerIndex& index,
                                                             std::string_view address) {
  ORV_ASSIGN_OR_RETURN(const protocols::OnsIndex* ons, tip_ons_index(index));
  // Every record is visited because the map is keyed by name, not by owner. Matches are copied, so
  // the result does not depend on the index staying alive.
  std::vector<protocols::OnsRecord> owned;
  for (const auto& [name, record] : *ons)
    if (record.owner == address) owned.push_back(record);
  std::sort(owned.begin(), owned.end(),
            [](const auto& a, const auto& b) { return a.name < b.name; });
  return owned;
}

namespace {

// Heights count from 0, so three blocks give 2. An empty chain also gives 0, since n - 1 would
// wrap on the unsigned size.
uint32_t tip_height(const ExplorerChainView& view) {
  const size_t n = view.chain->blocks->size();
  return n == 0 ? 0 : static_cast<uint32_t>(n - 1);
}

json name_row(const protocols::OnsRecord& record) {
  return json{{"address", record.owner},
              {"height", record.height},
              {"name", record.name},
              {"price_atoms", record.price_atoms},
              {"price_orv", orv_amount_text(record.price_atoms)},
              {"txid", chain::hash32_to_hex(record.txid)}};
}

// The registry comes with shared ownership; callers hold it in a local for as long as they use
// pointers or iterators into it.
Result<std::shared_ptr<const protocols::PoolRegistry>> pool_registry(
    const config::Config& config, const ExplorerChainView& view) {
  return protocols::installed_transaction_protocol_rules()->pool_registry_at_tip(config,
                                                                                 *view.chain);
}

}  // namespace

Result<json> explorer_ons_list(const config::Config& config, const ExplorerChainView& view,
                               const ExplorerPage& page) {
  ORV_ASSIGN_OR_RETURN(const protocols::OnsIndex* ons, tip_ons_index(*view.index));
  std::vector<const protocols::OnsRecord*> records;
  records.reserve(ons->size());
  for (const auto& [name, record] : *ons) records.push_back(&record);
  std::sort(records.begin(), records.end(),
            [](const auto* a, const auto* b) { return a->name < b->name; });
  json names = json::array();
  // With offset 2 and limit 3 over ten names this takes places 2, 3 and 4. An offset at or past
  // the end gives an empty list, while the total still reports all ten.
  for (uint64_t i = page.offset; i < records.size() && names.size() < page.limit; ++i)
    names.push_back(name_row(*records[i]));
  return json{{"activation_height", config.ons.activation_height},
              {"height", tip_height(view)},
              {"limit", page.limit},
              {"names", std::move(names)},
              {"network", config.network.name},
              {"offset", page.offset},
              {"total", records.size()}};
}

Result<json> explorer_ons_name(const config::Config& config, const ExplorerChainView& view,
                               const std::string& name) {
  // Normalizing and pricing come before the lookup, so a name that fails either one is an error
  // whether or not it is registered.
  ORV_ASSIGN_OR_RETURN(const std::string normalized,
                       protocols::normalize_ons_name(name, config.ons.max_label_chars));
  ORV_ASSIGN_OR_RETURN(const uint64_t price, protocols::ons_registration_price(config, normalized));
  ORV_ASSIGN_OR_RETURN(const protocols::OnsIndex* ons, tip_ons_index(*view.index));
  if (auto it = ons->find(normalized); it != ons->end()) {
    // A registered name shows the price stored in its record, not the one just computed.
    json row = name_row(it->second);
    row["found"] = true;
    return row;
  }
  // The answer concerns the next block: with activation at 100, a tip at 99 gives true and one at
  // 98 gives false. Widening first keeps the addition from wrapping at the largest 32-bit height.
  const uint64_t next_height = static_cast<uint64_t>(tip_height(view)) + 1;
  return json{{"activation_height", config.ons.activation_height},
              {"available_after_activation", next_height >= config.ons.activation_height},
              {"found", false},
              {"name", normalized},
              {"price_atoms", price},
              {"price_orv", orv_amount_text(price)}};
}

Result<json> explorer_pools(const config::Config& config, const ExplorerChainView& view,
                            const ExplorerPage& page) {
  ORV_ASSIGN_OR_RETURN(const auto registry, pool_registry(config, view));
  std::vector<std::pair<const chain::Hash32*, const protocols::PoolEntry*>> pools;
  for (const auto& [id, entry] : registry->pools) pools.emplace_back(&id, &entry);
  // The registry is ordered by id bytes, whose order is that of their hexadecimal text.
  std::stable_sort(pools.begin(), pools.end(), [](const auto& a, const auto& b) {
    // Oldest pools come first; those created at the same height keep the id order in which they
    // were collected.
    return a.second->created_height < b.second->created_height;
  });
  json rows = json::array();
  for (uint64_t i = page.offset; i < pools.size() && rows.size() < page.limit; ++i)
    rows.push_back(protocols::pool_info_json(config.pools.share_window_blocks, *view.chain->blocks,
                                             *pools[i].second));
  return json{{"activation_height", config.pools.activation_height},
              {"height", tip_height(view)},
              {"limit", page.limit},
              {"network", config.network.name},
              {"offset", page.offset},
              {"pools", std::move(rows)},
              {"protocol_address", config.pools.protocol_address},
              {"protocol_name", config.pools.protocol_name},
              {"total", pools.size()}};
}

Result<json> explorer_pool(const config::Config& config, const ExplorerChainView& view,
                           const std::string& pool_id) {
  ORV_ASSIGN_OR_RETURN(const chain::Hash32 id, chain::parse_hash32_hex(pool_id));
  ORV_ASSIGN_OR_RETURN(const auto registry, pool_registry(config, view));
  auto it = registry->pools.find(id);
  // A well-formed id that no pool has is an error here, unlike an unregistered name, which gets an
  // answer with found set to false.
  if (it == registry->pools.end()) return Error("pool not found");
  const std::vector<chain::Block>& blocks = *view.chain->blocks;
  // Shares are counted for a payout at the height after the tip: ten blocks, heights 0 to 9, give
  // 10. The floor of 1 takes effect only on an empty chain.
  const uint32_t payout = std::max<uint32_t>(static_cast<uint32_t>(blocks.size()), 1);
  std::vector<std::pair<std::string, u128>> counts;
  for (auto& entry :
       protocols::count_pplns_window_shares(config.pools.share_window_blocks, blocks, payout, id))
    counts.emplace_back(entry.first, entry.second);
  // Address order first (the map's), so that the stable sort leaves equal counts in it.
  std::stable_sort(counts.begin(), counts.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  json scores = json::array();
  for (const auto& [address, shares] : counts)
    scores.push_back(json{{"address", address}, {"shares", static_cast<uint64_t>(shares)}});
  return json{{"height", tip_height(view)},
              {"network", config.network.name},
              {"pool", protocols::pool_info_json(config.pools.share_window_blocks, blocks, it->second)},
              {"pplns_window_blocks", config.pools.share_window_blocks},
              {"scores", std::move(scores)}};
}

}  // namespace orv::explorer
