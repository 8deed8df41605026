#pragma once
// What a block's own input checks established, handed on to the protocol block rules so that
// they do not establish it again: every transaction's txid, and for each transaction after the
// coinbase the coins its inputs spend (as the block's earlier transactions left the set) and
// the fee its input checks gave. The ECDSA checks behind those fees sit on the block's
// signature batch, which is settled before any verdict on the block is believed: a rule that
// takes these results instead of verifying again reaches the same answer.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "chain/transaction_rules.h"
#include "records/hashing.h"
#include "records/records.h"

namespace orv::chain {

// The inputs whose signatures a block may need checked, and that its input checks record:
// those of every transaction after the coinbase.
inline size_t signature_capacity(const Block& block) {
  size_t inputs = 0;
  for (size_t i = 1; i < block.transactions.size(); ++i) {
    inputs += block.transactions[i].inputs.size();
  }
  return inputs;
}

class BlockInputChecks {
 public:
  // For a block of `transactions` transactions whose txids are `txids` (block order), with
  // room for `inputs` inputs recorded.
  void start(std::span<const Hash32> txids, size_t transactions, size_t inputs = 0);
  // The coin the next input of transaction `index` spends, or nothing when the set held none.
  // Inputs are recorded in order, transaction after transaction, and before any lookup. The
  // coin is held by address: its owner keeps it there for as long as this record is read.
  void record_spent(size_t index, const CoinRecord* coin);
  // The fee (inputs minus outputs; 0 for the exempt shapes and claims) of transaction `index`.
  void record_fee(size_t index, uint64_t fee) { fees_[index] = fee; }

  std::span<const Hash32> txids() const { return txids_; }
  // Every coin recorded, in input order (null where the set held none).
  std::span<const CoinRecord* const> spent() const { return spent_; }
  const Hash32& txid(size_t index) const { return txids_[index]; }
  uint64_t fee(size_t index) const { return fees_[index]; }
  // Whether the transaction at `index` is one whose results are recorded here.
  bool covers(size_t index) const { return index > 0 && index < fees_.size(); }

  // The coins transaction `index` spends, looked up by its own inputs' outpoints: what a lookup
  // of one of those in the block's working set answered just before the transaction.
  // Lookups of other outpoints answer what `others` answers, nothing without it. Holds `tx`,
  // this record and `others` by reference.
  class SpentCoins final : public UtxoView {
   public:
    SpentCoins(const BlockInputChecks& checks, const Transaction& tx, size_t index,
               const UtxoView* others = nullptr);
    const CoinRecord* find_coin(const OutPoint& outpoint) const override;

   private:
    const Transaction& tx_;
    const UtxoView* others_;
    std::span<const CoinRecord* const> coins_;
    mutable size_t next_ = 0;  // where the next lookup starts: callers go in input order
  };
  SpentCoins spent_coins(const Transaction& tx, size_t index) const {
    return SpentCoins(*this, tx, index);
  }

 private:
  std::span<const Hash32> txids_;
  std::vector<uint64_t> fees_;
  std::vector<const CoinRecord*> spent_;
  std::vector<size_t> first_spent_;  // per transaction, its first entry in spent_
  std::vector<size_t> spent_count_;  // per transaction
};

// The results for the transaction at `index`, when `checks` holds them.
inline bool has_checked_inputs(const BlockInputChecks* checks, size_t index) {
  return checks != nullptr && checks->covers(index);
}

}  // namespace orv::chain
