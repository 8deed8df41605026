#include <algorithm>
#include <charconv>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "chain/script.h"
#include "explorer/explorer_index.h"
#include "explorer/explorer_names.h"
#include "explorer/explorer_tx.h"
#include "explorer/explorer_views.h"
#include "records/address.h"
#include "records/hashing.h"

namespace orv::explorer {

using nlohmann::json;

// The confirmed part of an address's answer, fixed for the index's tip: every output paid to
// the address once, in outpoint text order, and the history and unspent rows sorted highest
// first. Rows point into the index and are turned into JSON only for the page they fall on.
struct AddressRows {
  struct Output {
    const IndexedOutput* record = nullptr;
    const OutputSpend* spend = nullptr;  // null while unspent
  };
  struct HistoryRow {
    uint32_t height = 0;
    uint32_t output = 0;  // into `outputs`
    bool spent = false;   // the spend of the output, else its creation
  };
  std::vector<Output> outputs;
  std::vector<HistoryRow> history;
  std::vector<uint32_t> utxos;  // into `outputs`, the first kUtxoRows only
  size_t utxo_count = 0;
  uint64_t received = 0, spent = 0, balance = 0, immature = 0;
};

namespace {

constexpr size_t kUtxoRows = 100;
// An address with fewer rows than this is gathered per request: keeping it would cost more
// than it saves, and it keeps requests for empty or random addresses from filling the memo.
constexpr size_t kKeptRowsFloor = 64;

// "txid:vout" text order without the text: the hexadecimal of a txid orders as its bytes and
// every txid's text is as long, so only equal txids compare the vout's decimal text.
bool outpoint_text_less(const IndexedOutput& a, const IndexedOutput& b) {
  if (const int c = std::memcmp(a.txid.data(), b.txid.data(), a.txid.size()); c != 0) return c < 0;
  char left[24], right[24];
  const char* left_end = std::to_chars(left, left + sizeof left, a.vout).ptr;
  const char* right_end = std::to_chars(right, right + sizeof right, b.vout).ptr;
  return std::string_view(left, left_end - left) < std::string_view(right, right_end - right);
}

// Rows of equal height keep their order: a spend before the creation of the same output, and
// outputs in outpoint text order, which any fixed order would serve as well.
template <typename Row, typename Height>
void sort_highest_first(std::vector<Row>& rows, Height height) {
  std::stable_sort(rows.begin(), rows.end(),
                   [&](const Row& a, const Row& b) { return height(a) > height(b); });
}

AddressRows gather_confirmed(const config::Config& config, const ExplorerIndex& index,
                             const chain::Hash20& key_hash, size_t block_count) {
  const uint32_t tip = block_count == 0 ? 0 : static_cast<uint32_t>(block_count - 1);
  AddressRows rows;
  for (const OutKey& key : index.outputs_paid_to(key_hash)) {
    const IndexedOutput* record = index.output(key);
    if (!record || record->key_hash != key_hash) continue;
    rows.outputs.push_back({record, nullptr});
  }
  std::sort(rows.outputs.begin(), rows.outputs.end(),
            [](const auto& a, const auto& b) { return outpoint_text_less(*a.record, *b.record); });
  // An outpoint named twice is the one record twice.
  rows.outputs.erase(std::unique(rows.outputs.begin(), rows.outputs.end(),
                                 [](const auto& a, const auto& b) { return a.record == b.record; }),
                     rows.outputs.end());

  std::vector<uint32_t> utxos;
  rows.history.reserve(rows.outputs.size() * 2);
  for (size_t i = 0; i < rows.outputs.size(); ++i) {
    AddressRows::Output& output = rows.outputs[i];
    const IndexedOutput& record = *output.record;
    const auto at = static_cast<uint32_t>(i);
    rows.received = saturating_add(rows.received, record.value);
    output.spend = index.spend(OutKey{record.txid, record.vout});
    if (output.spend) {
      rows.spent = saturating_add(rows.spent, record.value);
      rows.history.push_back({output.spend->height, at, true});
    } else {
      const uint32_t age = tip >= record.height ? tip - record.height : 0;
      const bool mature = !record.coinbase || age >= config.consensus.coinbase_maturity;
      rows.balance = saturating_add(rows.balance, record.value);
      if (!mature) rows.immature = saturating_add(rows.immature, record.value);
      utxos.push_back(at);
    }
    rows.history.push_back({record.height, at, false});
  }
  sort_highest_first(rows.history, [](const AddressRows::HistoryRow& r) { return r.height; });
  sort_highest_first(utxos, [&](uint32_t i) { return rows.outputs[i].record->height; });
  rows.utxo_count = utxos.size();
  if (utxos.size() > kUtxoRows) utxos.resize(kUtxoRows);
  rows.utxos = std::move(utxos);
  return rows;
}

// The rows of a busy address are gathered once per index; the rest per request.
std::shared_ptr<const AddressRows> confirmed_rows(const config::Config& config,
                                                  const ExplorerIndex& index,
                                                  const chain::Hash20& key_hash,
                                                  size_t block_count) {
  if (auto kept = index.memo.address_rows(key_hash)) return kept;
  auto rows = std::make_shared<const AddressRows>(gather_confirmed(config, index, key_hash, block_count));
  if (rows->history.size() < kKeptRowsFloor) return rows;
  return index.memo.keep_address_rows(key_hash, std::move(rows));
}

json history_json(const AddressRows& rows, const AddressRows::HistoryRow& row) {
  const IndexedOutput& record = *rows.outputs[row.output].record;
  if (row.spent) {
    const OutputSpend& spend = *rows.outputs[row.output].spend;
    return json{{"block_hash", chain::hash32_to_hex(spend.block_hash)},
                {"height", spend.height},
                {"kind", "spent"},
                {"spent_outpoint", outpoint_text(record.txid, record.vout)},
                {"txid", chain::hash32_to_hex(spend.txid)},
                {"value_atoms", record.value},
                {"value_orv", orv_amount_text(record.value)}};
  }
  return json{{"block_hash", chain::hash32_to_hex(record.block_hash)},
              {"coinbase", record.coinbase},
              {"height", record.height},
              {"kind", "received"},
              {"txid", chain::hash32_to_hex(record.txid)},
              {"value_atoms", record.value},
              {"value_orv", orv_amount_text(record.value)},
              {"vout", record.vout}};
}

json utxo_json(const config::Config& config, const IndexedOutput& record, uint32_t tip) {
  const uint32_t age = tip >= record.height ? tip - record.height : 0;
  const bool mature = !record.coinbase || age >= config.consensus.coinbase_maturity;
  return json{{"coinbase", record.coinbase},
              {"height", record.height},
              {"mature", mature},
              {"outpoint", outpoint_text(record.txid, record.vout)},
              {"txid", chain::hash32_to_hex(record.txid)},
              {"value_atoms", record.value},
              {"value_orv", orv_amount_text(record.value)},
              {"vout", record.vout}};
}

struct MempoolRow {
  const chain::Transaction* tx = nullptr;
  size_t vout = 0;
};

json mempool_json(const MempoolRow& row, const std::string& txid) {
  const uint64_t value = row.tx->outputs[row.vout].value;
  return json{{"height", nullptr},
              {"kind", "mempool_received"},
              {"txid", txid},
              {"value_atoms", value},
              {"value_orv", orv_amount_text(value)},
              {"vout", row.vout}};
}

}  // namespace

Result<json> explorer_address(const config::Config& config, const ExplorerChainView& view,
                              const std::string& address, const ExplorerPage& page) {
  ORV_ASSIGN_OR_RETURN(const chain::Address parsed, chain::parse_address(address));
  if (parsed.hrp != config.network.address_prefix) return Error("address prefix mismatch");
  const chain::Bytes script = chain::p2pkh_script(parsed.payload);
  const std::string canonical = address_text(config, parsed.payload);
  const std::vector<chain::Block>& blocks = *view.chain->blocks;

  const uint32_t tip = blocks.empty() ? 0 : static_cast<uint32_t>(blocks.size() - 1);
  const std::shared_ptr<const AddressRows> kept =
      confirmed_rows(config, *view.index, parsed.payload, blocks.size());
  const AddressRows& rows = *kept;

  // Unconfirmed outputs stand above every height, in mempool order.
  std::vector<MempoolRow> mempool;
  for (const chain::Transaction& tx : *view.chain->mempool) {
    for (size_t j = 0; j < tx.outputs.size(); ++j)
      if (tx.outputs[j].script_pubkey == script) mempool.push_back({&tx, j});
  }
  const uint64_t history_total = mempool.size() + rows.history.size();

  json history = json::array();
  const chain::Transaction* txid_of = nullptr;
  std::string txid;
  for (uint64_t i = page.offset; i < history_total && history.size() < page.limit; ++i) {
    if (i < mempool.size()) {
      if (mempool[i].tx != txid_of) {
        txid_of = mempool[i].tx;
        txid = chain::hash32_to_hex(chain::compute_txid(*txid_of));
      }
      history.push_back(mempool_json(mempool[i], txid));
    } else {
      history.push_back(history_json(rows, rows.history[i - mempool.size()]));
    }
  }
  json utxos = json::array();
  for (const uint32_t i : rows.utxos) utxos.push_back(utxo_json(config, *rows.outputs[i].record, tip));

  json names = json::array();
  if (auto owned = ons_names_owned_by(*view.index, canonical); owned.ok()) {
    for (const protocols::OnsRecord& record : *owned) names.push_back(record.name);
  }
  const uint64_t spendable = rows.balance > rows.immature ? rows.balance - rows.immature : 0;
  return json{{"address", address},
              {"balance_atoms", rows.balance},
              {"balance_orv", orv_amount_text(rows.balance)},
              {"height", tip},
              {"history", std::move(history)},
              {"history_total", history_total},
              {"immature_atoms", rows.immature},
              {"immature_orv", orv_amount_text(rows.immature)},
              {"limit", page.limit},
              {"network", config.network.name},
              {"offset", page.offset},
              {"ons_names", std::move(names)},
              {"received_atoms", rows.received},
              {"received_orv", orv_amount_text(rows.received)},
              {"spendable_atoms", spendable},
              {"spendable_orv", orv_amount_text(spendable)},
              {"spent_atoms", rows.spent},
              {"spent_orv", orv_amount_text(rows.spent)},
              {"utxo_count", rows.utxo_count},
              {"utxos", std::move(utxos)}};
}

}  // namespace orv::explorer
