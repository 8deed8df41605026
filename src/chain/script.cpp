/*
 * Builds and recognises the pay-to-public-key-hash script, splits signature scripts, and decides
 * whether a transaction may spend its inputs and for what fee. The public
 * verify_transaction_inputs overloads lead to check_inputs, which runs the checks on the whole
 * transaction first, then takes the inputs in order, finding each coin and passing it to
 * check_signed_input. Signatures are verified on the spot or added to the caller's batch; a fee
 * obtained with a batch is provisional until that batch is settled.
 */
#include "chain/script.h"

#include <cstring>
#include <iterator>
#include <limits>
#include <memory>

#include "chain/prepared_block.h"
#include "chain/protocol_rules.h"
#include "chain/signature_check_queue.h"
#include "chain/signatures.h"
#include "records/address.h"
#include "util/text.h"

namespace orv::chain {
namespace {

constexpr uint8_t kP2pkhHead[] = {0x76, 0xA9, 0x14};
constexpr uint8_t kP2pkhTail[] = {0x88, 0xAC};
constexpr u128 kU64Limit = static_cast<u128>(std::numeric_limits<uint64_t>::max());

uint16_t read_u16_le(const Bytes& bytes, size_t at) {
  return static_cast<uint16_t>(bytes[at] | (bytes[at + 1] << 8));
}

// One pay-to-public-key-hash input: layout, key hash, signature (run here, or handed to
// `deferred` when there is one). The key hash and the digest are taken from what the batch
// was given ahead for this input when it has them: the digest assumed a coin paying to the
// key's hash, which is the coin here once the hashes agree.
Status check_signed_input(const Transaction& tx, size_t index, const CoinRecord& coin,
                          SignatureCheckBatch* deferred) {
  // The coin's script is tested before the signature script is parsed, so an unsupported coin is
  // reported first even when both are bad.
  const std::optional<Hash20> key_hash = p2pkh_key_hash(coin.tx_out.script_pubkey);
  if (!key_hash) return Error("unsupported script_pubkey");
  ORV_ASSIGN_OR_RETURN(const SignatureScriptParts parts,
                       split_signature_script(tx.inputs[index].signature_script));
  const PreparedInput* ahead =
      deferred != nullptr ? deferred->prepared_input(tx.inputs[index]) : nullptr;
  // An entry without a key hash is treated as absent, and both the hash and the digest are then
  // computed here.
  if (ahead != nullptr && !ahead->has_key) ahead = nullptr;
  const Hash20 hashed = ahead != nullptr ? ahead->key_hash : hash160(parts.public_key);
  // This must come before the prepared digest is used, since only equal hashes show that the
  // digest was made for this coin's script.
  if (hashed != *key_hash) return Error("pubkey hash mismatch");
  Hash32 sighash;
  if (ahead != nullptr && ahead->has_sighash) {
    sighash = ahead->sighash;
  } else {
    // The digest is now computed here, so the batch gets no prepared entry along with it.
    ahead = nullptr;
    ORV_ASSIGN_OR_RETURN(sighash, signature_hash(tx, index, coin.tx_out.script_pubkey));
  }
  // With a batch, true does not mean that the signature is valid, only that the batch reported no
  // failure when it was added.
  const bool passed = deferred != nullptr
                          ? deferred->add({parts.public_key, parts.signature, sighash}, ahead)
                          : verify_ecdsa_signature(parts.public_key, parts.signature, sighash);
  if (!passed) return Error(std::string(kSignatureVerificationFailed));
  return {};
}

}  // namespace

Result<SignatureScriptParts> split_signature_script(const Bytes& s) {
  const size_t n = s.size();
  // Four bytes are the two length fields alone, so empty parts pass here and are left to the later
  // checks.
  if (n < 4) return Error("signature script too short");
  const size_t k = read_u16_le(s, 0);
  // Guarantees that the second length field, at k + 2 and k + 3, lies inside the script before it
  // is read.
  if (n < k + 4) return Error("bad public key length");
  const size_t m = read_u16_le(s, k + 2);
  // Equality also refuses trailing bytes. With a 33-byte key and a 70-byte signature, the second
  // length is at 35, the signature starts at 37 and n must be 107.
  if (n != k + 4 + m) return Error("bad signature length");
  // Both spans point into `s`, which must outlive them.
  return SignatureScriptParts{ByteSpan(s.data() + 2, k), ByteSpan(s.data() + k + 4, m)};
}

std::array<uint8_t, kP2pkhScriptSize> p2pkh_script_bytes(const Hash20& key_hash) {
  std::array<uint8_t, kP2pkhScriptSize> script{};
  std::memcpy(script.data(), kP2pkhHead, sizeof kP2pkhHead);
  std::memcpy(script.data() + sizeof kP2pkhHead, key_hash.data(), key_hash.size());
  std::memcpy(script.data() + sizeof kP2pkhHead + key_hash.size(), kP2pkhTail, sizeof kP2pkhTail);
  return script;
}

Bytes p2pkh_script(const Hash20& key_hash) {
  const auto bytes = p2pkh_script_bytes(key_hash);
  return Bytes(bytes.begin(), bytes.end());
}

std::optional<Hash20> p2pkh_key_hash(std::span<const uint8_t> script_pubkey) {
  // The size test comes first and keeps both comparisons in bounds; the tail starts at 23, after 3
  // head bytes and the 20-byte hash.
  if (script_pubkey.size() != kP2pkhScriptSize ||
      std::memcmp(script_pubkey.data(), kP2pkhHead, sizeof kP2pkhHead) != 0 ||
      std::memcmp(script_pubkey.data() + 23, kP2pkhTail, sizeof kP2pkhTail) != 0) {
    return std::nullopt;
  }
  Hash20 hash;
  std::memcpy(hash.data(), script_pubkey.data() + 3, hash.size());
  return hash;
}

namespace {

// `rules`: the environment's provider, or null to look it up here.
Result<uint64_t> check_inputs(const Transaction& tx, const UtxoView& utxos, uint32_t height,
                              const config::Config& config, SignatureCheckBatch* deferred,
                              const ProtocolRules* rules = nullptr) {
  ORV_TRY(check_transaction_sanity(tx, config.consensus.max_money_atoms));
  // These shapes leave with a zero fee before any coin lookup or signature check.
  if (is_coinbase_shaped(tx) || is_pool_share_transaction(tx)) return uint64_t{0};
  // Keeps the looked-up provider alive while the raw pointer `rules` is in use.
  std::shared_ptr<const ProtocolRules> installed;
  if (rules == nullptr) {
    installed = installed_protocol_rules();
    rules = installed.get();
  }
  if (rules->may_act_on_transaction(tx)) {
    ORV_ASSIGN_OR_RETURN(const std::optional<uint64_t> claim_fee,
                         rules->check_zoviz_rules(tx, utxos, height, config));
    // A value here settles the transaction and skips the input loop; an empty one sends it through
    // the ordinary checks below.
    if (claim_fee) return *claim_fee;
  }

  // Summed in 128 bits, because coin values added in 64 bits could wrap.
  u128 input_total = 0;
  for (size_t i = 0; i < tx.inputs.size(); ++i) {
    const OutPoint& spent = tx.inputs[i].previous_output;
    const CoinRecord* coin = utxos.find_coin(spent);
    if (coin == nullptr) {
      return Error("missing UTXO " + hash32_to_hex(spent.txid) + ":" + std::to_string(spent.vout));
    }
    if (coin->is_coinbase) {
      // A coin above the given height counts as age 0, where a plain unsigned subtraction would
      // wrap to a huge age. With a maturity of 100, a coinbase from height 500 is refused at 599
      // and accepted at 600.
      const uint32_t age = height > coin->height ? height - coin->height : 0;
      if (age < config.consensus.coinbase_maturity) return Error("premature coinbase spend");
    }
    ORV_TRY(check_signed_input(tx, i, *coin, deferred));
    input_total += coin->tx_out.value;
  }
  u128 output_total = 0;
  for (const TxOut& output : tx.outputs) output_total += output.value;
  // Must precede the subtraction, which is unsigned and would wrap to a huge fee.
  if (input_total < output_total) return Error("insufficient input value");
  const u128 fee = input_total - output_total;
  // Sanity caps the outputs, not the inputs: a fee beyond 64 bits needs coins that no valid
  // chain holds, but a hand-built UTXO set could; refuse it rather than truncate.
  if (fee > kU64Limit) return Error("fee overflow");
  return static_cast<uint64_t>(fee);
}

}  // namespace

Result<uint64_t> verify_transaction_inputs(const Transaction& tx, const UtxoView& utxos,
                                           uint32_t height, const config::Config& config) {
  // The null batch makes each signature check run during the call, so a returned fee needs no
  // later step.
  return check_inputs(tx, utxos, height, config, nullptr);
}

Result<uint64_t> verify_transaction_inputs(const Transaction& tx, const UtxoView& utxos,
                                           uint32_t height, const config::Config& config,
                                           SignatureCheckBatch& signatures) {
  return check_inputs(tx, utxos, height, config, &signatures);
}

Result<uint64_t> verify_transaction_inputs(const Transaction& tx, const UtxoView& utxos,
                                           uint32_t height, const config::Config& config,
                                           SignatureCheckBatch& signatures,
                                           const ProtocolRules& installed_rules) {
  return check_inputs(tx, utxos, height, config, &signatures, &installed_rules);
}

Result<uint64_t> verify_transaction_inputs(const Transaction& tx, const UtxoSet& utxos,
                                           uint32_t height, const config::Config& config) {
  // The temporary view lasts until the call returns, which is enough because this path defers
  // nothing.
  return verify_transaction_inputs(tx, UtxoSetView(utxos), height, config);
}

}  // namespace orv::chain
