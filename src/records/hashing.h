#pragma once
// Canonical bytes and the identifiers computed over them. Every identifier is a double
// SHA-256; nothing here caches a hash.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <unordered_set>
#include <vector>

#include "records/records.h"
#include "records/sha256_lanes.h"
#include "util/result.h"

namespace orv::chain {

using Hash20 = std::array<uint8_t, 20>;
// RIPEMD-160 of the bytes.
Hash20 ripemd160(ByteSpan bytes);
// RIPEMD-160 of the SHA-256 of the bytes: the public-key hash of an address.
Hash20 hash160(ByteSpan bytes);

inline constexpr size_t kBlockHeaderSize = 80;
using BlockHeaderBytes = std::array<uint8_t, kBlockHeaderSize>;

// The 80-byte form: version, prev_block_hash, merkle_root, time, bits, nonce; integers
// little-endian, hashes as stored.
BlockHeaderBytes serialize_block_header(const BlockHeader& header);
// The block's hash: double SHA-256 of the 80-byte form.
Hash32 block_header_hash(const BlockHeader& header);

// Appends the shortest CompactSize encoding of n.
void write_compact_size(std::vector<uint8_t>& out, uint64_t n);

// Signing mode: input `input_index` carries `script`, every other input an empty script.
struct SigningRequest {
  size_t input_index = 0;
  ByteSpan script;
};

// The canonical bytes: identifier mode (each input's own script) without a request, signing
// mode with one. An index at or beyond the input count gives every input an empty script.
std::vector<uint8_t> serialize_transaction_canonical(
    const Transaction& tx, const std::optional<SigningRequest>& signing = std::nullopt);
// Appends the canonical bytes to `out` (same rules as above).
void append_transaction_canonical(std::vector<uint8_t>& out, const Transaction& tx,
                                  const std::optional<SigningRequest>& signing = std::nullopt);

// Double SHA-256 of the identifier-mode bytes.
Hash32 compute_txid(const Transaction& tx);

// The hash input `input_index` signs: the signing-mode bytes with the spent output's whole
// `script_pubkey`, then the hash type 01 00 00 00. Fails with
// "sighash input index out of range" when the index is not below the input count.
Result<Hash32> signature_hash(const Transaction& tx, size_t input_index,
                              ByteSpan spent_script_pubkey);
// Appends the bytes whose double SHA-256 signature_hash gives; `input_index` must be below
// the input count.
void append_signature_hash_bytes(std::vector<uint8_t>& out, const Transaction& tx,
                                 size_t input_index, ByteSpan spent_script_pubkey);

// Merkle root of txids in block order: 32 zero bytes for none, the hash itself for one,
// otherwise pairwise double SHA-256 with the last hash repeated on odd levels.
Hash32 compute_merkle_root(const std::vector<Hash32>& hashes);
// out[i] = compute_merkle_root of lists[i], for every i: the trees' levels hashed together,
// many pairs at a time (records/sha256_lanes.h).
void merkle_roots(std::span<const std::span<const Hash32>> lists, std::span<Hash32> out);

using TxidSet = std::unordered_set<Hash32, Hash32Hasher>;

// Inserts the txid; true when it was already there (a duplicate), false when added.
bool insert_txid_into_set(const Transaction& tx, TxidSet& set);
// True when the txid equals `hash`.
bool transaction_has_txid(const Transaction& tx, const Hash32& hash);
// True when the set is empty or lacks the txid.
bool txid_not_in_set(const Transaction& tx, const TxidSet& set);

}  // namespace orv::chain
