#pragma once
// The one spendable output form (pay-to-public-key-hash) and the input checks that decide
// whether a transaction may spend what it spends.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "chain/transaction_rules.h"
#include "config/config.h"
#include "records/hashing.h"
#include "records/records.h"
#include "util/result.h"

namespace orv::chain {

class ProtocolRules;
class SignatureCheckBatch;

inline constexpr size_t kP2pkhScriptSize = 25;
inline constexpr std::string_view kSignatureVerificationFailed = "signature verification failed";

// 76 A9 14 <20-byte key hash> 88 AC.
Bytes p2pkh_script(const Hash20& key_hash);
// The same in place, for a caller that only hashes it.
std::array<uint8_t, kP2pkhScriptSize> p2pkh_script_bytes(const Hash20& key_hash);
// The key hash of a pay-to-public-key-hash script, or nothing for any other script.
std::optional<Hash20> p2pkh_key_hash(std::span<const uint8_t> script_pubkey);

// The two parts of an input's signature script: a u16 length and the public key, a u16 length
// and the DER signature (lengths little-endian). Fails with "signature script too short",
// "bad public key length" or "bad signature length".
struct SignatureScriptParts {
  ByteSpan public_key;
  ByteSpan signature;
};
Result<SignatureScriptParts> split_signature_script(const Bytes& script);

// Checks every rule for spending: sanity, the exempt shapes, Zoviz vault outputs and claims,
// and for ordinary transactions coin presence, coinbase maturity, the script template, the
// signature script layout, key hash and ECDSA signature. Gives the fee (inputs minus outputs;
// 0 for exempt shapes and claims). `height` is that of the block that would contain `tx`.
// Reads the view only; each input costs one lookup and at most one signature check.
Result<uint64_t> verify_transaction_inputs(const Transaction& tx, const UtxoView& utxos,
                                           uint32_t height, const config::Config& config);
Result<uint64_t> verify_transaction_inputs(const Transaction& tx, const UtxoSet& utxos,
                                           uint32_t height, const config::Config& config);
// The same with each ECDSA check handed to `signatures` in input order instead of run here
// (the other rules still run in order). The caller settles the batch before it trusts the
// result: "signature verification failed" comes from here only when the batch already knows
// of a failure. `tx` must outlive the batch.
Result<uint64_t> verify_transaction_inputs(const Transaction& tx, const UtxoView& utxos,
                                           uint32_t height, const config::Config& config,
                                           SignatureCheckBatch& signatures);
// The same with the environment's protocol rules as the caller looked them up, once for many
// transactions rather than once for each.
Result<uint64_t> verify_transaction_inputs(const Transaction& tx, const UtxoView& utxos,
                                           uint32_t height, const config::Config& config,
                                           SignatureCheckBatch& signatures,
                                           const ProtocolRules& installed_rules);

}  // namespace orv::chain
