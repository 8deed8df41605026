#include <algorithm>
#include <limits>
#include <string>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "chain/script.h"
#include "explorer/explorer_names.h"
#include "explorer/explorer_tx.h"
#include "explorer/explorer_views.h"
#include "records/address.h"
#include "records/hashing.h"

namespace orv::explorer {

using nlohmann::json;

namespace {

constexpr size_t kUtxoRows = 100;

struct Row {
  std::optional<uint32_t> height;  // none sorts above every height
  json value;
};

void sort_highest_first(std::vector<Row>& rows) {
  auto rank = [](const Row& r) -> uint64_t {
    return r.height ? *r.height : std::numeric_limits<uint64_t>::max();
  };
  std::stable_sort(rows.begin(), rows.end(),
                   [&](const Row& a, const Row& b) { return rank(a) > rank(b); });
}

struct Gathered {
  uint64_t received = 0, spent = 0, balance = 0, immature = 0;
  std::vector<Row> history, utxos;
};

// The outputs the index holds for the address, each once, in outpoint text order: any fixed
// order serves rows of equal height, and this one needs nothing but the rows themselves.
std::vector<std::pair<std::string, const IndexedOutput*>> address_outputs(
    const ExplorerIndex& index, const chain::Hash20& key_hash) {
  std::vector<std::pair<std::string, const IndexedOutput*>> found;
  std::unordered_set<std::string> seen;
  for (const OutKey& key : index.outputs_paid_to(key_hash)) {
    const IndexedOutput* record = index.output(key);
    if (!record || record->key_hash != key_hash) continue;
    std::string text = outpoint_text(key.txid, key.vout);
    if (seen.insert(text).second) found.emplace_back(std::move(text), record);
  }
  std::sort(found.begin(), found.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  return found;
}

Gathered gather_confirmed(const config::Config& config, const ExplorerIndex& index,
                          const chain::Hash20& key_hash, size_t block_count) {
  const uint32_t tip = block_count == 0 ? 0 : static_cast<uint32_t>(block_count - 1);
  Gathered g;
  for (const auto& [outpoint, record] : address_outputs(index, key_hash)) {
    const std::string txid = chain::hash32_to_hex(record->txid);
    g.received = saturating_add(g.received, record->value);
    if (const OutputSpend* spend = index.spend(OutKey{record->txid, record->vout})) {
      g.spent = saturating_add(g.spent, record->value);
      g.history.push_back({spend->height,
                           json{{"block_hash", chain::hash32_to_hex(spend->block_hash)},
                                {"height", spend->height},
                                {"kind", "spent"},
                                {"spent_outpoint", outpoint},
                                {"txid", chain::hash32_to_hex(spend->txid)},
                                {"value_atoms", record->value},
                                {"value_orv", orv_amount_text(record->value)}}});
    } else {
      const uint32_t age = tip >= record->height ? tip - record->height : 0;
      const bool mature = !record->coinbase || age >= config.consensus.coinbase_maturity;
      g.balance = saturating_add(g.balance, record->value);
      if (!mature) g.immature = saturating_add(g.immature, record->value);
      g.utxos.push_back({record->height, json{{"coinbase", record->coinbase},
                                              {"height", record->height},
                                              {"mature", mature},
                                              {"outpoint", outpoint},
                                              {"txid", txid},
                                              {"value_atoms", record->value},
                                              {"value_orv", orv_amount_text(record->value)},
                                              {"vout", record->vout}}});
    }
    g.history.push_back({record->height, json{{"block_hash", chain::hash32_to_hex(record->block_hash)},
                                              {"coinbase", record->coinbase},
                                              {"height", record->height},
                                              {"kind", "received"},
                                              {"txid", txid},
                                              {"value_atoms", record->value},
                                              {"value_orv", orv_amount_text(record->value)},
                                              {"vout", record->vout}}});
  }
  return g;
}

}  // namespace

Result<json> explorer_address(const config::Config& config, const ExplorerChainView& view,
                              const std::string& address, const ExplorerPage& page) {
  ORV_ASSIGN_OR_RETURN(const chain::Address parsed, chain::parse_address(address));
  if (parsed.hrp != config.network.address_prefix) return Error("address prefix mismatch");
  const chain::Bytes script = chain::p2pkh_script(parsed.payload);
  const std::string canonical = address_text(config, parsed.payload);
  const std::vector<chain::Block>& blocks = *view.chain->blocks;

  Gathered g = gather_confirmed(config, *view.index, parsed.payload, blocks.size());
  for (const chain::Transaction& tx : *view.chain->mempool) {
    std::optional<std::string> txid;
    for (size_t j = 0; j < tx.outputs.size(); ++j) {
      if (tx.outputs[j].script_pubkey != script) continue;
      if (!txid) txid = chain::hash32_to_hex(chain::compute_txid(tx));
      g.history.push_back({std::nullopt, json{{"height", nullptr},
                                              {"kind", "mempool_received"},
                                              {"txid", *txid},
                                              {"value_atoms", tx.outputs[j].value},
                                              {"value_orv", orv_amount_text(tx.outputs[j].value)},
                                              {"vout", j}}});
    }
  }
  sort_highest_first(g.history);
  sort_highest_first(g.utxos);

  json history = json::array();
  for (uint64_t i = page.offset; i < g.history.size() && history.size() < page.limit; ++i)
    history.push_back(std::move(g.history[i].value));
  json utxos = json::array();
  for (size_t i = 0; i < g.utxos.size() && i < kUtxoRows; ++i) utxos.push_back(std::move(g.utxos[i].value));

  json names = json::array();
  if (auto owned = ons_names_owned_by(*view.index, canonical); owned.ok()) {
    for (const protocols::OnsRecord& record : *owned) names.push_back(record.name);
  }
  const uint64_t spendable = g.balance > g.immature ? g.balance - g.immature : 0;
  const uint32_t tip = blocks.empty() ? 0 : static_cast<uint32_t>(blocks.size() - 1);
  return json{{"address", address},
              {"balance_atoms", g.balance},
              {"balance_orv", orv_amount_text(g.balance)},
              {"height", tip},
              {"history", std::move(history)},
              {"history_total", g.history.size()},
              {"immature_atoms", g.immature},
              {"immature_orv", orv_amount_text(g.immature)},
              {"limit", page.limit},
              {"network", config.network.name},
              {"offset", page.offset},
              {"ons_names", std::move(names)},
              {"received_atoms", g.received},
              {"received_orv", orv_amount_text(g.received)},
              {"spendable_atoms", spendable},
              {"spendable_orv", orv_amount_text(spendable)},
              {"spent_atoms", g.spent},
              {"spent_orv", orv_amount_text(g.spent)},
              {"utxo_count", g.utxos.size()},
              {"utxos", std::move(utxos)}};
}

}  // namespace orv::explorer
