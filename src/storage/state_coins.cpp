#include "storage/state_coins.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "util/json_writer.h"
#include "util/text.h"

namespace orv::storage {
namespace {

// Chunks are filled to kChunkFill coins and split past kChunkMax coins or kChunkMaxBytes, so
// that a change moves a few kilobytes and writing copies long runs.
constexpr size_t kChunkFill = 256;
constexpr size_t kChunkMax = 1024;
constexpr size_t kChunkMaxBytes = 1 << 20;

// A vout's place among the decimal texts of vouts, byte by byte with the shorter first on a
// common prefix: its digits from the left, each one more than its value, an absent digit 0,
// read as a number of ten places in base 11 (which a u64 holds).
uint64_t decimal_text_order(uint32_t vout) {
  char digits[10];
  const auto count =
      static_cast<size_t>(std::to_chars(digits, digits + sizeof digits, vout).ptr - digits);
  uint64_t order = 0;
  for (size_t i = 0; i < sizeof digits; ++i)
    order = order * 11 + (i < count ? static_cast<uint64_t>(digits[i] - '0') + 1 : 0);
  return order;
}

template <size_t N>
char* put(char* out, const char (&literal)[N]) {
  std::memcpy(out, literal, N - 1);
  return out + N - 1;
}

template <typename Unsigned>
char* put_decimal(char* out, Unsigned value) {
  return std::to_chars(out, out + 20, value).ptr;
}

}  // namespace

bool StateCoinOrder::operator()(const chain::OutPoint& a, const chain::OutPoint& b) const {
  if (a.txid != b.txid) return a.txid < b.txid;
  return decimal_text_order(a.vout) < decimal_text_order(b.vout);
}

namespace {

// Room for one coin's text: the literals, the txid's digits, three numbers of at most 20
// digits each, the script.
size_t state_coin_room(const chain::CoinRecord& coin) {
  return 128 + 2 * sizeof(chain::Hash32) + 3 * 20 + 2 + 4 * coin.tx_out.script_pubkey.size();
}

char* write_state_coin(char* p, const chain::OutPoint& outpoint, const chain::CoinRecord& coin) {
  const chain::Bytes& script = coin.tx_out.script_pubkey;
  p = put(p, "{\"outpoint\":{\"txid\":\"");
  p = hex_encode_to(outpoint.txid.data(), outpoint.txid.size(), p);
  p = put(p, "\",\"vout\":");
  p = put_decimal(p, outpoint.vout);
  p = put(p, "},\"coin\":{\"tx_out\":{\"value\":");
  p = put_decimal(p, coin.tx_out.value);
  p = put(p, ",\"script_pubkey\":");
  p = write_compact_byte_array(script.data(), script.size(), p);
  p = put(p, "},\"height\":");
  p = put_decimal(p, coin.height);
  return coin.is_coinbase ? put(p, ",\"is_coinbase\":true}}") : put(p, ",\"is_coinbase\":false}}");
}

}  // namespace

// The record writer's compact form of a PersistedUtxo, written in one pass: a state file
// holds one per coin, and the first commit of a process writes them all. A coin of the usual
// size is written on the stack and copied once, so that `out` grows only by what it keeps.
void append_state_coin_json(std::string& out, const chain::OutPoint& outpoint,
                            const chain::CoinRecord& coin) {
  const size_t room = state_coin_room(coin);
  char local[1024];
  if (room <= sizeof local) {
    out.append(local, static_cast<size_t>(write_state_coin(local, outpoint, coin) - local));
    return;
  }
  const size_t start = out.size();
  out.resize(start + room);
  char* end = write_state_coin(out.data() + start, outpoint, coin);
  out.resize(static_cast<size_t>(end - out.data()));
}

std::vector<const chain::UtxoSet::value_type*> state_coin_order(const chain::UtxoSet& utxos) {
  // Each coin's sort key is taken once, beside it, so that the sort compares flat values.
  struct Keyed {
    chain::Hash32 txid;
    uint64_t vout_order;
    const chain::UtxoSet::value_type* entry;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(utxos.size());
  for (const auto& entry : utxos)
    keyed.push_back({entry.first.txid, decimal_text_order(entry.first.vout), &entry});
  std::sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    if (a.txid != b.txid) return a.txid < b.txid;
    return a.vout_order < b.vout_order;
  });
  std::vector<const chain::UtxoSet::value_type*> order;
  order.reserve(keyed.size());
  for (const Keyed& k : keyed) order.push_back(k.entry);
  return order;
}

void StateCoins::assign(const chain::UtxoSet& utxos) {
  const std::vector<const chain::UtxoSet::value_type*> order = state_coin_order(utxos);
  chunks_.clear();
  size_ = order.size();
  // Each chunk's text is written in one scratch buffer and then copied at its exact size.
  std::string text;
  for (size_t at = 0; at < order.size(); at += kChunkFill) {
    const size_t end = std::min(order.size(), at + kChunkFill);
    Chunk chunk;
    chunk.keys.reserve(kChunkFill);
    chunk.ends.reserve(kChunkFill);
    text.clear();
    for (size_t i = at; i < end; ++i) {
      text.push_back(',');
      append_state_coin_json(text, order[i]->first, order[i]->second);
      chunk.keys.push_back(order[i]->first);
      chunk.ends.push_back(static_cast<uint32_t>(text.size()));
    }
    chunk.text = text;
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
