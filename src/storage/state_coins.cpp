#include "storage/state_coins.h"

#include <algorithm>
#include <charconv>

#include "chain/records_json.h"
#include "util/json_writer.h"

namespace orv::storage {
namespace {

// Chunks are filled to kChunkFill coins and split past kChunkMax coins or kChunkMaxBytes, so
// that a change moves a few kilobytes and writing copies long runs.
constexpr size_t kChunkFill = 256;
constexpr size_t kChunkMax = 1024;
constexpr size_t kChunkMaxBytes = 1 << 20;

}  // namespace

bool StateCoinOrder::operator()(const chain::OutPoint& a, const chain::OutPoint& b) const {
  if (a.txid != b.txid) return a.txid < b.txid;
  char da[10], db[10];
  const auto ea = std::to_chars(da, da + sizeof da, a.vout).ptr;
  const auto eb = std::to_chars(db, db + sizeof db, b.vout).ptr;
  return std::string_view(da, static_cast<size_t>(ea - da)) <
         std::string_view(db, static_cast<size_t>(eb - db));
}

void append_state_coin_json(std::string& out, const chain::OutPoint& outpoint,
                            const chain::CoinRecord& coin) {
  JsonWriter w(out);
  w.begin_object();
  w.key("outpoint");
  chain::write_json(w, outpoint);
  w.key("coin");
  chain::write_json(w, coin);
  w.end_object();
}

void StateCoins::assign(const chain::UtxoSet& utxos) {
  std::vector<const chain::UtxoSet::value_type*> order;
  order.reserve(utxos.size());
  for (const auto& entry : utxos) order.push_back(&entry);
  std::sort(order.begin(), order.end(),
            [](const auto* a, const auto* b) { return StateCoinOrder{}(a->first, b->first); });
  chunks_.clear();
  size_ = order.size();
  for (size_t at = 0; at < order.size(); at += kChunkFill) {
    const size_t end = std::min(order.size(), at + kChunkFill);
    Chunk chunk;
    chunk.keys.reserve(kChunkFill);
    chunk.ends.reserve(kChunkFill);
    for (size_t i = at; i < end; ++i) {
      chunk.text.push_back(',');
      append_state_coin_json(chunk.text, order[i]->first, order[i]->second);
      chunk.keys.push_back(order[i]->first);
      chunk.ends.push_back(static_cast<uint32_t>(chunk.text.size()));
    }
    chunks_.emplace_hint(chunks_.end(), order[at]->first, std::move(chunk));
  }
}

StateCoins::Chunks::iterator StateCoins::chunk_for(const chain::OutPoint& outpoint) {
  auto it = chunks_.upper_bound(outpoint);
  if (it != chunks_.begin()) return std::prev(it);
  if (it == chunks_.end()) return chunks_.emplace(outpoint, Chunk{}).first;
  // Below the first fence: that chunk's range grows down to the new coin.
  auto node = chunks_.extract(it);
  node.key() = outpoint;
  return chunks_.insert(std::move(node)).position;
}

void StateCoins::put(const chain::OutPoint& outpoint, const chain::CoinRecord& coin) {
  std::string entry(1, ',');
  append_state_coin_json(entry, outpoint, coin);
  auto it = chunk_for(outpoint);
  Chunk& chunk = it->second;
  const auto pos = std::lower_bound(chunk.keys.begin(), chunk.keys.end(), outpoint, StateCoinOrder{});
  const size_t i = static_cast<size_t>(pos - chunk.keys.begin());
  const size_t start = i == 0 ? 0 : chunk.ends[i - 1];
  int64_t growth = static_cast<int64_t>(entry.size());
  if (pos != chunk.keys.end() && *pos == outpoint) {
    const size_t old_size = chunk.ends[i] - start;
    chunk.text.replace(start, old_size, entry);
    growth -= static_cast<int64_t>(old_size);
  } else {
    chunk.text.insert(start, entry);
    chunk.keys.insert(pos, outpoint);
    chunk.ends.insert(chunk.ends.begin() + static_cast<std::ptrdiff_t>(i), static_cast<uint32_t>(start));
    ++size_;
  }
  for (size_t j = i; j < chunk.ends.size(); ++j)
    chunk.ends[j] = static_cast<uint32_t>(static_cast<int64_t>(chunk.ends[j]) + growth);
  if (chunk.keys.size() > kChunkMax || (chunk.text.size() > kChunkMaxBytes && chunk.keys.size() > 1))
    split(it);
}

bool StateCoins::erase(const chain::OutPoint& outpoint) {
  if (chunks_.empty()) return false;
  auto it = chunk_for(outpoint);
  Chunk& chunk = it->second;
  const auto pos = std::lower_bound(chunk.keys.begin(), chunk.keys.end(), outpoint, StateCoinOrder{});
  if (pos == chunk.keys.end() || !(*pos == outpoint)) return false;
  const size_t i = static_cast<size_t>(pos - chunk.keys.begin());
  const size_t start = i == 0 ? 0 : chunk.ends[i - 1];
  const uint32_t removed = chunk.ends[i] - static_cast<uint32_t>(start);
  chunk.text.erase(start, removed);
  chunk.keys.erase(pos);
  chunk.ends.erase(chunk.ends.begin() + static_cast<std::ptrdiff_t>(i));
  for (size_t j = i; j < chunk.ends.size(); ++j) chunk.ends[j] -= removed;
  --size_;
  if (chunk.keys.empty()) chunks_.erase(it);
  return true;
}

bool StateCoins::contains(const chain::OutPoint& outpoint) const {
  auto it = chunks_.upper_bound(outpoint);
  if (it == chunks_.begin()) return false;
  const Chunk& chunk = std::prev(it)->second;
  return std::binary_search(chunk.keys.begin(), chunk.keys.end(), outpoint, StateCoinOrder{});
}

void StateCoins::split(Chunks::iterator it) {
  Chunk& low = it->second;
  const size_t half = low.keys.size() / 2;
  const uint32_t cut = low.ends[half - 1];
  Chunk high;
  high.keys.assign(low.keys.begin() + static_cast<std::ptrdiff_t>(half), low.keys.end());
  high.text = low.text.substr(cut);
  for (size_t j = half; j < low.ends.size(); ++j) high.ends.push_back(low.ends[j] - cut);
  low.keys.resize(half);
  low.ends.resize(half);
  low.text.resize(cut);
  chunks_.emplace_hint(std::next(it), high.keys.front(), std::move(high));
}

}  // namespace orv::storage
