#pragma once
// Pool share transactions: the share a pool miner proves, carried as the signature script
// "POOLSHARE1|pool id|miner|parent height|parent hash|nonce|public key|signature" of the one
// null input of a share transaction, the key that tells two shares apart, the two hashed
// messages and the producer's nonce search.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <openssl/sha.h>

#include "records/records.h"
#include "util/result.h"

namespace orv::protocols {

struct PoolShare {
  chain::Hash32 pool_id{};
  std::string miner_address;  // trimmed, otherwise as written
  uint32_t parent_height = 0;
  chain::Hash32 parent_hash{};
  uint64_t nonce = 0;
  std::string public_key_hex;  // trimmed, not decoded
  std::string signature_hex;   // trimmed, not decoded
  friend bool operator==(const PoolShare&, const PoolShare&) = default;
};

// The version of every share transaction: "RURU" read as a big-endian number.
inline constexpr uint32_t kPoolShareVersion = 0x4F525653;

// The share of a share transaction; nothing when the transaction is not a share or its text
// breaks any field rule. Never reports why.
std::optional<PoolShare> decode_pool_share_marker(const chain::Transaction& tx);

// "pool id hex|miner|parent height|parent hash hex|nonce": equal keys are the same share,
// whatever the public key and signature.
std::string pool_share_key(const PoolShare& share);

// Double SHA-256 of "POOLSHARE-WORK-v1|" and the five key values, in digest order.
chain::Hash32 pool_share_work_hash(const chain::Hash32& pool_id, std::string_view miner_address,
                                   uint32_t parent_height, const chain::Hash32& parent_hash,
                                   uint64_t nonce);
// The same over "POOLSHARE-SIG-v1|": the digest the miner's key signs.
chain::Hash32 pool_share_signing_hash(const chain::Hash32& pool_id,
                                      std::string_view miner_address, uint32_t parent_height,
                                      const chain::Hash32& parent_hash, uint64_t nonce);

// Whether the hash, read byte-reversed (as the block proof of work reads a header hash), is
// at most the target of `bits`; the compact decoder's error for bits that do not decode.
Result<bool> hash_meets_compact_target(const chain::Hash32& hash, uint32_t bits);

// The work hash of one share's four fixed values for any nonce: the text before the nonce
// is hashed once, so a nonce costs the tail's compressions and the second hash only.
class ShareWorkHasher {
 public:
  ShareWorkHasher(const chain::Hash32& pool_id, std::string_view miner_address,
                  uint32_t parent_height, const chain::Hash32& parent_hash);
  chain::Hash32 hash(uint64_t nonce) const;

 private:
  SHA256_CTX prefix_{};
};

// The producer's search: nonces first, first + 1, ... (wrapping at 2^64) until the work hash
// meets `bits`; `max_tries` bounds it (nothing: all 2^64). "pool share nonce space
// exhausted" when every try missed.
Result<uint64_t> search_pool_share_nonce(const ShareWorkHasher& hasher, uint32_t bits,
                                         uint64_t first,
                                         std::optional<uint64_t> max_tries = std::nullopt);

// The share transaction carrying `marker_text`: version kPoolShareVersion, one null input
// with sequence 0xFFFFFFFF, no outputs, lock time 0.
chain::Transaction build_pool_share_transaction(std::string_view marker_text);

// "POOLSHARE1|…" as producers write it: lowercase hexadecimal, plain decimal.
std::string pool_share_marker_text(const chain::Hash32& pool_id, std::string_view miner_address,
                                   uint32_t parent_height, const chain::Hash32& parent_hash,
                                   uint64_t nonce, std::string_view public_key_hex,
                                   std::string_view signature_hex);

}  // namespace orv::protocols
