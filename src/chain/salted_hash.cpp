/*
 * Turns 32-byte hashes, outpoints and text into table hashes with SipHash-2-4. Each hasher passes
 * its value's bytes to siphash24 together with the key from process_hash_key, which draws that key
 * on the first call and returns the same object from then on. The results hold only within one run
 * of the process, so they must not be stored or compared across runs.
 */
#include "chain/salted_hash.h"

#include <cstring>
#include <random>

#include <openssl/rand.h>

namespace orv::chain {
namespace {

inline uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

inline void sip_round(uint64_t& v0, uint64_t& v1, uint64_t& v2, uint64_t& v3) {
  v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
  v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
  v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
  v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
}

// Starts at the highest byte so that p[0] ends up lowest, whatever the host's byte order: bytes 01
// 02 and six zeros give 0x0201.
inline uint64_t load_le64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

SipKey draw_key() {
  uint8_t bytes[16] = {};
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    // The random source failed: fall back to the standard one rather than to a fixed key.
    std::random_device device;
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(device());
  }
  return SipKey{load_le64(bytes), load_le64(bytes + 8)};
}

}  // namespace

const SipKey& process_hash_key() {
  // A function-local static is initialised once even when several threads make the first call
  // together.
  static const SipKey key = draw_key();
  return key;
}

uint64_t siphash24(const SipKey& key, const uint8_t* data, size_t size) {
  uint64_t v0 = 0x736f6d6570736575ull ^ key.k0;
  uint64_t v1 = 0x646f72616e646f6dull ^ key.k1;
  uint64_t v2 = 0x6c7967656e657261ull ^ key.k0;
  uint64_t v3 = 0x7465646279746573ull ^ key.k1;
  const size_t whole = size - size % 8;
  for (size_t i = 0; i < whole; i += 8) {
    const uint64_t m = load_le64(data + i);
    v3 ^= m;
    sip_round(v0, v1, v2, v3);
    sip_round(v0, v1, v2, v3);
    v0 ^= m;
  }
  // The closing word carries the length's low byte on top and the 0 to 7 leftover bytes below it.
  // For a 36-byte outpoint, whole is 32, four bytes fill bits 0 to 31 and 0x24 sits in the top
  // byte.
  uint64_t last = static_cast<uint64_t>(size & 0xff) << 56;
  for (size_t i = 0; i < size % 8; ++i) last |= static_cast<uint64_t>(data[whole + i]) << (8 * i);
  v3 ^= last;
  sip_round(v0, v1, v2, v3);
  sip_round(v0, v1, v2, v3);
  v0 ^= last;
  v2 ^= 0xff;
  for (int i = 0; i < 4; ++i) sip_round(v0, v1, v2, v3);
  return v0 ^ v1 ^ v2 ^ v3;
}

size_t SaltedHash32Hasher::operator()(const Hash32& h) const noexcept {
  return static_cast<size_t>(siphash24(process_hash_key(), h.data(), h.size()));
}

size_t SaltedOutPointHasher::operator()(const OutPoint& o) const noexcept {
  uint8_t bytes[36];
  std::memcpy(bytes, o.txid.data(), 32);
  // Written byte by byte, so the hashed text has no padding and a fixed order.
  for (int i = 0; i < 4; ++i) bytes[32 + i] = static_cast<uint8_t>(o.vout >> (8 * i));
  return static_cast<size_t>(siphash24(process_hash_key(), bytes, sizeof bytes));
}

size_t SaltedStringHasher::operator()(std::string_view text) const noexcept {
  return static_cast<size_t>(siphash24(process_hash_key(),
                                       reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

}  // namespace orv::chain
