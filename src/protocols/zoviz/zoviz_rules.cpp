#include "protocols/zoviz/zoviz_rules.h"

#include <cstring>
#include <limits>
#include <string>

#include "chain/script.h"
#include "protocols/auth/parsed_address.h"
#include "protocols/zoviz/zoviz.h"
#include "records/address.h"
#include "util/text.h"

namespace orv::protocols {
namespace {

constexpr u128 kU64Limit = static_cast<u128>(std::numeric_limits<uint64_t>::max());

Error zoviz_not_active(uint32_t activation) {
  return Error("Zoviz activates at block #" + std::to_string(activation));
}

// The vault output rules; a transaction without a vault output passes untouched.
Status check_vault_outputs(const chain::Transaction& tx, uint32_t height, const config::Config& config) {
  const std::string& prefix = config.network.address_prefix;
  std::optional<BlastVaultMarker> vault;
  const chain::TxOut* vault_output = nullptr;
  size_t vaults = 0;
  for (const chain::TxOut& output : tx.outputs) {
    auto decoded = decode_blast_vault_marker(output.script_pubkey, prefix);
    if (!decoded) continue;
    if (++vaults == 1) {
      vault = std::move(decoded);
      vault_output = &output;
    }
  }
  if (vaults == 0) return {};
  const uint32_t activation = blast_activation_height(config.network.name);
  if (height < activation) return zoviz_not_active(activation);
  if (vaults > 1) return Error("only one Zoviz vault output per tx is allowed in v1.4.8");
  if (vault->remaining_claims > 256) return Error("Zoviz entries exceed 256");
  // A VUK vault's value goes unchecked and none can be claimed yet; peers accept it so.
  if (vault->asset == "ORV") {
    if (vault->per_claim > kU64Limit) return Error("Zoviz per-claim amount too large");
    const u128 total = vault->per_claim * vault->remaining_claims;  // < 2^96: no wrap
    if (total > kU64Limit) return Error("Zoviz total overflow");
    if (vault_output->value != static_cast<uint64_t>(total)) {
      return Error("Zoviz ORV vault output must equal per_claim * claims");
    }
  }
  return {};
}

// A claim spends its vault without a signature: knowing the code is the authority.
// Nothing commits to the claimant, so whoever sees a pending claim may claim with its code
// in a rival transaction; peers accept either, so the rule stays as it is.
Result<uint64_t> check_zoviz_claim(const chain::Transaction& tx, const BlastClaim& claim,
                                   const chain::UtxoView& utxos, uint32_t height,
                                   const config::Config& config) {
  const std::string& prefix = config.network.address_prefix;
  const uint32_t activation = blast_activation_height(config.network.name);
  if (height < activation) return zoviz_not_active(activation);
  if (tx.outputs.size() != 1 && tx.outputs.size() != 2) {
    return Error("Zoviz claim must have claimant output and optional remaining vault output");
  }
  const chain::CoinRecord* coin = utxos.find_coin(tx.inputs[0].previous_output);
  if (coin == nullptr) return Error("missing Zoviz vault input");
  auto vault = decode_blast_vault_marker(coin->tx_out.script_pubkey, prefix);
  if (!vault) return Error("Zoviz claim input is not a vault");
  if (vault->asset != "ORV") return Error("only ORV Zoviz claims are supported in v1.4.8");
  ORV_ASSIGN_OR_RETURN(const std::string code_hash, blast_code_hash(claim.code));
  if (code_hash != vault->code_hash) return Error("invalid Zoviz code");
  if (vault->per_claim > kU64Limit) return Error("Zoviz claim amount too large");
  const uint64_t per_claim = static_cast<uint64_t>(vault->per_claim);
  const uint64_t coin_value = coin->tx_out.value;
  if (coin_value < per_claim) return Error("Zoviz vault insufficient value");
  if (tx.outputs[0].value != per_claim) return Error("Zoviz claimant output amount mismatch");
  if (tx.outputs[0].script_pubkey != chain::p2pkh_script(claim.claimant.payload)) {
    return Error("Zoviz claimant output address mismatch");
  }
  if (vault->remaining_claims < 2 || coin_value == per_claim) {
    if (tx.outputs.size() != 1) return Error("Zoviz fully-claimed tx must not recreate vault");
    // The claim reports no fee even when the coin held more than the slice (a rest that the
    // vault rules never let build up): peers count it so.
    return uint64_t{0};
  }
  if (tx.outputs.size() != 2) return Error("Zoviz claim must recreate remaining vault");
  if (tx.outputs[1].value != coin_value - per_claim) {
    return Error("Zoviz remaining vault amount mismatch");
  }
  ORV_ASSIGN_OR_RETURN(const chain::Address owner, parse_address_with_prefix_remembered(vault->owner, prefix));
  ORV_ASSIGN_OR_RETURN(const std::string expected,
                       format_blast_vault_marker(vault->asset, owner, vault->code_hash,
                                                            vault->per_claim,
                                                            vault->remaining_claims - 1));
  const chain::Bytes& script = tx.outputs[1].script_pubkey;
  if (script.size() != expected.size() ||
      std::memcmp(script.data(), expected.data(), expected.size()) != 0) {
    return Error("Zoviz remaining vault script mismatch");
  }
  return uint64_t{0};
}

}  // namespace

Result<std::optional<uint64_t>> check_zoviz_transaction(const chain::Transaction& tx,
                                                        const chain::UtxoView& utxos,
                                                        uint32_t height,
                                                        const config::Config& config) {
  ORV_TRY(check_vault_outputs(tx, height, config));
  if (tx.inputs.size() != 1) return std::optional<uint64_t>();
  auto claim =
      decode_blast_claim_input(tx.inputs[0].signature_script, config.network.address_prefix);
  if (!claim) return std::optional<uint64_t>();
  ORV_ASSIGN_OR_RETURN(const uint64_t fee, check_zoviz_claim(tx, *claim, utxos, height, config));
  return std::optional<uint64_t>(fee);
}

}  // namespace orv::protocols
