#pragma once
// Hashers for sets whose keys outsiders choose (txids, outpoints). The plain hashers take a
// slice of the key, which anyone can grind so that every key lands in one bucket; these run
// SipHash-2-4 under a key drawn once per process, so bucket placement cannot be predicted.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "records/records.h"

namespace orv::chain {

// The process key, drawn from the system's random source on first use.
struct SipKey {
  uint64_t k0 = 0;
  uint64_t k1 = 0;
};
const SipKey& process_hash_key();

// SipHash-2-4 of the bytes under `key`.
uint64_t siphash24(const SipKey& key, const uint8_t* data, size_t size);

struct SaltedHash32Hasher {
  size_t operator()(const Hash32& h) const noexcept;
};
struct SaltedOutPointHasher {
  size_t operator()(const OutPoint& o) const noexcept;
};
// For text keys an outsider writes (miner addresses, share keys).
struct SaltedStringHasher {
  using is_transparent = void;
  size_t operator()(std::string_view text) const noexcept;
};

}  // namespace orv::chain
