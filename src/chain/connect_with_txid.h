#pragma once
// The connect of a transaction whose txid the caller holds already: a replay hashes each
// transaction once for its block's checks, and hashing it again per connect is the larger
// part of a connect.

#include <cstdint>
#include <vector>

#include "chain/coin_map.h"
#include "records/records.h"
#include "util/result.h"

namespace orv::chain {

// As transaction_rules.h has it.
using UtxoSet = CoinMap;

// connect_transaction_utxos with `txid` = compute_txid(tx).
Status connect_transaction_utxos(const Transaction& tx, const Hash32& txid, UtxoSet& utxos,
                                 uint32_t height, bool is_coinbase);

}  // namespace orv::chain
