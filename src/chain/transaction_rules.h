#pragma once
// The shapes of transaction the consensus code treats specially, the context-free sanity
// rules and applying a transaction to the UTXO set.

#include <cstdint>

#include "config/config.h"
#include "chain/coin_map.h"
#include "records/records.h"
#include "util/result.h"

namespace orv::chain {

// Coins by outpoint. Two sets are equal when they hold the same keys with equal records.
using UtxoSet = CoinMap;

// Read-only coin lookup for the input checks, so that a caller can validate against an
// overlay of a base set without copying it. The view must outlive the check.
class UtxoView {
 public:
  virtual ~UtxoView() = default;
  // The coin of `outpoint`, or nullptr when it is not (or no longer) there.
  virtual const CoinRecord* find_coin(const OutPoint& outpoint) const = 0;
};

// A view over a plain set; holds a reference, so the set must outlive it.
class UtxoSetView final : public UtxoView {
 public:
  explicit UtxoSetView(const UtxoSet& set) : set_(set) {}
  const CoinRecord* find_coin(const OutPoint& outpoint) const override {
    auto it = set_.find(outpoint);
    return it == set_.end() ? nullptr : &it->second;
  }

 private:
  const UtxoSet& set_;
};

// Not the pool share version, exactly one input, spending the null outpoint.
bool is_coinbase_shaped(const Transaction& tx);
// The pool share version and exactly one input spending the null outpoint (any outputs).
bool is_pool_share_shaped(const Transaction& tx);
// A pool share transaction proper: pool share shaped and without outputs. Only this form is
// exempt from the sanity, input and UTXO rules.
bool is_pool_share_transaction(const Transaction& tx);

// Outputs allowed in any transaction that is not coinbase shaped.
inline constexpr size_t kMaxTransactionOutputs = 260;

// Context-free rules of one transaction; the first failure is returned.
Status check_transaction_sanity(const Transaction& tx, uint64_t max_money_atoms);

// Spends the inputs (unless `is_coinbase`) and adds every output at `height`. On error the
// set may be partly changed; callers discard it.
Status connect_transaction_utxos(const Transaction& tx, UtxoSet& utxos, uint32_t height,
                                 bool is_coinbase);

}  // namespace orv::chain
