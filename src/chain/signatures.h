#pragma once
// ECDSA over secp256k1 and the signature script of a pay-to-public-key-hash spend.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "util/result.h"

namespace orv::chain {

// True when the key parses (any encoding libsecp256k1 accepts), the signature is strict DER
// and it verifies over the 32-byte digest. Upper-half S values are refused, not normalised.
// Never fails otherwise; safe to call from any thread.
bool verify_ecdsa_signature(std::span<const uint8_t> public_key, std::span<const uint8_t> signature,
                            std::span<const uint8_t, 32> message_hash);

// Whether verification takes the keys it parsed before on the same thread from memory (on by
// default; the answers are the same either way). For tests that compare both.
void set_public_key_cache(bool enabled);

// The 33-byte compressed form of a public key in any encoding libsecp256k1 accepts; nothing
// for an empty or malformed key.
std::optional<std::array<uint8_t, 33>> compressed_public_key(std::span<const uint8_t> public_key);

// Creates the process's verification context now, on the calling thread: a thread pool
// starts it before its workers, so that none of them pays for it on its first check.
void start_signature_verification();

// u16 LE 33, the compressed key, u16 LE signature length, the DER signature.
// Fails with "signature script too large" for a signature over 65535 bytes.
Result<std::vector<uint8_t>> build_signature_script(const std::array<uint8_t, 33>& public_key,
                                                    std::span<const uint8_t> der_signature);

}  // namespace orv::chain
