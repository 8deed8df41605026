#pragma once
// Targets, chain work and the rule that fixes the bits of the next block. Big-integer
// arithmetic lives in difficulty.cpp; callers see targets as 32 bytes or as BigUint.

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "chain/epochs.h"
#include "records/records.h"
#include "util/result.h"

namespace orv::config {
struct Config;
}

namespace orv::chain {

// First mainnet height under ASERT (the HF133 upgrade); block kAsertActivationHeight - 1 is
// the anchor.
inline constexpr uint32_t kAsertActivationHeight = kProtocolEpoch3Height;
// First heights under the 20-block window retarget.
inline constexpr uint32_t kDaaV2MainnetHeight = 10500;
inline constexpr uint32_t kDaaV2TestnetHeight = 3330;
// ASERT's own proof-of-work limit, independent of the configured pow_bits.
inline constexpr uint32_t kAsertPowLimitBits = 0x1D07FFFF;

// A target, most significant byte first.
using TargetBytes = std::array<uint8_t, 32>;

// Unsigned integer of any size: targets and chain work. A value type with exact ordering.
class BigUint {
 public:
  BigUint() = default;
  explicit BigUint(uint64_t value);
  // Bytes most significant first, any length; leading zero bytes are allowed.
  static BigUint from_be_bytes(std::span<const uint8_t> bytes);

  bool is_zero() const { return limbs_.empty(); }
  // Lowercase hexadecimal without leading zeros; "0" for zero.
  std::string to_hex() const;
  // Minimal big-endian bytes (empty for zero).
  std::vector<uint8_t> to_be_bytes() const;

  friend bool operator==(const BigUint&, const BigUint&) = default;
  friend std::strong_ordering operator<=>(const BigUint& a, const BigUint& b);

 private:
  friend struct BigUintAccess;
  std::vector<uint64_t> limbs_;  // least significant first, no zero limb at the top
};

// Compact bits to the 256-bit target: "invalid compact target", "target overflow" or
// "zero target" for bits that do not decode.
Result<TargetBytes> compact_to_target_bytes(uint32_t bits);
Result<BigUint> compact_to_target(uint32_t bits);
// Rounds down to 24 significant bits; zero gives 0. Never fails.
uint32_t target_to_compact(const BigUint& target);

// True when the digest, read as a little-endian number, is at most the target.
bool hash_meets_target(const Hash32& digest, const TargetBytes& target);

// Sum of floor(2^256 / (target + 1)) over every block after the first; the first block's
// bits are never looked at. Fails on bits that do not decode.
Result<BigUint> compute_chain_work(std::span<const Block> blocks);
// `base` plus the work of blocks[first..] (never of block 0): the work of a chain extended
// from one whose work is `base` and whose last block is blocks[first - 1].
Result<BigUint> add_chain_work(const BigUint& base, std::span<const Block> blocks, size_t first);
// compute_chain_work as lowercase hexadecimal without leading zeros ("0" for zero).
Result<std::string> compute_chain_work_hex(std::span<const Block> blocks);

// Median time of the blocks at indices max(n - 11, 0) .. n - 1 (the upper middle value for
// an even count); "missing ASERT median-time history" when n is 0 or beyond the list.
Result<uint32_t> median_time_past(std::span<const Block> blocks, size_t n);

// Whether the header's hash meets the target of its own bits; an error only for bits that
// do not decode.
Result<bool> check_proof_of_work(const BlockHeader& header);

// Bits required of the block at `height`, given the first `count` blocks of its chain
// (callers pass count = height; ASERT insists on it). A count beyond the list is an error.
Result<uint32_t> next_block_bits(const config::Config& config, std::span<const Block> blocks,
                                 size_t count, uint32_t height);

// The window retarget shared by the legacy rule and DAA v2: the bits of block count - 1
// scaled by the clamped time span of the last `window` intervals.
Result<uint32_t> retarget_bits(const config::Config& config, std::span<const Block> blocks,
                               size_t count, uint32_t window, uint32_t factor);

}  // namespace orv::chain
