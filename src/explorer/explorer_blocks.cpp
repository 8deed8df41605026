/*
 * Answers the explorer's block list and single block queries as JSON, reading a chain view it
 * never changes. A block's position in the chain's list serves as its height, so a height indexes
 * the list directly and a hash is first turned into a height by the index. The list is made of
 * block_summary_json rows, while a single block has its transactions written out in full.
 */
#include "explorer/explorer_blocks.h"

#include <algorithm>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "chain/script.h"
#include "explorer/explorer_tx.h"
#include "explorer/explorer_views.h"
#include "mining/mining_stats.h"
#include "protocols/pools/pool_block.h"
#include "records/address.h"
#include "records/hashing.h"
#include "records/markers.h"
#include "util/text.h"

namespace orv::explorer {

using nlohmann::json;

namespace {

// Hashes the header on each call; a single block's answer does so up to three times, for itself
// and its two neighbours.
std::string hash_text(const chain::Block& block) {
  return chain::hash32_to_hex(chain::block_header_hash(block.header));
}

// Padded to eight digits: 255 becomes "0x000000ff".
std::string bits_text(uint32_t bits) { return fmt::format("0x{:08x}", bits); }

}  // namespace

// The miner is read from the first output of the first transaction and stays "unknown" if the
// block has no transactions, that output is missing or it is not a key-hash script. The reward
// adds up all outputs of that transaction and stops at the largest value instead of wrapping.
json block_summary_json(std::string_view address_prefix, const chain::Block& block,
                        uint32_t height) {
  const std::span<const chain::Transaction> txs(block.transactions);
  std::string miner = "unknown";
  uint64_t reward = 0;
  if (!txs.empty()) {
    const chain::Transaction& coinbase = txs.front();
    if (!coinbase.outputs.empty()) {
      if (auto key_hash = chain::p2pkh_key_hash(coinbase.outputs.front().script_pubkey))
        miner = chain::address_to_string(chain::Address{std::string(address_prefix), *key_hash});
    }
    for (const chain::TxOut& out : coinbase.outputs) reward = saturating_add(reward, out.value);
  }
  // A pool id in the coinbase tag wins over the one in the compatibility label. With a label
  // alone, pool_block and pool_compatibility are true, pool_consensus_marker is false and pool_id
  // comes from the label.
  const std::optional<chain::Hash32> tagged = protocols::coinbase_pool_block_id(txs);
  const std::optional<mining::PoolCompatLabel> compat = mining::decode_pool_compat_label(txs);
  std::optional<chain::Hash32> pool_id = tagged;
  if (!pool_id && compat) pool_id = compat->pool_id;
  return json{
      {"bits", bits_text(block.header.bits)},
      {"coinbase_only", txs.size() == 1},
      {"hash", hash_text(block)},
      {"height", height},
      {"merkle_root", chain::hash32_to_hex(block.header.merkle_root)},
      {"miner_address", miner},
      {"nonce", block.header.nonce},
      {"pool_block", pool_id.has_value()},
      {"pool_compatibility", compat.has_value()},
      {"pool_compatibility_reason", compat ? json(compat->label) : json(nullptr)},
      {"pool_consensus_marker", tagged.has_value()},
      {"pool_id", pool_id ? json(chain::hash32_to_hex(*pool_id)) : json(nullptr)},
      {"reward_atoms", reward},
      {"reward_orv", orv_amount_text(reward)},
      {"time", block.header.time},
      {"tx_count", txs.size()},
      {"version", block.header.version},
  };
}

// Pages run from the tip downwards. With 10 blocks, offset 3 and limit 4, h starts at 6 and the
// rows are heights 6, 5, 4 and 3. An offset at or past the end gives no rows but still the total;
// that test also keeps n - 1 - offset from wrapping, even on an empty chain.
Result<json> explorer_blocks(const config::Config& config, const ExplorerChainView& view,
                             const ExplorerPage& page) {
  const std::vector<chain::Block>& blocks = *view.chain->blocks;
  const uint64_t n = blocks.size();
  json rows = json::array();
  if (page.offset < n) {
    uint64_t h = n - 1 - page.offset;
    for (uint32_t taken = 0; taken < page.limit; ++taken) {
      rows.push_back(block_summary_json(config.network.address_prefix, blocks[h],
                                        static_cast<uint32_t>(h)));
      // h is unsigned, so the loop must leave after height 0 and before the decrement, which would
      // wrap to a huge index.
      if (h == 0) break;
      --h;
    }
  }
  return json{{"blocks", std::move(rows)},
              {"limit", page.limit},
              {"network", config.network.name},
              {"offset", page.offset},
              {"total", n}};
}

Result<json> explorer_block(const config::Config& config, const ExplorerChainView& view,
                            const std::string& height_or_hash) {
  const std::vector<chain::Block>& blocks = *view.chain->blocks;
  std::optional<uint32_t> chosen;
  // A number is a height and never a hash; only the shown form of a hash can match one.
  if (auto number = parse_decimal_u64(height_or_hash)) {
    // The bound is tested on the 64-bit number before it is narrowed, so 4294967296 is not
    // mistaken for height 0. A height past the tip leaves chosen empty and ends as "block not
    // found".
    if (*number < blocks.size()) chosen = static_cast<uint32_t>(*number);
  } else if (is_hash_text(height_or_hash)) {
    // The parsed hash is dereferenced without a test, so is_hash_text must accept only text that
    // parse_hash32_hex can read.
    chosen = view.index->find_block(*chain::parse_hash32_hex(height_or_hash));
  }
  // An index always comes with its own chain; the bound only keeps a mismatch from reading
  // past the list.
  if (!chosen || *chosen >= blocks.size()) return Error("block not found");
  const uint32_t h = *chosen;
  const chain::Block& block = blocks[h];
  json transactions = json::array();
  for (const chain::Transaction& tx : block.transactions)
    transactions.push_back(transaction_view_json(config, blocks, *view.index, tx, h));
  // next is null at the tip and prev is null at height 0. prev is hashed from the neighbouring
  // block, while prev_block_hash is the header's own field and is present at height 0 too.
  return json{
      {"confirmations", confirmations_at(blocks.size(), h)},
      {"hash", hash_text(block)},
      {"header",
       {{"bits", bits_text(block.header.bits)},
        {"merkle_root", chain::hash32_to_hex(block.header.merkle_root)},
        {"nonce", block.header.nonce},
        {"time", block.header.time},
        {"version", block.header.version}}},
      {"height", h},
      {"network", config.network.name},
      {"next", h + 1 < blocks.size() ? json(hash_text(blocks[h + 1])) : json(nullptr)},
      {"prev", h > 0 ? json(hash_text(blocks[h - 1])) : json(nullptr)},
      {"prev_block_hash", chain::hash32_to_hex(block.header.prev_block_hash)},
      {"transactions", std::move(transactions)},
      {"tx_count", block.transactions.size()},
  };
}

}  // namespace orv::explorer
