#pragma once
// The SHA-256 compression itself, for the code that hashes many short messages at once (the
// nonce search, the hashes a block's checks need): the plain form that runs everywhere and,
// on x86, several independent compressions interleaved on the SHA extensions. Only .cpp files
// include this: it brings the x86 intrinsics with it.

#include <array>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#define ORV_HAVE_X86 1
#endif

namespace orv::chain::sha256 {

using Words = std::array<uint32_t, 8>;

inline constexpr uint32_t kRoundConstants[64] = {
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

inline constexpr Words kInitialState = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                        0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// The message words of the only block of a hash of a 32-byte digest, after the digest's
// eight words: the padding and the length of 256 bits.
inline constexpr uint32_t kDigestPad = 0x80000000;
inline constexpr uint32_t kDigestBits = 256;

inline uint32_t load_be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
inline uint32_t bswap32(uint32_t v) { return __builtin_bswap32(v); }
inline uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// One compression of 16 big-endian message words into `state`.
inline void compress_portable(Words& state, const uint32_t (&block)[16]) {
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

// The digest bytes of a finished state.
inline void store_digest(const Words& state, uint8_t* out) {
  for (size_t i = 0; i < 8; ++i) {
    const uint32_t big = bswap32(state[i]);
    std::memcpy(out + 4 * i, &big, sizeof big);
  }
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

inline bool detect_sha_extensions() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  const bool sse41 = (c & bit_SSE4_1) != 0;
  const bool ssse3 = (c & bit_SSSE3) != 0;
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
  const bool sha = (b & (1u << 29)) != 0;
  return sse41 && ssse3 && sha;
}

#else

inline bool detect_sha_extensions() { return false; }

#endif

}  // namespace orv::chain::sha256
