#pragma once
// The chain records: plain values that own their lists and byte strings (a block's copies share
// its transactions until one of them changes them). Their JSON form is in
// chain/records_json.h, their canonical bytes and hashes in chain/hashing.h.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "records/shared_list.h"
#include "util/result.h"

namespace orv::chain {

// A 32-byte hash in digest order (never reversed, except by the proof-of-work comparison).
using Hash32 = std::array<uint8_t, 32>;
using Bytes = std::vector<uint8_t>;

// Version of a pool share transaction (0x4F525653).
inline constexpr uint32_t kPoolShareTxVersion = 1330796115;
// `vout` of the null outpoint.
inline constexpr uint32_t kNullOutPointVout = 0xFFFFFFFF;

struct BlockHeader {
  uint32_t version = 0;
  Hash32 prev_block_hash{};
  Hash32 merkle_root{};
  uint32_t time = 0;
  uint32_t bits = 0;
  uint32_t nonce = 0;
  friend bool operator==(const BlockHeader&, const BlockHeader&) = default;
};

struct OutPoint {
  Hash32 txid{};
  uint32_t vout = 0;
  // Word by word rather than through the library's byte compare: coin set lookups compare
  // outpoints all the time, and the call cost more than the compare.
  friend bool operator==(const OutPoint& a, const OutPoint& b) {
    uint64_t x[4];
    uint64_t y[4];
    std::memcpy(x, a.txid.data(), sizeof x);
    std::memcpy(y, b.txid.data(), sizeof y);
    return a.vout == b.vout &&
           ((x[0] ^ y[0]) | (x[1] ^ y[1]) | (x[2] ^ y[2]) | (x[3] ^ y[3])) == 0;
  }

  // 32 zero bytes and vout 0xFFFFFFFF: the input of a coinbase or pool share transaction.
  static OutPoint null() { return OutPoint{Hash32{}, kNullOutPointVout}; }
  bool is_null() const { return vout == kNullOutPointVout && txid == Hash32{}; }
};

struct TxIn {
  OutPoint previous_output;
  Bytes signature_script;
  uint32_t sequence = 0;
  friend bool operator==(const TxIn&, const TxIn&) = default;
};

struct TxOut {
  uint64_t value = 0;
  Bytes script_pubkey;
  friend bool operator==(const TxOut&, const TxOut&) = default;
};

struct Transaction {
  uint32_t version = 0;
  std::vector<TxIn> inputs;
  std::vector<TxOut> outputs;
  uint32_t locktime = 0;
  friend bool operator==(const Transaction&, const Transaction&) = default;
};

struct Block {
  BlockHeader header;
  // The first is the block's coinbase. Shared between copies of the block until one of them
  // changes it.
  SharedList<Transaction> transactions;
  friend bool operator==(const Block&, const Block&) = default;
};

struct CoinRecord {
  TxOut tx_out;
  uint32_t height = 0;
  bool is_coinbase = false;
  friend bool operator==(const CoinRecord&, const CoinRecord&) = default;
};

struct PersistedUtxo {
  OutPoint outpoint;
  CoinRecord coin;
  friend bool operator==(const PersistedUtxo&, const PersistedUtxo&) = default;
};

struct IndexedHeader {
  uint32_t height = 0;
  // As the sender formatted it; never checked against `header`.
  std::string hash;
  BlockHeader header;
  friend bool operator==(const IndexedHeader&, const IndexedHeader&) = default;
};

// Hash functors for unordered containers. Hashes are uniformly distributed, so a slice of
// the bytes is as good as any mix.
struct Hash32Hasher {
  size_t operator()(const Hash32& h) const noexcept {
    uint64_t v;
    std::memcpy(&v, h.data(), sizeof v);
    return static_cast<size_t>(v);
  }
};
struct OutPointHasher {
  size_t operator()(const OutPoint& o) const noexcept {
    return Hash32Hasher{}(o.txid) ^ (static_cast<size_t>(o.vout) * 0x9E3779B97F4A7C15ull);
  }
};

// Reads a 32-byte hash from hexadecimal text (either case, white space trimmed), in the order
// written. Fails with "Odd number of digits", "Invalid character 'c' at position N" or
// "expected 32-byte hash", checked in that order.
Result<Hash32> parse_hash32_hex(std::string_view text);
// 64 lowercase hexadecimal digits, byte 0 first.
std::string hash32_to_hex(const Hash32& hash);

}  // namespace orv::chain

template <>
struct std::hash<orv::chain::OutPoint> : orv::chain::OutPointHasher {};
