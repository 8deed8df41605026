// The device side of the nonce scan, carried as text and compiled on the device when a GPU
// hashing thread starts.

#include "desktop/gpu/gpu_miner.h"

namespace orv::desktop {
namespace {

// The 80-byte header leaves 16 bytes for the second block: 12 from `tail`, then the nonce, so its
// padding length is 640 bits; the digest's is 256. Nonce 0x12345678 becomes w[3] = 0x78563412.
// `compress` overwrites w as a 16-word ring, so all 16 words are refilled before the second hash.
// The comparison starts at the lowest byte of h[7]; if all 32 bytes are equal, the loop runs out
// and the nonce counts as a hit. Hits share the same two result words, and nothing here clears
// result[0], so the host must zero it before a launch.
constexpr std::string_view kKernelSource = R"CLC(
// One work item per nonce: the header's second 64-byte block from the host's midstate, then
// the second SHA-256 over the 32-byte digest, then the proof-of-work comparison.

#define ROTR(x, n) rotate((uint)(x), (uint)(32 - (n)))
#define CH(x, y, z) bitselect((z), (y), (x))
#define MAJ(x, y, z) bitselect((x), (y), ((x) ^ (z)))
#define BSIG0(x) (ROTR(x, 2) ^ ROTR(x, 13) ^ ROTR(x, 22))
#define BSIG1(x) (ROTR(x, 6) ^ ROTR(x, 11) ^ ROTR(x, 25))
#define SSIG0(x) (ROTR(x, 7) ^ ROTR(x, 18) ^ ((x) >> 3))
#define SSIG1(x) (ROTR(x, 17) ^ ROTR(x, 19) ^ ((x) >> 10))

__constant uint K[64] = {
  0x428a2f98u, 0x71374491u, 0xb5c0fbcfu, 0xe9b5dba5u, 0x3956c25bu, 0x59f111f1u, 0x923f82a4u,
  0xab1c5ed5u, 0xd807aa98u, 0x12835b01u, 0x243185beu, 0x550c7dc3u, 0x72be5d74u, 0x80deb1feu,
  0x9bdc06a7u, 0xc19bf174u, 0xe49b69c1u, 0xefbe4786u, 0x0fc19dc6u, 0x240ca1ccu, 0x2de92c6fu,
  0x4a7484aau, 0x5cb0a9dcu, 0x76f988dau, 0x983e5152u, 0xa831c66du, 0xb00327c8u, 0xbf597fc7u,
  0xc6e00bf3u, 0xd5a79147u, 0x06ca6351u, 0x14292967u, 0x27b70a85u, 0x2e1b2138u, 0x4d2c6dfcu,
  0x53380d13u, 0x650a7354u, 0x766a0abbu, 0x81c2c92eu, 0x92722c85u, 0xa2bfe8a1u, 0xa81a664bu,
  0xc24b8b70u, 0xc76c51a3u, 0xd192e819u, 0xd6990624u, 0xf40e3585u, 0x106aa070u, 0x19a4c116u,
  0x1e376c08u, 0x2748774cu, 0x34b0bcb5u, 0x391c0cb3u, 0x4ed8aa4au, 0x5b9cca4fu, 0x682e6ff3u,
  0x748f82eeu, 0x78a5636fu, 0x84c87814u, 0x8cc70208u, 0x90befffau, 0xa4506cebu, 0xbef9a3f7u,
  0xc67178f2u};

// FIPS 180-4 compression of the 16 words in w into state s.
inline void compress(uint* s, uint* w) {
  uint a = s[0], b = s[1], c = s[2], d = s[3], e = s[4], f = s[5], g = s[6], h = s[7];
#pragma unroll
  for (int i = 0; i < 64; ++i) {
    uint wi;
    if (i < 16) {
      wi = w[i];
    } else {
      wi = SSIG1(w[(i - 2) & 15]) + w[(i - 7) & 15] + SSIG0(w[(i - 15) & 15]) + w[i & 15];
      w[i & 15] = wi;
    }
    uint t1 = h + BSIG1(e) + CH(e, f, g) + K[i] + wi;
    uint t2 = BSIG0(a) + MAJ(a, b, c);
    h = g; g = f; f = e; e = d + t1; d = c; c = b; b = a; a = t1 + t2;
  }
  s[0] += a; s[1] += b; s[2] += c; s[3] += d; s[4] += e; s[5] += f; s[6] += g; s[7] += h;
}

inline uint load_be(__global const uchar* p) {
  return ((uint)p[0] << 24) | ((uint)p[1] << 16) | ((uint)p[2] << 8) | (uint)p[3];
}

__kernel void scan_orv_fullsha(__global const uint* midstate, __global const uchar* tail,
                               __global const uchar* target, uint start_nonce,
                               __global volatile uint* result) {
  uint nonce = start_nonce + (uint)get_global_id(0);

  uint s[8];
  for (int i = 0; i < 8; ++i) s[i] = midstate[i];
  uint w[16];
  w[0] = load_be(tail);
  w[1] = load_be(tail + 4);
  w[2] = load_be(tail + 8);
  // The header stores the nonce little-endian; the hash reads those bytes big-endian.
  w[3] = ((nonce & 0xffu) << 24) | ((nonce & 0xff00u) << 8) | ((nonce >> 8) & 0xff00u) |
         (nonce >> 24);
  w[4] = 0x80000000u;
  for (int i = 5; i < 15; ++i) w[i] = 0;
  w[15] = 640;
  compress(s, w);

  uint h[8] = {0x6a09e667u, 0xbb67ae85u, 0x3c6ef372u, 0xa54ff53au,
               0x510e527fu, 0x9b05688cu, 0x1f83d9abu, 0x5be0cd19u};
  for (int i = 0; i < 8; ++i) w[i] = s[i];
  w[8] = 0x80000000u;
  for (int i = 9; i < 15; ++i) w[i] = 0;
  w[15] = 256;
  compress(h, w);

  // The digest read reversed, most significant byte first, against the big-endian target.
  for (int k = 0; k < 32; ++k) {
    int byte_index = 31 - k;
    uint digest_byte = (h[byte_index >> 2] >> (24 - 8 * (byte_index & 3))) & 0xffu;
    uint target_byte = target[k];
    if (digest_byte < target_byte) break;
    if (digest_byte > target_byte) return;
  }
  result[1] = nonce;
  result[0] = 1;
}
)CLC";

}  // namespace

// The view refers to static storage, so it stays valid for the whole run. The text is tied to its
// host side by more than its content: the kernel function's name must equal kOpenClKernelName, and
// the arguments are bound by position, 0 to 4, as midstate, tail, target, start nonce and result.
// The nonce is a 32-bit sum that would wrap past 0xFFFFFFFF, which is why a launch is cut to the
// range: from 0xFFFFFF00, 256 work items end exactly on the last nonce.
std::string_view opencl_kernel_source() { return kKernelSource; }

}  // namespace orv::desktop
