/*
 * Attributes the blocks of a window ending at the tip to payout labels and turns the tallies into
 * one JSON object. Blocks are indexed by height, so the span must start at height 0. One pass over
 * the window collects label counts, versions and time gaps; the labels are then sorted and reduced
 * to shares and concentration figures. Nothing is kept between calls.
 */
#include "mining/mining_stats.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>
#include <map>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "records/address.h"
#include "records/hashing.h"
#include "chain/script.h"
#include "protocols/pools/pool_block.h"
#include "records/markers.h"
#include "util/text.h"

namespace orv::mining {
namespace {

constexpr std::string_view kInterpretationNote =
    "A payout address or pool label is an observable on-chain label, not proof of a unique "
    "human, machine, cluster, or operator.";
constexpr std::string_view kPoolCompatMarker = "POOLCOMPAT1|";

// Null when there is no transaction or the first one has no input; otherwise the pointer refers
// into the caller's transactions and lives only as long as they do.
const chain::Bytes* first_input_script(std::span<const chain::Transaction> txs) {
  if (txs.empty() || txs.front().inputs.empty()) return nullptr;
  return &txs.front().inputs.front().signature_script;
}

size_t find_bytes(const chain::Bytes& haystack, std::string_view needle) {
  auto it = std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end());
  return it == haystack.end() ? std::string::npos : static_cast<size_t>(it - haystack.begin());
}

struct Label {
  std::string text;
  std::string type;
};

// Tries the pool block id first, then the compatibility marker, and only then the key hash of the
// coinbase's first output. Both pool forms yield the same "pool:" text, so a pool's ordinary and
// compatibility blocks are counted under one label.
Label block_label(const config::Config& config, const chain::Block& block) {
  const std::span<const chain::Transaction> txs(block.transactions);
  std::optional<chain::Hash32> pool = protocols::coinbase_pool_block_id(txs);
  if (!pool) {
    if (auto compat = decode_pool_compat_label(txs)) pool = compat->pool_id;
  }
  if (pool) return {"pool:" + chain::hash32_to_hex(*pool), "pool"};
  if (!txs.empty() && !txs.front().outputs.empty()) {
    if (auto key_hash = chain::p2pkh_key_hash(txs.front().outputs.front().script_pubkey)) {
      return {chain::address_to_string(chain::Address{config.network.address_prefix, *key_hash}),
              "solo"};
    }
  }
  return {"unknown", "unknown"};
}

struct LabelCount {
  std::string type;
  uint64_t blocks = 0;
  uint64_t coinbase_only = 0;
};

}  // namespace

std::optional<PoolCompatLabel> decode_pool_compat_label(
    std::span<const chain::Transaction> transactions) {
  const chain::Bytes* script = first_input_script(transactions);
  if (!script || script->size() < kPoolCompatMarker.size()) return std::nullopt;
  const size_t at = find_bytes(*script, kPoolCompatMarker);
  if (at == std::string::npos) return std::nullopt;
  // The marker may sit anywhere in the script; everything after it is taken as text.
  const std::span<const uint8_t> rest(script->data() + at + kPoolCompatMarker.size(),
                                      script->size() - at - kPoolCompatMarker.size());
  // The check covers the whole remainder, so bytes that are not UTF-8 reject the marker even when
  // they come after the label.
  if (!protocols::is_valid_utf8(rest)) return std::nullopt;
  const std::string_view text(reinterpret_cast<const char*>(rest.data()), rest.size());
  const size_t bar = text.find('|');
  // Without a bar, find gives npos and substr takes the whole text as the id; the label then stays
  // empty.
  const std::string_view id_text = trim_white_space(text.substr(0, bar));
  if (id_text.size() != 64) return std::nullopt;
  auto id = chain::parse_hash32_hex(id_text);
  if (!id.ok()) return std::nullopt;
  PoolCompatLabel out;
  out.pool_id = *id;
  if (bar != std::string_view::npos) {
    const std::string_view second = text.substr(bar + 1);
    // The label ends at the next bar or at the end of the text: "<id>|melt|7" gives "melt".
    out.label = std::string(trim_white_space(second.substr(0, second.find('|'))));
  }
  return out;
}

nlohmann::json compute_mining_stats(const config::Config& config,
                                    std::span<const chain::Block> blocks, uint64_t window) {
  const uint64_t n = blocks.size();
  const uint64_t tip = n == 0 ? 0 : n - 1;
  // The window is clamped to at least 1 and at most the tip height or kMaxStatsWindow. With 10
  // blocks the tip is 9, so a request for 100 gives length 9 and covers heights 1 to 9; a request
  // for 3 covers 7 to 9. Height 0 is never counted.
  const uint64_t length =
      std::min<uint64_t>({std::max<uint64_t>(window, 1), std::max<uint64_t>(tip, 1), kMaxStatsWindow});
  const uint64_t window_blocks = n < 2 ? 0 : length;
  // With fewer than two blocks the window is empty; the guard also keeps 0 - 1 from wrapping when
  // there are no blocks.
  const uint64_t from = n < 2 ? 0 : n - length;

  std::unordered_map<std::string, LabelCount> labels;
  std::map<uint32_t, uint64_t> versions;
  std::vector<uint32_t> intervals;
  intervals.reserve(window_blocks);
  uint64_t coinbase_only = 0;
  for (uint64_t h = from; h < from + window_blocks; ++h) {
    const chain::Block& block = blocks[h];
    Label label = block_label(config, block);
    LabelCount& count = labels.try_emplace(label.text, LabelCount{label.type}).first->second;
    ++count.blocks;
    if (block.transactions.size() == 1) {
      ++count.coinbase_only;
      ++coinbase_only;
    }
    ++versions[block.header.version];
    // The first block of the window contributes no gap, so nine blocks give eight intervals.
    if (h > from) {
      const uint32_t prev = blocks[h - 1].header.time;
      // Block times may run backwards; the unsigned difference would then wrap to a huge gap, so
      // it counts as 0.
      intervals.push_back(block.header.time > prev ? block.header.time - prev : 0);
    }
  }

  struct Entry {
    std::string label;
    LabelCount count;
  };
  std::vector<Entry> entries;
  entries.reserve(labels.size());
  for (auto& [text, count] : labels) entries.push_back({text, count});
  // Ties are broken by label because the hash map's order is unspecified; without that, equal
  // counts could be listed in varying order. The largest label must come first for
  // top_label_share_percent.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.count.blocks != b.count.blocks) return a.count.blocks > b.count.blocks;
    return a.label < b.label;
  });

  const double total = static_cast<double>(window_blocks);
  double hhi = 0;
  nlohmann::json distribution = nlohmann::json::array();
  for (const Entry& e : entries) {
    // An empty window makes total 0, but then there are no entries and this division is not
    // reached.
    const double share = static_cast<double>(e.count.blocks) / total;
    // The sum of squared shares: labels with 3 and 1 of 4 blocks give 0.5625 + 0.0625 = 0.625, and
    // the effective label count below becomes 1 / 0.625 = 1.6.
    hhi += share * share;
    nlohmann::json entry = nlohmann::json::object();
    entry["blocks"] = e.count.blocks;
    entry["coinbase_only_blocks"] = e.count.coinbase_only;
    entry["label"] = e.label;
    entry["label_type"] = e.count.type;
    entry["share"] = share;
    entry["share_percent"] = share * 100;
    distribution.push_back(std::move(entry));
  }

  std::sort(intervals.begin(), intervals.end());
  const size_t m = intervals.size();
  nlohmann::json interval_seconds = nlohmann::json::object();
  if (m == 0) {
    interval_seconds["average"] = 0.0;
    interval_seconds["median"] = 0;
    interval_seconds["p90"] = 0;
  } else {
    unsigned __int128 sum = 0;
    for (uint32_t v : intervals) sum += v;  // 4096 values of 32 bits cannot overflow
    interval_seconds["average"] = static_cast<double>(sum) / static_cast<double>(m);
    // For an even count this is the upper of the two middle values, not their mean: 10, 20, 30, 40
    // gives 30.
    interval_seconds["median"] = intervals[m / 2];
    // ⌈(m − 1) × 0.9⌉ in integers: (9(m − 1) + 9) / 10.
    const size_t p90 = std::min<size_t>((9 * (m - 1) + 9) / 10, m - 1);
    interval_seconds["p90"] = intervals[p90];
  }

  nlohmann::json block_versions = nlohmann::json::array();
  for (const auto& [version, count] : versions) {
    block_versions.push_back({{"blocks", count}, {"version", version}});
  }

  nlohmann::json out = nlohmann::json::object();
  out["block_versions"] = std::move(block_versions);
  out["coinbase_only_blocks"] = coinbase_only;
  out["coinbase_only_percent"] =
      window_blocks == 0 ? 0.0 : static_cast<double>(coinbase_only) * 100 / total;
  out["distribution"] = std::move(distribution);
  out["effective_label_count"] = hhi > 0 ? 1 / hhi : 0.0;
  out["from_height"] = from;
  out["hhi"] = hhi;
  out["hhi_1000"] = hhi * 10000;
  out["interpretation_note"] = kInterpretationNote;
  out["interval_seconds"] = std::move(interval_seconds);
  out["network"] = config.network.name;
  out["ok"] = true;
  // The caller's value before clamping; window_blocks tells how many blocks were really counted.
  out["requested_window"] = window;
  out["tip_hash"] = n == 0 ? std::string(64, '0')
                           : chain::hash32_to_hex(chain::block_header_hash(blocks.back().header));
  out["to_height"] = tip;
  // Read back from the output object because the local array was moved into it above.
  out["top_label_share_percent"] =
      entries.empty() ? 0.0 : out["distribution"][0]["share_percent"].get<double>();
  out["unique_payout_labels"] = entries.size();
  out["window_blocks"] = window_blocks;
  return out;
}

std::pair<std::string, nlohmann::json> compute_mining_stats_at_tip(
    const config::Config& config, uint64_t window, std::span<const chain::Block> blocks) {
  nlohmann::json stats = compute_mining_stats(config, blocks, window);
  std::string tip = stats["tip_hash"].get<std::string>();
  return {std::move(tip), std::move(stats)};
}

}  // namespace orv::mining
