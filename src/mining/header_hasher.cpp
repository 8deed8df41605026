#include "mining/header_hasher.h"

#include <algorithm>
#include <cstring>

#include "records/hashing.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#define ORV_HAVE_X86 1
#endif

namespace orv::mining {
namespace {

using Words = std::array<uint32_t, 8>;

constexpr uint32_t kRoundConstants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4,
    0xab1c5ed5, 0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe,
    0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f,
    0x4a7484aa, 0x5cb0a9dc, 0x76f988da, 0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7,
    0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc,
    0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b,
    0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070, 0x19a4c116,
    0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7,
    0xc67178f2};

constexpr Words kInitialState = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// Message words of the second block after the 16 header bytes: padding and the length of
// 80 bytes; and of the second hash's only block after its 32-byte input: padding and 256 bits.
constexpr uint32_t kHeaderPad = 0x80000000;
constexpr uint32_t kHeaderBits = 640;
constexpr uint32_t kDigestPad = 0x80000000;
constexpr uint32_t kDigestBits = 256;

uint32_t load_be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
uint32_t bswap32(uint32_t v) { return __builtin_bswap32(v); }
uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// One SHA-256 compression of 16 big-endian message words into `state`.
void compress_portable(Words& state, const uint32_t (&block)[16]) {
  uint32_t w[64];
  std::memcpy(w, block, sizeof block);
  for (int i = 16; i < 64; ++i) {
    uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
    uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
  for (int i = 0; i < 64; ++i) {
    uint32_t s1 = rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25);
    uint32_t ch = (e & f) ^ (~e & g);
    uint32_t t1 = h + s1 + ch + kRoundConstants[i] + w[i];
    uint32_t s0 = rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22);
    uint32_t maj = (a & b) ^ (a & c) ^ (b & c);
    uint32_t t2 = s0 + maj;
    h = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  state[4] += e;
  state[5] += f;
  state[6] += g;
  state[7] += h;
}

void second_blocks_portable(const Words& midstate, const std::array<uint32_t, 3>& tail,
                            uint32_t nonce, Words& out) {
  uint32_t block[16] = {tail[0], tail[1], tail[2], bswap32(nonce), kHeaderPad, 0, 0, 0,
                        0,       0,       0,       0,              0,          0, 0, kHeaderBits};
  Words first = midstate;
  compress_portable(first, block);
  uint32_t block2[16] = {first[0], first[1], first[2], first[3], first[4], first[5],
                         first[6], first[7], kDigestPad, 0, 0, 0, 0, 0, 0, kDigestBits};
  out = kInitialState;
  compress_portable(out, block2);
}

#ifdef ORV_HAVE_X86

// N independent compressions, each step applied to every lane before the next step, so that
// the lanes' dependency chains interleave in the SHA units. Message words are big-endian
// values already (four per vector, lane order W0..W3).
template <size_t N>
__attribute__((target("sha,sse4.1"))) inline void compress_sha_ni(Words* states,
                                                                  const __m128i (*msg)[4]) {
  __m128i s0[N], s1[N], save0[N], save1[N], w[N][4];
#pragma GCC unroll 8
  for (size_t l = 0; l < N; ++l) {
    __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i*>(states[l].data()));
    __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i*>(states[l].data() + 4));
    __m128i cdab = _mm_shuffle_epi32(dcba, 0xB1);
    __m128i efgh = _mm_shuffle_epi32(hgfe, 0x1B);
    s0[l] = _mm_alignr_epi8(cdab, efgh, 8);       // ABEF
    s1[l] = _mm_blend_epi16(efgh, cdab, 0xF0);    // CDGH
    save0[l] = s0[l];
    save1[l] = s1[l];
    for (int i = 0; i < 4; ++i) w[l][i] = msg[l][i];
  }
#pragma GCC unroll 16
  for (int group = 0; group < 16; ++group) {
    const __m128i k = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&kRoundConstants[group * 4]));
#pragma GCC unroll 8
    for (size_t l = 0; l < N; ++l) {
      __m128i cur;
      if (group < 4) {
        cur = w[l][group];
      } else {
        __m128i& w4 = w[l][group & 3];  // holds W[t-16..t-13], replaced by W[t..t+3]
        const __m128i& w3 = w[l][(group + 1) & 3];
        const __m128i& w1 = w[l][(group + 3) & 3];
        const __m128i& w2 = w[l][(group + 2) & 3];
        __m128i t = _mm_sha256msg1_epu32(w4, w3);
        t = _mm_add_epi32(t, _mm_alignr_epi8(w1, w2, 4));
        w4 = _mm_sha256msg2_epu32(t, w1);
        cur = w4;
      }
      __m128i m = _mm_add_epi32(cur, k);
      s1[l] = _mm_sha256rnds2_epu32(s1[l], s0[l], m);
      m = _mm_shuffle_epi32(m, 0x0E);
      s0[l] = _mm_sha256rnds2_epu32(s0[l], s1[l], m);
    }
  }
#pragma GCC unroll 8
  for (size_t l = 0; l < N; ++l) {
    __m128i abef = _mm_add_epi32(s0[l], save0[l]);
    __m128i cdgh = _mm_add_epi32(s1[l], save1[l]);
    __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
    __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
    __m128i dcba = _mm_blend_epi16(feba, dchg, 0xF0);
    __m128i hgfe = _mm_alignr_epi8(dchg, feba, 8);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(states[l].data()), dcba);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(states[l].data() + 4), hgfe);
  }
}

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
  volatile uint32_t sink = 0;
  for (const Words& state : states) sink = sink + state[0];
  return steps * N;
}

bool detect_sha_extensions() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  const bool sse41 = (c & bit_SSE4_1) != 0;
  const bool ssse3 = (c & bit_SSSE3) != 0;
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
  const bool sha = (b & (1u << 29)) != 0;
  return sse41 && ssse3 && sha;
}

#else

bool detect_sha_extensions() { return false; }

#endif

chain::Hash32 digest_of(const Words& state) {
  chain::Hash32 out;
  for (size_t i = 0; i < 8; ++i) {
    out[4 * i] = static_cast<uint8_t>(state[i] >> 24);
    out[4 * i + 1] = static_cast<uint8_t>(state[i] >> 16);
    out[4 * i + 2] = static_cast<uint8_t>(state[i] >> 8);
    out[4 * i + 3] = static_cast<uint8_t>(state[i]);
  }
  return out;
}

}  // namespace

bool sha_extensions_supported() {
  static const bool supported = detect_sha_extensions();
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

HeaderHasher::HeaderHasher(const chain::BlockHeaderBytes& bytes, HeaderHashKernel kernel)
    : kernel_(kernel == HeaderHashKernel::kShaExtensions && !sha_extensions_supported()
                  ? HeaderHashKernel::kPortable
                  : kernel) {
  uint32_t block[16];
  for (size_t i = 0; i < 16; ++i) block[i] = load_be32(bytes.data() + 4 * i);
  midstate_ = kInitialState;
  compress_portable(midstate_, block);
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
  for (size_t l = 0; l < std::min(count, kLanes); ++l) {
    if (bswap32(states[l][7]) > target_top) continue;
    digest = digest_of(states[l]);
    if (chain::hash_meets_target(digest, target)) return l;
  }
  return std::nullopt;
}

std::optional<uint32_t> HeaderHasher::find_nonce(uint32_t first, uint64_t count,
                                                 const chain::TargetBytes& target) const {
  count = std::min<uint64_t>(count, (uint64_t{1} << 32) - first);
  chain::Hash32 digest;
  for (uint64_t done = 0; done < count; done += kLanes) {
    const uint32_t base = first + static_cast<uint32_t>(done);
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
