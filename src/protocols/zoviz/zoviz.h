#pragma once
// Zoviz vaults: an ORV output locked by the hash of a claim code, claimed in equal slices by
// whoever knows the code. The vault and claim rules themselves run in the input checks.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "records/address.h"
#include "records/records.h"
#include "util/result.h"
#include "util/text.h"

namespace orv::protocols {

// "BLAST1|vault|asset|owner|code hash|per claim|claims", decoded.
struct BlastVaultMarker {
  std::string asset;       // "ORV" or "VUK"
  std::string owner;       // trimmed address text, as written
  std::string code_hash;   // 64 lowercase hexadecimal digits
  u128 per_claim = 0;      // non-zero; atoms for ORV
  uint32_t remaining_claims = 0;  // at least 1
  friend bool operator==(const BlastVaultMarker&, const BlastVaultMarker&) = default;
};

// "BLAST1|claim|claimant|code", decoded.
struct BlastClaim {
  chain::Address claimant;
  std::string code;  // trimmed; passes the code rule
  friend bool operator==(const BlastClaim&, const BlastClaim&) = default;
};

// "VOZEDAVA1|txid|vout|code", the claim code a vault's owner hands on.
struct BlastClaimCode {
  chain::Hash32 txid{};
  uint32_t vout = 0;
  std::string code;  // trimmed; passes the code rule
};

// First height at which vaults and claims are valid: 10600 on "mainnet", 3420 on "testnet",
// 1 on every other network.
uint32_t blast_activation_height(std::string_view network_name);

// Lowercase hexadecimal SHA-256 of the trimmed code; the code must be 12..128 ASCII letters,
// digits, '-' or '_'.
Result<std::string> blast_code_hash(std::string_view code);

// The canonical vault script text. Checks asset, code hash, per-claim amount and claims
// (1..256), in that order.
Result<std::string> format_blast_vault_marker(std::string_view asset, const chain::Address& owner,
                                              std::string_view code_hash, u128 per_claim,
                                              uint32_t remaining_claims);

std::optional<BlastVaultMarker> decode_blast_vault_marker(std::span<const uint8_t> script,
                                                          std::string_view address_prefix);
std::optional<BlastClaim> decode_blast_claim_input(std::span<const uint8_t> signature_script,
                                                   std::string_view address_prefix);

// The claim code text of the vault made by `vault_txid` (always its output 0), once the
// code passes `blast_code_hash` (whose errors are returned).
Result<std::string> format_blast_claim_code(const chain::Hash32& vault_txid, std::string_view code);

// Reads a claim code text: trimmed, then split at every "|". Its texts, in this order:
// "Zoviz code must start with VOZEDAVA1", "Zoviz code missing txid" (then the txid parser's),
// "Zoviz code missing vout" (then the integer texts), "Zoviz code missing private code",
// "Zoviz code has extra fields", then those of `blast_code_hash`. The code is a bearer
// secret: no text here repeats it.
Result<BlastClaimCode> parse_blast_claim_code(std::string_view text);

// True when there is exactly one input and its signature script decodes as a claim.
bool has_blast_claim_marker(const std::vector<chain::TxIn>& inputs,
                            std::string_view address_prefix);

}  // namespace orv::protocols
