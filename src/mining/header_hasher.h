#pragma once
// The nonce search's hash: double SHA-256 of an 80-byte header whose first 64 bytes stay
// fixed while the nonce changes. The first compression is done once per header (the
// midstate); each nonce then costs two compressions, and several nonces run side by side so
// that the CPU's SHA units are never idle. Results equal chain::block_header_hash.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "chain/difficulty.h"
#include "records/hashing.h"
#include "records/records.h"
#include "util/result.h"

namespace orv::mining {

enum class HeaderHashKernel {
  // Plain C++; runs everywhere.
  kPortable,
  // The x86 SHA extensions (SHA-NI); only where the CPU has them.
  kShaExtensions,
};

// True when this CPU has the SHA extensions (and the SSE4.1 they are used with).
bool sha_extensions_supported();
// kShaExtensions where supported, else kPortable.
HeaderHashKernel best_header_hash_kernel();

class HeaderHasher {
 public:
  // Nonces hashed per call of hash_lanes.
  static constexpr size_t kLanes = 4;

  // The header's own nonce is ignored. An unsupported kernel falls back to kPortable.
  explicit HeaderHasher(const chain::BlockHeader& header,
                        HeaderHashKernel kernel = best_header_hash_kernel());
  // The same from the header's 80 bytes, as a remote job hands them out.
  explicit HeaderHasher(const chain::BlockHeaderBytes& bytes,
                        HeaderHashKernel kernel = best_header_hash_kernel());

  HeaderHashKernel kernel() const { return kernel_; }
  // The SHA-256 state after the header's first 64 bytes, for engines (a GPU) that finish
  // each nonce's hash elsewhere.
  const std::array<uint32_t, 8>& midstate() const { return midstate_; }
  // The header hash with `nonce`, in digest order.
  chain::Hash32 hash(uint32_t nonce) const;
  // Hashes of nonces first, first + 1, ... (wrapping at 2^32), kLanes of them.
  void hash_lanes(uint32_t first_nonce, std::array<chain::Hash32, kLanes>& out) const;
  // The first nonce of first, first + 1, ..., first + count - 1 whose hash meets `target`;
  // count is clamped so that the search never passes nonce 0xFFFFFFFF.
  std::optional<uint32_t> find_nonce(uint32_t first, uint64_t count,
                                     const chain::TargetBytes& target) const;
  // Hashes the kLanes nonces in one pass (any values, in any order) and returns the index of
  // the first of the leading `count` whose hash meets `target`, with that hash in `digest`.
  std::optional<size_t> first_meeting_target(const std::array<uint32_t, kLanes>& nonces,
                                             size_t count, const chain::TargetBytes& target,
                                             chain::Hash32& digest) const;

 private:
  using Words = std::array<uint32_t, 8>;
  void lanes_state(const std::array<uint32_t, kLanes>& nonces,
                   std::array<Words, kLanes>& out) const;

  HeaderHashKernel kernel_;
  Words midstate_{};
  // Big-endian words 0..2 of the second block: the merkle root's last 4 bytes, time, bits.
  std::array<uint32_t, 3> tail_{};
};

// The most a nonce search can reach on the SHA extensions: `steps` rounds of four
// independent compressions with nothing else around them, each lane's state feeding its next
// compression as a nonce's first compression feeds its second. Gives the compressions done
// (4 x steps), 0 where the extensions are missing. For measuring the kernel against.
uint64_t four_stream_compressions(uint64_t steps);

// Searches the nonces of `header` from `first` on, in ascending order, at most `count` of
// them and never past 0xFFFFFFFF, against the target of its own bits. Fails only for bits
// that do not decode.
Result<std::optional<uint32_t>> search_header_nonce(const chain::BlockHeader& header,
                                                    uint32_t first, uint64_t count);

}  // namespace orv::mining
