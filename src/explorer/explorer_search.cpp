/*
 * Answers a free-text search by trying to read the query as an ONS name, an address, a block
 * height and then a hash, and returning the first kind that fits. Each hit is a small JSON object
 * whose "type" tells the client what was found. A query that matches nothing is still a successful
 * result, of type "not_found". Errors are left for an empty query, a name that cannot be
 * normalised and a names index that cannot be had.
 */
#include <string>

#include <nlohmann/json.hpp>

#include "explorer/explorer_names.h"
#include "explorer/explorer_tx.h"
#include "explorer/explorer_views.h"
#include "records/address.h"
#include "records/hashing.h"
#include "records/markers.h"
#include "records/ons_name.h"

namespace orv::explorer {

using nlohmann::json;

namespace {

// Looks only at the last four characters, ignoring ASCII case, so ".orv" alone passes as well.
// Judging the rest of the name is left to normalize_ons_name.
bool names_an_ons_name(std::string_view q) {
  if (q.size() < 4) return false;
  const std::string lower = protocols::ascii_lower(q.substr(q.size() - 4));
  return lower == ".orv";
}

// True for an empty text; the caller checks for 64 characters first.
bool is_hex_digits(std::string_view q) {
  for (char c : q)
    if (hex_digit_value(static_cast<unsigned char>(c)) < 0) return false;
  return true;
}

// `height` must be below blocks.size(), which each caller has checked. The hash is computed from
// the header on each call.
json block_hit(const std::vector<chain::Block>& blocks, uint32_t height) {
  return json{{"hash", chain::hash32_to_hex(chain::block_header_hash(blocks[height].header))},
              {"height", height},
              {"type", "block"}};
}

}  // namespace

// view.chain must be set for every query; view.index is also needed for names and hashes.
Result<json> explorer_search(const config::Config& config, const ExplorerChainView& view,
                             const std::string& q) {
  const std::vector<chain::Block>& blocks = *view.chain->blocks;
  if (q.empty()) return Error("empty search query");

  // This branch is final: a query ending in ".orv" ends in a hit, "not_found" or an error and is
  // not tried as anything else.
  if (names_an_ons_name(q)) {
    ORV_ASSIGN_OR_RETURN(const std::string normalized,
                         protocols::normalize_ons_name(q, config.ons.max_label_chars));
    ORV_ASSIGN_OR_RETURN(const protocols::OnsIndex* ons, tip_ons_index(*view.index));
    auto it = ons->find(normalized);
    if (it == ons->end()) return json{{"query", q}, {"type", "not_found"}};
    const protocols::OnsRecord& record = it->second;
    return json{{"address", record.owner},
                {"height", record.height},
                {"name", record.name},
                {"txid", chain::hash32_to_hex(record.txid)},
                {"type", "ons"}};
  }

  // An address with another network's prefix falls through to the later checks. A hit says only
  // that the text parses for this network, since no balance or history is looked up.
  if (auto address = chain::parse_address(q);
      address.ok() && address->hrp == config.network.address_prefix) {
    return json{{"address", q}, {"type", "address"}};
  }

  // With 100 blocks, "99" is a hit, while "100" is no error and goes on to the hash check.
  if (auto number = parse_decimal_u64(q); number && *number < blocks.size())
    return block_hit(blocks, static_cast<uint32_t>(*number));

  if (q.size() == 64 && is_hex_digits(q)) {
    // Hashes are shown in lowercase only, so a query with capitals matches nothing.
    if (is_hash_text(q)) {
      const chain::Hash32 wanted = *chain::parse_hash32_hex(q);
      std::optional<uint32_t> block = view.index->find_block(wanted);
      std::optional<TxPlace> tx = view.index->find_transaction(wanted);
      // The places come from the index, but the blocks are read from this view, so a height past
      // its end is dropped before it is used as a subscript.
      if (block && *block >= blocks.size()) block.reset();
      if (tx && tx->height >= blocks.size()) tx.reset();
      // The scan meets a block's own hash before the txids inside it.
      if (block && (!tx || *block <= tx->height)) return block_hit(blocks, *block);
      if (tx) {
        return json{{"block_hash",
                     chain::hash32_to_hex(chain::block_header_hash(blocks[tx->height].header))},
                    {"height", tx->height},
                    {"txid", q},
                    {"type", "tx"}};
      }
      // Reached only when the index knows no block or transaction by this hash. Each pending
      // transaction's id is computed for the comparison, so the cost grows with the mempool.
      for (const chain::Transaction& pending : *view.chain->mempool) {
        if (chain::compute_txid(pending) == wanted)
          return json{{"status", "mempool"}, {"txid", q}, {"type", "tx"}};
      }
    }
  }
  return json{{"query", q}, {"type", "not_found"}};
}

}  // namespace orv::explorer
