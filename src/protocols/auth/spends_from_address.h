#pragma once
// How an acting address proves itself in a protocol action: one of the transaction's inputs
// spends a coin locked to that address's key. Each input's signature is checked against its
// coin elsewhere, so spending such a coin proves control of the key.

#include <span>
#include <string_view>

#include "chain/transaction_rules.h"
#include "records/address.h"
#include "records/records.h"
#include "util/result.h"

namespace orv::protocols {

// True when some input's coin, found in `utxos`, has exactly the pay-to-public-key-hash
// script of `address`; inputs whose coin is not in the view are skipped.
bool spends_from_address(std::span<const chain::TxIn> inputs, const chain::UtxoView& utxos,
                         const chain::Address& address);
// The same for an address text, which must parse and carry `address_prefix` (else
// "address prefix mismatch").
Result<bool> spends_from_address_text(std::span<const chain::TxIn> inputs,
                                      const chain::UtxoView& utxos, std::string_view address,
                                      std::string_view address_prefix);

// One input spending the null outpoint, unless it is a pool share proper (without outputs):
// a transaction of the coinbase's shape, which may not act in a protocol.
bool acts_as_coinbase(const chain::Transaction& tx);

}  // namespace orv::protocols
