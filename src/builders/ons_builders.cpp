/*
 * Looks names up in the ONS index at the chain's tip, builds the signed transaction that registers
 * one, and turns a recipient's text into an address. Look-ups go from recipient text through
 * resolve_ons_name to tip_ons_index. A registration settles name, price and coins first, then lays
 * out payment, marker and change, signs, and finally puts the finished transaction through the ONS
 * and input checks. The same next height is used from the activation test to the last fee check,
 * so price share and rules are judged for one block.
 */
#include "builders/ons_builders.h"

#include <fmt/format.h>

#include "chain/script.h"
#include "protocols/protocol_rules_provider.h"
#include "records/amount.h"
#include "records/ons_name.h"
#include "wallet/coin_selection.h"
#include "wallet/signing.h"
#include "util/text.h"
#include "records/markers.h"

namespace orv::builders {
namespace {

// Exactly kMaxMoney still passes. Both fixed outputs of a registration are made here, so neither
// amount skips the limit.
Result<chain::TxOut> capped_output(uint64_t value, chain::Bytes script) {
  if (value > chain::kMaxMoney) return Error("amount exceeds MAX_MONEY");
  return chain::TxOut{value, std::move(script)};
}

}  // namespace

Result<protocols::OnsIndex> tip_ons_index(const config::Config& config,
                                          const chain::ChainState& chain) {
  ORV_ASSIGN_OR_RETURN(const std::shared_ptr<const protocols::ProtocolState> state,
                       protocols::tip_protocol_state(chain, config));
  return state->ons;
}

// An Error means the name is malformed or the index could not be had; a well-formed name nobody
// registered is a success holding an empty optional. Callers have to test both.
Result<std::optional<protocols::OnsRecord>> resolve_ons_name(const config::Config& config,
                                                             const chain::ChainState& chain,
                                                             std::string_view name) {
  ORV_ASSIGN_OR_RETURN(const std::string normalized,
                       protocols::normalize_ons_name(name, config.ons.max_label_chars));
  ORV_ASSIGN_OR_RETURN(const protocols::OnsIndex index, tip_ons_index(config, chain));
  auto it = index.find(normalized);
  if (it == index.end()) return std::optional<protocols::OnsRecord>();
  return std::optional<protocols::OnsRecord>(it->second);
}

Result<chain::Transaction> build_ons_registration_transaction(const wallet::WalletFile& wallet,
                                                              const chain::ChainState& chain,
                                                              const config::Config& config,
                                                              std::string_view name,
                                                              const chain::Address& target,
                                                              uint64_t miner_fee) {
  const config::OnsSettings& ons = config.ons;
  if (!ons.enabled) return Error("ONS is disabled on this network");
  const uint32_t next_height = chain::chain_next_height(chain);
  if (next_height < ons.activation_height) {
    return Error(fmt::format("ONS activates at block #{}", ons.activation_height));
  }
  // One index serves the look-up and the closing check, so both judge the same tip.
  ORV_ASSIGN_OR_RETURN(const std::string normalized,
                       protocols::normalize_ons_name(name, ons.max_label_chars));
  ORV_ASSIGN_OR_RETURN(const protocols::OnsIndex index, tip_ons_index(config, chain));
  if (index.contains(normalized)) return Error("ONS name already registered");
  if (target.hrp != config.network.address_prefix) {
    return Error("ONS target address network mismatch");
  }
  ORV_ASSIGN_OR_RETURN(const chain::Address protocol, chain::parse_address(ons.protocol_address));
  // The configured protocol address is held to the network prefix too, since only its payload goes
  // into the payment script and the prefix would be lost there.
  if (protocol.hrp != config.network.address_prefix) return Error("address prefix mismatch");
  ORV_ASSIGN_OR_RETURN(const uint64_t price, protocols::ons_registration_price(config, normalized));
  const uint64_t payment = protocols::ons_protocol_share(config, price, next_height);
  // The whole price enters: what the protocol does not receive stays as the miner's fee.
  uint64_t needed = 0;
  // The second sum runs only if the first did not overflow. With a miner fee of 50, a price of
  // 1000 and a marker of 10, `needed` is 1060; if the protocol's share is 700, the outputs before
  // change take 710 and 350 stays as fee.
  if (__builtin_add_overflow(miner_fee, price, &needed) ||
      __builtin_add_overflow(needed, ons.marker_output_atoms, &needed)) {
    return Error("ONS payment overflow");
  }
  // Coins of all the wallet's keys may pay here, not just those of the default key.
  auto selection = wallet::select_spendable_coins(wallet.keys, chain,
                                                  config.consensus.coinbase_maturity, needed,
                                                  std::nullopt);
  if (!selection.ok()) {
    // Only the shortfall, known by the start of its message, is reworded; other failures keep
    // their own text.
    if (selection.error().message().starts_with("insufficient spendable balance")) {
      return Error("insufficient spendable balance for ONS registration");
    }
    return selection.error();
  }
  chain::Transaction tx;
  tx.version = 1;
  tx.locktime = 0;
  ORV_ASSIGN_OR_RETURN(chain::TxOut pay, capped_output(payment, chain::p2pkh_script(protocol.payload)));
  tx.outputs.push_back(std::move(pay));
  // The marker holds the normalized name, the same form the index was searched for, and the
  // target's address written anew from its parsed parts.
  const std::string marker = "ONS1|" + normalized + "|" + chain::address_to_string(target);
  ORV_ASSIGN_OR_RETURN(chain::TxOut marker_output,
                       capped_output(ons.marker_output_atoms, chain::Bytes(marker.begin(), marker.end())));
  tx.outputs.push_back(std::move(marker_output));
  ORV_TRY(wallet::append_default_key_change_output(tx.outputs, wallet, config,
                                                   selection->total - needed));
  tx.inputs = wallet::txins_from_selected_coins(selection->coins);
  // The coins were selected from `wallet.keys`, so signing gets that same list for them.
  ORV_ASSIGN_OR_RETURN(tx, wallet::sign_transaction_inputs(std::move(tx), selection->coins,
                                                           wallet.keys));
  // Run on the signed transaction, so what is judged is exactly what the caller receives.
  ORV_TRY(protocols::check_ons_transaction_against(tx, index, next_height, config));
  ORV_ASSIGN_OR_RETURN(const uint64_t fee,
                       chain::verify_transaction_inputs(tx, *chain.utxos, next_height, config));
  ORV_ASSIGN_OR_RETURN(const uint64_t required,
                       protocols::ons_miner_split_fee(config, tx.outputs, next_height));
  // The fee is what the inputs leave over, so it includes the part of the price not paid to the
  // protocol: in the example above 350, to be at least what the split requires.
  if (fee < required) {
    return Error(fmt::format("ONS miner split underpayment: required {} atoms as block fee, got {}",
                             required, fee));
  }
  return tx;
}

Result<chain::Address> resolve_recipient_address(const config::Config& config,
                                                 const chain::ChainState& chain,
                                                 std::string_view text) {
  const std::string_view trimmed = trim_white_space(text);
  // The length test comes first because `size() - 4` would wrap on shorter text and substr would
  // throw. "Alice.ORV" counts as a name whatever its case; "orv" goes to the address parser.
  const bool is_name =
      trimmed.size() >= 4 && protocols::ascii_lower(trimmed.substr(trimmed.size() - 4)) == ".orv";
  if (!is_name) return chain::parse_address_with_prefix(trimmed, config.network.address_prefix);
  ORV_ASSIGN_OR_RETURN(const std::optional<protocols::OnsRecord> record,
                       resolve_ons_name(config, chain, trimmed));
  if (!record) return Error(fmt::format("ONS name not found: {}", trimmed));
  // The stored owner is parsed under this network's prefix, so a name gives an address by the same
  // rule as typed text.
  return chain::parse_address_with_prefix(record->owner, config.network.address_prefix);
}

}  // namespace orv::builders
