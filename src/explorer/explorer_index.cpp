#include "explorer/explorer_index.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>
#include <utility>

#include <nlohmann/json.hpp>

#include "chain/kept_protocol_states.h"
#include "chain/script.h"
#include "protocols/ons/ons.h"
#include "protocols/protocol_rules_provider.h"
#include "protocols/protocol_state.h"
#include "util/text.h"

namespace orv::explorer {

std::string outpoint_text(const chain::Hash32& txid, uint64_t vout) {
  std::string out = chain::hash32_to_hex(txid);
  out += ':';
  out += std::to_string(vout);
  return out;
}

// Key hashes are digests, so a slice of their bytes spreads as well as any mix.
size_t Hash20Hasher::operator()(const chain::Hash20& hash) const noexcept {
  uint64_t v;
  std::memcpy(&v, hash.data(), sizeof v);
  return static_cast<size_t>(v);
}

std::shared_ptr<const AddressRows> IndexMemo::address_rows(const chain::Hash20& key_hash) const {
  std::lock_guard lock(mutex_);
  auto it = addresses_.find(key_hash);
  return it == addresses_.end() ? nullptr : it->second;
}

std::shared_ptr<const AddressRows> IndexMemo::keep_address_rows(
    const chain::Hash20& key_hash, std::shared_ptr<const AddressRows> rows) {
  std::lock_guard lock(mutex_);
  return addresses_.try_emplace(key_hash, std::move(rows)).first->second;
}

// An answer's JSON tree takes several times its text; this bounds both for one tip, so that
// a client walking every block cannot grow the process without limit.
constexpr size_t kKeptAnswerTextBudget = 4u << 20;

std::shared_ptr<const ExplorerAnswer> IndexMemo::answer(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto it = answers_.find(key);
  return it == answers_.end() ? nullptr : it->second;
}

std::shared_ptr<const ExplorerAnswer> IndexMemo::keep_answer(
    const std::string& key, std::shared_ptr<const ExplorerAnswer> answer, size_t text_bytes) {
  std::lock_guard lock(mutex_);
  if (auto it = answers_.find(key); it != answers_.end()) return it->second;
  if (answer_bytes_ + text_bytes > kKeptAnswerTextBudget) return nullptr;
  answer_bytes_ += text_bytes;
  return answers_.emplace(key, std::move(answer)).first->second;
}

std::shared_ptr<const nlohmann::json> IndexMemo::summary(
    const std::function<nlohmann::json()>& make) {
  std::lock_guard lock(summary_mutex_);
  if (!summary_) summary_ = std::make_shared<const nlohmann::json>(make());
  return summary_;
}

namespace {

// Txids are digests, so a slice of their bytes spreads as well as any mix.
struct OutKeyHasher {
  size_t operator()(const OutKey& key) const noexcept {
    return chain::Hash32Hasher{}(key.txid) ^ static_cast<size_t>(key.vout * 0x9E3779B97F4A7C15ull);
  }
};

// One run of consecutive blocks, indexed alone. Runs are stacked oldest first; a lookup asks
// the newest run first where a later entry wins, the oldest first where the first one does.
struct Segment {
  uint32_t first_height = 0;
  std::vector<chain::Hash32> hashes;  // header hash per block of the run
  std::unordered_map<OutKey, IndexedOutput, OutKeyHasher> outputs;
  std::unordered_map<OutKey, OutputSpend, OutKeyHasher> spends;
  std::unordered_map<chain::Hash20, std::vector<OutKey>, Hash20Hasher> paid_to;
  std::unordered_map<chain::Hash32, TxPlace, chain::Hash32Hasher> transactions;  // first wins
  std::unordered_map<chain::Hash32, uint32_t, chain::Hash32Hasher> blocks;       // first wins

  uint32_t end_height() const { return first_height + static_cast<uint32_t>(hashes.size()); }
  size_t entries() const { return outputs.size() + spends.size(); }

  void add_block(const chain::Block& block, uint32_t height) {
    const chain::Hash32 block_hash = chain::block_header_hash(block.header);
    hashes.push_back(block_hash);
    blocks.emplace(block_hash, height);
    for (size_t k = 0; k < block.transactions.size(); ++k) {
      const chain::Transaction& tx = block.transactions[k];
      const chain::Hash32 txid = chain::compute_txid(tx);
      transactions.emplace(txid, TxPlace{height, static_cast<uint32_t>(k)});
      for (size_t j = 0; j < tx.outputs.size(); ++j) {
        IndexedOutput record{txid, block_hash, chain::p2pkh_key_hash(tx.outputs[j].script_pubkey),
                             j, tx.outputs[j].value, height, k == 0};
        const OutKey key{txid, j};
        if (record.key_hash) paid_to[*record.key_hash].push_back(key);
        outputs.insert_or_assign(key, std::move(record));
      }
      for (const chain::TxIn& input : tx.inputs) {
        if (input.previous_output.is_null()) continue;
        spends.insert_or_assign(OutKey{input.previous_output.txid, input.previous_output.vout},
                                OutputSpend{txid, block_hash, height});
      }
    }
  }

  // `newer` is the run right above this one.
  void absorb(const Segment& newer) {
    hashes.insert(hashes.end(), newer.hashes.begin(), newer.hashes.end());
    for (const auto& [key, record] : newer.outputs) outputs.insert_or_assign(key, record);
    for (const auto& [key, record] : newer.spends) spends.insert_or_assign(key, record);
    for (const auto& [hash, keys] : newer.paid_to) {
      std::vector<OutKey>& into = paid_to[hash];
      into.insert(into.end(), keys.begin(), keys.end());
    }
    transactions.insert(newer.transactions.begin(), newer.transactions.end());
    blocks.insert(newer.blocks.begin(), newer.blocks.end());
  }
};

// A run stops growing at this many entries, so that one new block never copies more than
// this much of the index, while a lookup asks at most a few runs per 32,768 entries.
constexpr size_t kSegmentEntryCap = 32'768;

template <typename Map>
auto find_in(const Map& map, const typename Map::key_type& key)
    -> const typename Map::mapped_type* {
  auto it = map.find(key);
  return it == map.end() ? nullptr : &it->second;
}

struct IncrementalIndex final : ExplorerIndex {
  std::vector<std::shared_ptr<const Segment>> segments;

  uint32_t block_count() const { return segments.empty() ? 0 : segments.back()->end_height(); }

  const chain::Hash32& hash_at(uint32_t height) const {
    auto it = std::upper_bound(segments.begin(), segments.end(), height,
                               [](uint32_t h, const auto& s) { return h < s->end_height(); });
    return (*it)->hashes[height - (*it)->first_height];
  }

  const IndexedOutput* output(const OutKey& key) const override {
    for (auto it = segments.rbegin(); it != segments.rend(); ++it)
      if (const auto* found = find_in((*it)->outputs, key)) return found;
    return nullptr;
  }
  const OutputSpend* spend(const OutKey& key) const override {
    for (auto it = segments.rbegin(); it != segments.rend(); ++it)
      if (const auto* found = find_in((*it)->spends, key)) return found;
    return nullptr;
  }
  std::vector<OutKey> outputs_paid_to(const chain::Hash20& key_hash) const override {
    std::vector<OutKey> keys;
    for (const auto& segment : segments)
      if (const auto* found = find_in(segment->paid_to, key_hash))
        keys.insert(keys.end(), found->begin(), found->end());
    return keys;
  }
  std::optional<TxPlace> find_transaction(const chain::Hash32& txid) const override {
    for (const auto& segment : segments)
      if (const auto* found = find_in(segment->transactions, txid)) return *found;
    return std::nullopt;
  }
  std::optional<uint32_t> find_block(const chain::Hash32& hash) const override {
    for (const auto& segment : segments)
      if (const auto* found = find_in(segment->blocks, hash)) return *found;
    return std::nullopt;
  }
};

// Blocks the index and the chain share from genesis. A header names its parent's hash, so
// equal hashes at one height mean equal blocks below it: the shared part is a prefix.
uint32_t shared_prefix(const IncrementalIndex& index, const std::vector<chain::Block>& blocks) {
  uint32_t low = 0;  // known shared
  uint32_t high = static_cast<uint32_t>(std::min<size_t>(index.block_count(), blocks.size()));
  while (low < high) {
    const uint32_t mid = low + (high - low + 1) / 2;
    if (index.hash_at(mid - 1) == chain::block_header_hash(blocks[mid - 1].header)) {
      low = mid;
    } else {
      high = mid - 1;
    }
  }
  return low;
}

// Stacks runs for blocks[from..], each up to the cap, then folds the newest runs together
// while the one below is no larger: a run of single blocks costs each entry a logarithmic
// number of copies, never a rebuild.
void index_blocks_from(IncrementalIndex& index, const std::vector<chain::Block>& blocks,
                       uint32_t from, size_t cap) {
  auto current = std::make_shared<Segment>();
  current->first_height = from;
  for (size_t h = from; h < blocks.size(); ++h) {
    current->add_block(blocks[h], static_cast<uint32_t>(h));
    if (current->entries() >= cap && h + 1 < blocks.size()) {
      index.segments.push_back(std::move(current));
      current = std::make_shared<Segment>();
      current->first_height = static_cast<uint32_t>(h + 1);
    }
  }
  if (!current->hashes.empty()) index.segments.push_back(std::move(current));
  while (index.segments.size() >= 2) {
    const Segment& below = *index.segments[index.segments.size() - 2];
    const Segment& top = *index.segments.back();
    if (below.entries() > top.entries() || below.entries() + top.entries() > cap)
      break;
    auto merged = std::make_shared<Segment>(below);
    merged->absorb(top);
    index.segments.pop_back();
    index.segments.back() = std::move(merged);
  }
}

void take_protocol_state(ExplorerIndex& index, const chain::ChainState& chain,
                         const config::Config& config) {
  auto state = protocols::tip_protocol_state(chain, config);
  if (state.ok()) {
    index.protocol_state = std::move(*state);
  } else {
    index.protocol_error = state.error();
  }
}

// A chain that keeps no protocol state of its own (one read from storage without it) would
// replay every block for its tip's state; the state of the index it continues is on the same
// chain, so the tip's state is derived from there, a block's cost per block.
void take_protocol_state_continuing(ExplorerIndex& index, const chain::ChainState& chain,
                                    const config::Config& config, const IncrementalIndex& earlier) {
  const bool keeps_own = chain.protocol_states && !chain.protocol_states->states.empty();
  if (keeps_own || !earlier.protocol_state || earlier.block_count() == 0) {
    take_protocol_state(index, chain, config);
    return;
  }
  chain::ChainState seeded = chain;  // shares the lists
  auto kept = std::make_shared<chain::KeptProtocolStates>();
  kept->rules = protocols::protocol_rules_provider();
  const uint32_t height = earlier.block_count() - 1;
  kept->states.push_back(chain::KeptProtocolState{height, earlier.hash_at(height), earlier.protocol_state});
  seeded.protocol_states = std::move(kept);
  take_protocol_state(index, seeded, config);
}

// The per-request form: one pass over the blocks into two maps, every other lookup a scan.
struct ScanIndex final : ExplorerIndex {
  std::shared_ptr<const std::vector<chain::Block>> blocks;
  Segment all;

  const IndexedOutput* output(const OutKey& key) const override { return find_in(all.outputs, key); }
  const OutputSpend* spend(const OutKey& key) const override { return find_in(all.spends, key); }
  std::vector<OutKey> outputs_paid_to(const chain::Hash20& key_hash) const override {
    std::vector<OutKey> keys;
    for (const auto& [key, record] : all.outputs)
      if (record.key_hash == key_hash) keys.push_back(key);
    return keys;
  }
  std::optional<TxPlace> find_transaction(const chain::Hash32& txid) const override {
    for (size_t h = 0; h < blocks->size(); ++h) {
      const auto& txs = (*blocks)[h].transactions;
      for (size_t k = 0; k < txs.size(); ++k)
        if (chain::compute_txid(txs[k]) == txid)
          return TxPlace{static_cast<uint32_t>(h), static_cast<uint32_t>(k)};
    }
    return std::nullopt;
  }
  std::optional<uint32_t> find_block(const chain::Hash32& hash) const override {
    for (size_t h = 0; h < blocks->size(); ++h)
      if (chain::block_header_hash((*blocks)[h].header) == hash) return static_cast<uint32_t>(h);
    return std::nullopt;
  }
};

}  // namespace

Result<std::shared_ptr<const ExplorerIndex>> build_explorer_index(
    const chain::ChainState& chain, const config::Config& config,
    std::shared_ptr<const ExplorerIndex> previous) {
  return build_explorer_index_capped(chain, config, std::move(previous), kSegmentEntryCap);
}

Result<std::shared_ptr<const ExplorerIndex>> build_explorer_index_capped(
    const chain::ChainState& chain, const config::Config& config,
    std::shared_ptr<const ExplorerIndex> previous, size_t segment_entry_cap) {
  const std::vector<chain::Block>& blocks = *chain.blocks;
  auto index = std::make_shared<IncrementalIndex>();
  uint32_t from = 0;
  const IncrementalIndex* continued = nullptr;
  if (auto earlier = std::dynamic_pointer_cast<const IncrementalIndex>(previous)) {
    const uint32_t shared = shared_prefix(*earlier, blocks);
    // Same tip: only the mempool can differ, and the index holds nothing of it.
    if (shared == earlier->block_count() && shared == blocks.size()) return previous;
    if (shared == earlier->block_count()) continued = earlier.get();
    for (const auto& segment : earlier->segments) {
      if (segment->end_height() > shared) break;
      index->segments.push_back(segment);
      from = segment->end_height();
    }
  }
  index_blocks_from(*index, blocks, from, segment_entry_cap);
  if (continued) {
    take_protocol_state_continuing(*index, chain, config, *continued);
  } else {
    take_protocol_state(*index, chain, config);
  }
  return std::shared_ptr<const ExplorerIndex>(std::move(index));
}

std::shared_ptr<const ExplorerIndex> scan_explorer_index(const chain::ChainState& chain,
                                                         const config::Config& config) {
  auto index = std::make_shared<ScanIndex>();
  index->blocks = chain.blocks;
  for (size_t h = 0; h < chain.blocks->size(); ++h)
    index->all.add_block((*chain.blocks)[h], static_cast<uint32_t>(h));
  take_protocol_state(*index, chain, config);
  // Names as a replay of the blocks finds them, whatever state the chain carries.
  if (index->protocol_state) {
    auto replayed = protocols::build_ons_index(config, *chain.blocks);
    if (replayed.ok()) {
      auto state = std::make_shared<protocols::ProtocolState>(*index->protocol_state);
      state->ons = std::move(*replayed);
      index->protocol_state = std::move(state);
    } else {
      index->protocol_state.reset();
      index->protocol_error = replayed.error();
    }
  }
  return index;
}

}  // namespace orv::explorer
