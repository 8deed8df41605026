#include "protocols/auth/spends_from_address.h"

#include <optional>

#include "chain/script.h"
#include "protocols/auth/parsed_address.h"

namespace orv::protocols {

bool spends_from_address(std::span<const chain::TxIn> inputs, const chain::UtxoView& utxos,
                         const chain::Address& address) {
  // The coins' scripts are read in place, not compared with one built for the address: every
  // protocol action of a block asks this at least once.
  for (const chain::TxIn& input : inputs) {
    const chain::CoinRecord* coin = utxos.find_coin(input.previous_output);
    if (coin == nullptr) continue;
    const std::optional<chain::Hash20> key_hash = chain::p2pkh_key_hash(coin->tx_out.script_pubkey);
    if (key_hash && *key_hash == address.payload) return true;
  }
  return false;
}

Result<bool> spends_from_address_text(std::span<const chain::TxIn> inputs,
                                      const chain::UtxoView& utxos, std::string_view address,
                                      std::string_view address_prefix) {
  ORV_ASSIGN_OR_RETURN(const chain::Address parsed, parse_address_remembered(address));
  if (parsed.hrp != address_prefix) return Error("address prefix mismatch");
  return spends_from_address(inputs, utxos, parsed);
}

bool acts_as_coinbase(const chain::Transaction& tx) {
  return !chain::is_pool_share_transaction(tx) && tx.inputs.size() == 1 &&
         tx.inputs[0].previous_output.is_null();
}

}  // namespace orv::protocols
