/*
 * Builds the two ends of a Zoviz payout: one transaction locks ORV in an output whose script is a
 * text marker, the other spends that output to pay a single claim and, while claims remain,
 * recreates it with one claim fewer. The marker carries all the state between them (owner, code
 * hash, amount per claim, claims left), so a claim is worked out from the unspent outputs alone.
 * Creation is funded and signed with wallet keys; a claim input carries the claim text where a
 * signature would stand.
 */
#include "builders/zoviz_builders.h"

#include <fmt/format.h>

#include <limits>

#include "protocols/zoviz/zoviz.h"
#include "records/amount.h"
#include "wallet/coin_selection.h"
#include "wallet/signing.h"

namespace orv::builders {
namespace {

// Bounds a marker's per-claim amount before it is narrowed to 64 bits.
constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

// Judged by the height of the block the transaction could first enter. With activation at 100, a
// next height of 99 is refused and 100 passes.
Status check_activation(const config::Config& config, uint32_t next_height) {
  const uint32_t activation = protocols::blast_activation_height(config.network.name);
  if (next_height < activation) return Error(fmt::format("Zoviz activates at block #{}", activation));
  return {};
}

// The address of the wallet's default key, of this network.
Result<chain::Address> default_key_address(const wallet::WalletFile& wallet,
                                           const config::Config& config) {
  // The index is checked against the key list as well as for presence, so an index past the end
  // gives an error instead of an out-of-range read.
  if (!wallet.default_index || *wallet.default_index >= wallet.keys.size()) {
    return Error("wallet empty");
  }
  ORV_ASSIGN_OR_RETURN(chain::Address address,
                       chain::parse_address(wallet.keys[*wallet.default_index].address));
  if (address.hrp != config.network.address_prefix) return Error("address prefix mismatch");
  return address;
}

// Exactly kMaxMoney is still accepted.
Result<chain::TxOut> capped_output(uint64_t value, chain::Bytes script) {
  if (value > chain::kMaxMoney) return Error("amount exceeds MAX_MONEY");
  return chain::TxOut{value, std::move(script)};
}

chain::Bytes text_bytes(std::string_view text) { return chain::Bytes(text.begin(), text.end()); }

// A vault that the code opens: ORV, the code's hash, claims left (the decoder asks for one).
std::optional<protocols::BlastVaultMarker> matching_vault(const chain::TxOut& output,
                                                          std::string_view code_hash,
                                                          std::string_view prefix) {
  // Most outputs are no vault at all, so an empty result is the ordinary case and not an error.
  auto vault = protocols::decode_blast_vault_marker(output.script_pubkey, prefix);
  if (!vault || vault->asset != "ORV" || vault->code_hash != code_hash) return std::nullopt;
  return vault;
}

struct FoundVault {
  chain::OutPoint outpoint;
  uint64_t value = 0;
  protocols::BlastVaultMarker marker;
};

// The vault the code names when it is still unspent; else the one active vault with the
// code's hash, so that a code keeps working after earlier claims moved its vault.
Result<FoundVault> find_vault(const chain::ChainState& chain, const chain::OutPoint& named,
                              std::string_view code_hash, std::string_view prefix) {
  // Outputs that a mempool transaction already spends are passed over in both lookups, since a
  // claim on one would be a double spend.
  const wallet::OutPointSet pending = wallet::collect_spent_outpoints(*chain.mempool);
  const chain::UtxoSet& utxos = *chain.utxos;
  if (pending.count(named) == 0) {
    // A named vault that matches wins at once, even if other vaults share its code hash. A named
    // output that is spent, or is no matching vault, falls through to the scan.
    if (auto it = utxos.find(named); it != utxos.end()) {
      if (auto vault = matching_vault(it->second.tx_out, code_hash, prefix)) {
        return FoundVault{named, it->second.tx_out.value, std::move(*vault)};
      }
    }
  }
  std::optional<FoundVault> found;
  // The scan goes on after a match, because a second one makes the choice ambiguous and must be
  // refused. A vault recreated by a claim still in the mempool is not among these outputs, so the
  // code finds it only after that claim is mined.
  for (const auto& [outpoint, coin] : utxos) {
    if (pending.count(outpoint) != 0) continue;
    auto vault = matching_vault(coin.tx_out, code_hash, prefix);
    if (!vault) continue;
    if (found) return Error("multiple active Zoviz vaults use this code; use a unique Zoviz code");
    found = FoundVault{outpoint, coin.tx_out.value, std::move(*vault)};
  }
  if (!found) {
    return Error(
        "active Zoviz vault output not found in canonical chain, or it is already pending in "
        "local mempool");
  }
  return std::move(*found);
}

}  // namespace

Result<chain::Transaction> build_blast_vault_transaction(const wallet::WalletFile& wallet,
                                                         const chain::ChainState& chain,
                                                         const config::Config& config,
                                                         uint64_t total, uint64_t per_claim,
                                                         uint32_t max_claims,
                                                         std::string_view code, uint64_t fee) {
  ORV_TRY(check_activation(config, chain::chain_next_height(chain)));
  if (total == 0 || per_claim == 0) return Error("Zoviz total/per-claim amounts must be non-zero");
  if (max_claims < 1 || max_claims > 256) return Error("Zoviz max_claims must be 1..256");
  uint64_t locked = 0;
  // Checked before the comparison below, since a wrapped product could equal a small total: 2^63 +
  // 1 per claim times 2 claims wraps to 2.
  if (__builtin_mul_overflow(per_claim, uint64_t{max_claims}, &locked)) {
    return Error("Zoviz amount overflow");
  }
  if (total != locked) return Error("Zoviz total must equal per_claim * max_claims in v1.4.8");
  ORV_ASSIGN_OR_RETURN(const chain::Address owner, default_key_address(wallet, config));
  ORV_ASSIGN_OR_RETURN(const std::string code_hash, protocols::blast_code_hash(code));
  // The fee has no output of its own; it is what the inputs hold beyond the outputs. With a total
  // of 50, a fee of 1 and selected coins worth 70, the change step receives 19. The subtraction
  // there relies on the selection covering `need`.
  uint64_t need = 0;
  if (__builtin_add_overflow(total, fee, &need)) return Error("Zoviz target overflow");
  // No script is given, so coins of any wallet key may fund the vault, while the change goes to
  // the default key's address.
  ORV_ASSIGN_OR_RETURN(const wallet::CoinSelection selection,
                       wallet::select_spendable_coins(wallet.keys, chain,
                                                      config.consensus.coinbase_maturity, need,
                                                      std::nullopt));
  ORV_ASSIGN_OR_RETURN(const std::string vault,
                       protocols::format_blast_vault_marker("ORV", owner, code_hash, per_claim,
                                                            max_claims));
  chain::Transaction tx;
  tx.version = 1;
  tx.locktime = 0;
  // The vault is pushed before the change, so it is always output 0.
  tx.outputs.push_back(chain::TxOut{total, text_bytes(vault)});
  ORV_TRY(wallet::append_change_output(tx.outputs, config, selection.total - need,
                                       wallet::p2pkh_script_for_key(owner)));
  // Inputs follow the order of the selected coins, and signing gets the same list, so each input
  // meets its own coin. Outputs and inputs must be complete by then, because the signatures commit
  // to them.
  tx.inputs = wallet::txins_from_selected_coins(selection.coins);
  return wallet::sign_transaction_inputs(std::move(tx), selection.coins, wallet.keys);
}

Result<chain::Transaction> build_blast_claim_transaction(
    const wallet::WalletFile& wallet, const chain::ChainState& chain,
    const config::Config& config, std::string_view claim_code,
    const std::optional<chain::Address>& claimant) {
  ORV_TRY(check_activation(config, chain::chain_next_height(chain)));
  ORV_ASSIGN_OR_RETURN(const protocols::BlastClaimCode code,
                       protocols::parse_blast_claim_code(claim_code));
  // The default key is needed only when no claimant is given; a claim for a named address works
  // with an empty wallet.
  chain::Address to;
  if (claimant) {
    if (claimant->hrp != config.network.address_prefix) {
      return Error("Zoviz claimant address network mismatch");
    }
    to = *claimant;
  } else {
    ORV_ASSIGN_OR_RETURN(to, default_key_address(wallet, config));
  }
  // The same hash function as at creation, so the text can be compared directly with the one in
  // the marker.
  ORV_ASSIGN_OR_RETURN(const std::string code_hash, protocols::blast_code_hash(code.code));
  const std::string& prefix = config.network.address_prefix;
  ORV_ASSIGN_OR_RETURN(const FoundVault vault,
                       find_vault(chain, chain::OutPoint{code.txid, code.vout}, code_hash, prefix));
  if (vault.marker.per_claim > kU64Max) return Error("Zoviz ORV amount too large");
  const uint64_t per_claim = static_cast<uint64_t>(vault.marker.per_claim);
  if (vault.value < per_claim) return Error("Zoviz vault has insufficient remaining ORV");

  chain::Transaction tx;
  tx.version = 1;
  tx.locktime = 0;
  ORV_ASSIGN_OR_RETURN(chain::TxOut slice, capped_output(per_claim, wallet::p2pkh_script_for_key(to)));
  tx.outputs.push_back(std::move(slice));
  // A vault of 50 with 10 per claim and 5 claims left pays 10 and leaves 40 with 4 claims. With 10
  // in it and 1 claim left it pays 10 and no vault follows. On the last claim, any value above the
  // slice gets no output.
  if (per_claim < vault.value && vault.marker.remaining_claims >= 2) {
    // The owner is carried over from the old marker, so a claim does not change whose vault it is.
    ORV_ASSIGN_OR_RETURN(const chain::Address owner, chain::parse_address(vault.marker.owner));
    if (owner.hrp != prefix) return Error("address prefix mismatch");
    ORV_ASSIGN_OR_RETURN(const std::string rest_script,
                         protocols::format_blast_vault_marker(vault.marker.asset, owner, code_hash,
                                                              vault.marker.per_claim,
                                                              vault.marker.remaining_claims - 1));
    ORV_ASSIGN_OR_RETURN(chain::TxOut rest,
                         capped_output(vault.value - per_claim, text_bytes(rest_script)));
    tx.outputs.push_back(std::move(rest));
  }
  const std::string claim = fmt::format("BLAST1|claim|{}|{}", chain::address_to_string(to), code.code);
  // The vault is the only input and no wallet coin is added. When the rest is recreated, the
  // outputs add up to the vault's value (10 + 40 = 50) and the miner fee is zero.
  tx.inputs.push_back(chain::TxIn{vault.outpoint, text_bytes(claim), 0xFFFFFFFF});
  return tx;
}

}  // namespace orv::builders
