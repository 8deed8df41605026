/*
 * Hashes block headers for a changing nonce and searches for one whose digest meets a target. The
 * constructor compresses the fixed first 64 bytes into a midstate and keeps the three fixed words
 * that follow; after that the object is only read, so its const methods share both without writing
 * them. A search runs from find_nonce through first_meeting_target to lanes_state, which picks the
 * SHA-NI or the portable code for four nonces at a time. Only lanes that pass a cheap test of one
 * state word are turned into digests and compared in full.
 */
#include "mining/header_hasher.h"

#include <algorithm>
#include <cstring>

#include "records/hashing.h"
#include "records/sha256_core.h"

namespace orv::mining {
namespace {

using chain::sha256::bswap32;
using chain::sha256::compress_portable;
using chain::sha256::kDigestBits;
using chain::sha256::kDigestPad;
using chain::sha256::kInitialState;
using chain::sha256::load_be32;
using chain::sha256::Words;
#ifdef ORV_HAVE_X86
using chain::sha256::compress_sha_ni;
#endif

// Message words of the second block after the 16 header bytes: padding and the length of
// 80 bytes.
constexpr uint32_t kHeaderPad = 0x80000000;
// The length field counts the whole message, 80 x 8 = 640 bits, although this block holds just its
// last 16 bytes; the other 64 are already in the midstate.
constexpr uint32_t kHeaderBits = 640;

void second_blocks_portable(const Words& midstate, const std::array<uint32_t, 3>& tail,
                            uint32_t nonce, Words& out) {
  // SHA-256 reads big-endian words while the header stores the nonce little-endian, so nonce 1
  // goes in as 0x01000000.
  uint32_t block[16] = {tail[0], tail[1], tail[2], bswap32(nonce), kHeaderPad, 0, 0, 0,
                        0,       0,       0,       0,              0,          0, 0, kHeaderBits};
  // The compression updates its state in place, so it works on a copy; the midstate has to stay
  // intact for the next nonce.
  Words first = midstate;
  compress_portable(first, block);
  uint32_t block2[16] = {first[0], first[1], first[2], first[3], first[4], first[5],
                         first[6], first[7], kDigestPad, 0, 0, 0, 0, 0, 0, kDigestBits};
  // The second hash is a separate SHA-256 over the first digest, so it starts from the initial
  // state and not from the midstate.
  out = kInitialState;
  compress_portable(out, block2);
}

#ifdef ORV_HAVE_X86

// The target attribute lets this one function use SHA and SSE4.1 instructions whatever the rest of
// the build allows. It must run only after sha_extensions_supported() returned true, since a CPU
// without them faults on the instructions.
__attribute__((target("sha,sse4.1"))) void second_blocks_sha_ni(
    const Words& midstate, const std::array<uint32_t, 3>& tail,
    const std::array<uint32_t, HeaderHasher::kLanes>& nonces,
    std::array<Words, HeaderHasher::kLanes>& out) {
  constexpr size_t N = HeaderHasher::kLanes;
  __m128i msg[N][4];
  const __m128i pad_words = _mm_setr_epi32(static_cast<int>(kHeaderPad), 0, 0, 0);
  const __m128i zero = _mm_setzero_si128();
  const __m128i len_words = _mm_setr_epi32(0, 0, 0, static_cast<int>(kHeaderBits));
  for (size_t l = 0; l < N; ++l) {
    // `out` doubles as the working state: it holds the midstate here, the first digest after the
    // first pass and the final digest after the second.
    out[l] = midstate;
    msg[l][0] = _mm_setr_epi32(static_cast<int>(tail[0]), static_cast<int>(tail[1]),
                               static_cast<int>(tail[2]),
                               static_cast<int>(bswap32(nonces[l])));
    msg[l][1] = pad_words;
    msg[l][2] = zero;
    msg[l][3] = len_words;
  }
  compress_sha_ni<N>(out.data(), msg);
  const __m128i digest_pad = _mm_setr_epi32(static_cast<int>(kDigestPad), 0, 0, 0);
  const __m128i digest_len = _mm_setr_epi32(0, 0, 0, static_cast<int>(kDigestBits));
  for (size_t l = 0; l < N; ++l) {
    // The first digest has to be copied into the message before the same lane of `out` is reset to
    // the initial state below.
    msg[l][0] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(out[l].data()));
    msg[l][1] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(out[l].data() + 4));
    msg[l][2] = digest_pad;
    msg[l][3] = digest_len;
    out[l] = kInitialState;
  }
  compress_sha_ni<N>(out.data(), msg);
}

__attribute__((target("sha,sse4.1"))) uint64_t four_stream_sha_ni(uint64_t steps) {
  constexpr size_t N = HeaderHasher::kLanes;
  std::array<Words, N> states;
  states.fill(kInitialState);
  __m128i msg[N][4];
  for (size_t l = 0; l < N; ++l) {
    // Gives the lanes different messages: lane 1, vector 2 holds the value 6 in its four words.
    // Vectors 2 and 3 keep these values through the loop, while 0 and 1 are replaced at each step.
    for (int i = 0; i < 4; ++i) msg[l][i] = _mm_set1_epi32(static_cast<int>(l * 4 + i));
  }
  for (uint64_t step = 0; step < steps; ++step) {
    // The next message is this state, as a nonce's second block is its first digest, so
    // that no message work can be hoisted out of the loop.
    for (size_t l = 0; l < N; ++l) {
      msg[l][0] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(states[l].data()));
      msg[l][1] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(states[l].data() + 4));
    }
    compress_sha_ni<N>(states.data(), msg);
  }
  // Writing the results to a volatile keeps them observable, so the compiler cannot drop the loop
  // being measured.
  volatile uint32_t sink = 0;
  for (const Words& state : states) sink = sink + state[0];
  return steps * N;
}

#endif

chain::Hash32 digest_of(const Words& state) {
  chain::Hash32 out;
  chain::sha256::store_digest(state, out.data());
  return out;
}

}  // namespace

bool sha_extensions_supported() {
  // The CPU is probed on the first call and the answer kept; initialisation of a local static is
  // thread-safe in C++.
  static const bool supported = chain::sha256::detect_sha_extensions();
  return supported;
}

HeaderHashKernel best_header_hash_kernel() {
  return sha_extensions_supported() ? HeaderHashKernel::kShaExtensions
                                    : HeaderHashKernel::kPortable;
}

uint64_t four_stream_compressions(uint64_t steps) {
#ifdef ORV_HAVE_X86
  if (sha_extensions_supported()) return four_stream_sha_ni(steps);
#endif
  (void)steps;
  return 0;
}

HeaderHasher::HeaderHasher(const chain::BlockHeader& header, HeaderHashKernel kernel)
    : HeaderHasher(chain::serialize_block_header(header), kernel) {}

// The fallback is settled here, so lanes_state can trust kernel_ without asking the CPU again.
HeaderHasher::HeaderHasher(const chain::BlockHeaderBytes& bytes, HeaderHashKernel kernel)
    : kernel_(kernel == HeaderHashKernel::kShaExtensions && !sha_extensions_supported()
                  ? HeaderHashKernel::kPortable
                  : kernel) {
  uint32_t block[16];
  for (size_t i = 0; i < 16; ++i) block[i] = load_be32(bytes.data() + 4 * i);
  midstate_ = kInitialState;
  compress_portable(midstate_, block);
  // Reads bytes 64 to 75 and stops before the nonce in bytes 76 to 79, which is why the header's
  // own nonce has no effect.
  for (size_t i = 0; i < 3; ++i) tail_[i] = load_be32(bytes.data() + 64 + 4 * i);
}

void HeaderHasher::lanes_state(const std::array<uint32_t, kLanes>& nonces,
                               std::array<Words, kLanes>& out) const {
#ifdef ORV_HAVE_X86
  if (kernel_ == HeaderHashKernel::kShaExtensions) {
    second_blocks_sha_ni(midstate_, tail_, nonces, out);
    return;
  }
#endif
  for (size_t l = 0; l < kLanes; ++l) second_blocks_portable(midstate_, tail_, nonces[l], out[l]);
}

namespace {

std::array<uint32_t, HeaderHasher::kLanes> consecutive_nonces(uint32_t first) {
  std::array<uint32_t, HeaderHasher::kLanes> nonces;
  // Unsigned addition wraps: a first nonce of 0xFFFFFFFE gives 0xFFFFFFFE, 0xFFFFFFFF, 0 and 1.
  for (size_t l = 0; l < nonces.size(); ++l) nonces[l] = first + static_cast<uint32_t>(l);
  return nonces;
}

}  // namespace

chain::Hash32 HeaderHasher::hash(uint32_t nonce) const {
  Words state;
  second_blocks_portable(midstate_, tail_, nonce, state);
  return digest_of(state);
}

void HeaderHasher::hash_lanes(uint32_t first_nonce, std::array<chain::Hash32, kLanes>& out) const {
  std::array<Words, kLanes> states;
  lanes_state(consecutive_nonces(first_nonce), states);
  for (size_t l = 0; l < kLanes; ++l) out[l] = digest_of(states[l]);
}

std::optional<size_t> HeaderHasher::first_meeting_target(
    const std::array<uint32_t, kLanes>& nonces, size_t count, const chain::TargetBytes& target,
    chain::Hash32& digest) const {
  // The digest read as a little-endian number: its top 32 bits are the byte-swapped last
  // state word. Almost every nonce fails on them, so the full comparison is rare.
  const uint32_t target_top = load_be32(target.data());
  std::array<Words, kLanes> states;
  lanes_state(nonces, states);
  // The pass hashes all four lanes, but those from `count` on are not looked at, so a short last
  // batch cannot yield a nonce outside the range.
  for (size_t l = 0; l < std::min(count, kLanes); ++l) {
    // Equal top words still go to the full comparison, as the lower bytes decide. With a top of
    // 0x0000FFFF, state word 0x00000100 swaps to 0x00010000 and is skipped.
    if (bswap32(states[l][7]) > target_top) continue;
    // Written before the full comparison, so `digest` is meaningful only when an index is
    // returned.
    digest = digest_of(states[l]);
    if (chain::hash_meets_target(digest, target)) return l;
  }
  return std::nullopt;
}

std::optional<uint32_t> HeaderHasher::find_nonce(uint32_t first, uint64_t count,
                                                 const chain::TargetBytes& target) const {
  // Clamps in 64 bits: from first = 0xFFFFFFFE just 2 nonces remain, so a count of 10 becomes 2
  // and the search does not wrap to 0.
  count = std::min<uint64_t>(count, (uint64_t{1} << 32) - first);
  chain::Hash32 digest;
  for (uint64_t done = 0; done < count; done += kLanes) {
    const uint32_t base = first + static_cast<uint32_t>(done);
    // A count of 6 runs as batches of 4 and 2. Batches and lanes are both taken in ascending
    // order, so the hit returned is the lowest one.
    const size_t in_batch = static_cast<size_t>(std::min<uint64_t>(kLanes, count - done));
    if (auto hit = first_meeting_target(consecutive_nonces(base), in_batch, target, digest)) {
      return base + static_cast<uint32_t>(*hit);
    }
  }
  return std::nullopt;
}

Result<std::optional<uint32_t>> search_header_nonce(const chain::BlockHeader& header,
                                                    uint32_t first, uint64_t count) {
  ORV_ASSIGN_OR_RETURN(chain::TargetBytes target, chain::compact_to_target_bytes(header.bits));
  return HeaderHasher(header).find_nonce(first, count, target);
}

}  // namespace orv::mining
