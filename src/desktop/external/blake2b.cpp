/*
 * Hashes a byte buffer in one call, with no state kept between calls. The public function mixes
 * the digest length into the starting state, feeds the input block by block to the compression
 * step, and cuts the digest out of the eight state words. Each compression runs twelve rounds of
 * the mixing step over a sixteen-word work area and folds the result back into the state.
 */
#include "desktop/external/blake2b.h"

#include <array>
#include <cstring>

namespace orv::desktop {
namespace {

constexpr std::array<uint64_t, 8> kIv = {
    0x6a09e667f3bcc908ULL, 0xbb67ae8584caa73bULL, 0x3c6ef372fe94f82bULL, 0xa54ff53a5f1d36f1ULL,
    0x510e527fade682d1ULL, 0x9b05688c2b3e6c1fULL, 0x1f83d9abfb41bd6bULL, 0x5be0cd19137e2179ULL,
};

// Each row is the order in which one round reads the sixteen message words. There are twelve
// rounds but ten distinct orders, so the last two rows repeat the first two.
constexpr uint8_t kSigma[12][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
    {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4}, {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
    {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13}, {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
    {12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11}, {13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
    {6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5}, {10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0},
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
};

constexpr size_t kBlockBytes = 128;

// n must lie between 1 and 63, since a shift by 64 is undefined; the callers pass 32, 24, 16 and
// 63.
uint64_t rotr(uint64_t x, int n) { return (x >> n) | (x << (64 - n)); }

// Builds the word byte by byte from the top down, so the result doesn't depend on the machine's
// byte order or on p being aligned.
uint64_t load_le64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

void mix(std::array<uint64_t, 16>& v, int a, int b, int c, int d, uint64_t x, uint64_t y) {
  v[a] = v[a] + v[b] + x;
  v[d] = rotr(v[d] ^ v[a], 32);
  v[c] = v[c] + v[d];
  v[b] = rotr(v[b] ^ v[c], 24);
  v[a] = v[a] + v[b] + y;
  v[d] = rotr(v[d] ^ v[a], 16);
  v[c] = v[c] + v[d];
  v[b] = rotr(v[b] ^ v[c], 63);
}

// `counter` is the bytes hashed so far, this block included; inputs stay far below 2^64.
void compress(std::array<uint64_t, 8>& h, const uint8_t* block, uint64_t counter, bool last) {
  std::array<uint64_t, 16> m{};
  for (size_t i = 0; i < 16; ++i) m[i] = load_le64(block + 8 * i);
  std::array<uint64_t, 16> v{};
  for (size_t i = 0; i < 8; ++i) {
    v[i] = h[i];
    v[i + 8] = kIv[i];
  }
  // Only the low half of the 128-bit byte count is mixed in; the high half would go into v[13] and
  // is zero for such inputs.
  v[12] ^= counter;
  if (last) v[14] = ~v[14];
  for (const auto& s : kSigma) {
    // The first four calls mix the columns of the 4 by 4 work area, the next four its diagonals,
    // so each word reaches the others over the rounds.
    mix(v, 0, 4, 8, 12, m[s[0]], m[s[1]]);
    mix(v, 1, 5, 9, 13, m[s[2]], m[s[3]]);
    mix(v, 2, 6, 10, 14, m[s[4]], m[s[5]]);
    mix(v, 3, 7, 11, 15, m[s[6]], m[s[7]]);
    mix(v, 0, 5, 10, 15, m[s[8]], m[s[9]]);
    mix(v, 1, 6, 11, 12, m[s[10]], m[s[11]]);
    mix(v, 2, 7, 8, 13, m[s[12]], m[s[13]]);
    mix(v, 3, 4, 9, 14, m[s[14]], m[s[15]]);
  }
  for (size_t i = 0; i < 8; ++i) h[i] ^= v[i] ^ v[i + 8];
}

}  // namespace

std::vector<uint8_t> blake2b(const uint8_t* data, size_t size, size_t digest_length) {
  // The state holds 64 bytes, so a longer digest would read past it. A bad length gives an empty
  // vector, which callers can tell by its size.
  if (digest_length == 0 || digest_length > 64) return {};
  std::array<uint64_t, 8> h = kIv;
  // Parameter block: digest length, no key, fan-out and depth 1.
  h[0] ^= 0x01010000ULL ^ static_cast<uint64_t>(digest_length);
  // For 300 bytes the counter runs 128, 256, 300; an input of exactly 128 bytes skips the loop and
  // is the final block itself.
  uint64_t counter = 0;
  // Every full block but the last is compressed as it comes; the last one (possibly empty)
  // carries the final flag.
  while (size > kBlockBytes) {
    counter += kBlockBytes;
    compress(h, data, counter, false);
    data += kBlockBytes;
    size -= kBlockBytes;
  }
  uint8_t last[kBlockBytes] = {};
  // The rest of the block stays zero, and the counter takes the real size, not the padding. The
  // test keeps memcpy away from a null pointer on empty input.
  if (size > 0) std::memcpy(last, data, size);
  counter += size;
  compress(h, last, counter, true);
  std::vector<uint8_t> digest(digest_length);
  // Reads the words low byte first: digest byte 9 is bits 8 to 15 of h[1].
  for (size_t i = 0; i < digest_length; ++i) digest[i] = static_cast<uint8_t>(h[i / 8] >> (8 * (i % 8)));
  return digest;
}

}  // namespace orv::desktop
