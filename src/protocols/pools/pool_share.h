#pragma once
// Pool share transactions: the share a pool miner proves, carried as the signature script
// "POOLSHARE1|pool id|miner|parent height|parent hash|nonce|public key|signature" of the one
// null input of a share transaction, and the key that tells two shares apart.

#include <cstdint>
#include <optional>
#include <string>

#include "records/records.h"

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

// The share of a share transaction; nothing when the transaction is not a share or its text
// breaks any field rule. Never reports why.
std::optional<PoolShare> decode_pool_share_marker(const chain::Transaction& tx);

// "pool id hex|miner|parent height|parent hash hex|nonce": equal keys are the same share,
// whatever the public key and signature.
std::string pool_share_key(const PoolShare& share);

}  // namespace orv::protocols
