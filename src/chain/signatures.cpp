#include "chain/signatures.h"

#include <secp256k1.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace orv::chain {
namespace {

// One verification context for the process. Verification only reads the context, which
// libsecp256k1 allows from many threads at once. It is not randomised: randomisation guards
// operations on secret keys (signing, key generation) against side channels, and this context
// only ever checks public data; seeding it would start the random generator on the path that
// every replay waits for.
const secp256k1_context* verification_context() {
  static const secp256k1_context* const ctx = [] {
    secp256k1_context* created = secp256k1_context_create(SECP256K1_CONTEXT_VERIFY);
    if (created == nullptr) std::abort();
    return created;
  }();
  return ctx;
}

std::atomic<bool> key_cache_enabled{true};

// The keys this thread parsed last, by their exact bytes. A chain shows the same key at every
// spend of its address, and parsing one (a square root for a compressed key) costs about an
// eighth of a verification. Two slots per set, the set chosen by the key's first bytes after
// the prefix (the point's coordinate): a slot taken by another key only costs a parse, never
// an answer, since a hit compares every byte. Failed parses are not kept. Plain thread-local
// memory without a destructor (about 33 KiB a thread), so that a forked child inherits
// nothing to free.
struct ParsedKeySlot {
  uint8_t size = 0;  // 0: empty
  uint8_t bytes[65];
  secp256k1_pubkey key;
};
constexpr unsigned kParsedKeySetBits = 7;
thread_local ParsedKeySlot parsed_keys[2 << kParsedKeySetBits];

bool parse_public_key_uncached(std::span<const uint8_t> bytes, secp256k1_pubkey& key) {
  return secp256k1_ec_pubkey_parse(secp256k1_context_static, &key, bytes.data(), bytes.size()) ==
         1;
}

bool parse_public_key(std::span<const uint8_t> bytes, secp256k1_pubkey& key) {
  const size_t size = bytes.size();
  // Only the compressed and the full encodings parse at all.
  if ((size != 33 && size != 65) || !key_cache_enabled.load(std::memory_order_relaxed)) {
    return parse_public_key_uncached(bytes, key);
  }
  uint64_t word;
  std::memcpy(&word, bytes.data() + 1, sizeof word);
  ParsedKeySlot* set =
      &parsed_keys[2 * (((word ^ size) * 0x9E3779B97F4A7C15ull) >> (64 - kParsedKeySetBits))];
  for (int way = 0; way < 2; ++way) {
    if (set[way].size == size && std::memcmp(set[way].bytes, bytes.data(), size) == 0) {
      key = set[way].key;
      return true;
    }
  }
  if (!parse_public_key_uncached(bytes, key)) return false;
  // The newest key takes the first slot, the one it displaces the second.
  set[1] = set[0];
  set[0].size = static_cast<uint8_t>(size);
  std::memcpy(set[0].bytes, bytes.data(), size);
  set[0].key = key;
  return true;
}

}  // namespace

void set_public_key_cache(bool enabled) { key_cache_enabled.store(enabled); }

void start_signature_verification() { (void)verification_context(); }

bool verify_ecdsa_signature(std::span<const uint8_t> public_key, std::span<const uint8_t> signature,
                            std::span<const uint8_t, 32> message_hash) {
  if (public_key.empty()) return false;
  secp256k1_pubkey key;
  if (!parse_public_key(public_key, key)) return false;
  if (signature.empty()) return false;
  secp256k1_ecdsa_signature sig;
  if (secp256k1_ecdsa_signature_parse_der(secp256k1_context_static, &sig, signature.data(),
                                          signature.size()) != 1) {
    return false;
  }
  // No normalisation: secp256k1_ecdsa_verify itself refuses an upper-half S.
  return secp256k1_ecdsa_verify(verification_context(), &sig, message_hash.data(), &key) == 1;
}

std::optional<std::array<uint8_t, 33>> compressed_public_key(std::span<const uint8_t> public_key) {
  if (public_key.empty()) return std::nullopt;
  secp256k1_pubkey key;
  if (secp256k1_ec_pubkey_parse(secp256k1_context_static, &key, public_key.data(),
                                public_key.size()) != 1) {
    return std::nullopt;
  }
  std::array<uint8_t, 33> out{};
  size_t length = out.size();
  secp256k1_ec_pubkey_serialize(secp256k1_context_static, out.data(), &length, &key,
                                SECP256K1_EC_COMPRESSED);
  return out;
}

Result<std::vector<uint8_t>> build_signature_script(const std::array<uint8_t, 33>& public_key,
                                                    std::span<const uint8_t> der_signature) {
  if (der_signature.size() > 0xFFFF) return Error("signature script too large");
  std::vector<uint8_t> script;
  script.reserve(4 + public_key.size() + der_signature.size());
  script.push_back(static_cast<uint8_t>(public_key.size()));
  script.push_back(0);
  script.insert(script.end(), public_key.begin(), public_key.end());
  script.push_back(static_cast<uint8_t>(der_signature.size() & 0xFF));
  script.push_back(static_cast<uint8_t>(der_signature.size() >> 8));
  script.insert(script.end(), der_signature.begin(), der_signature.end());
  return script;
}

}  // namespace orv::chain
