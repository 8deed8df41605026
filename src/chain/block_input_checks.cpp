/*
 * Keeps a block's spent coins in one flat list, from which each transaction's lookups read their
 * own slice by input position.
 */
#include "chain/block_input_checks.h"

namespace orv::chain {

void BlockInputChecks::start(std::span<const Hash32> txids, size_t transactions,
                             size_t inputs) {
  txids_ = txids;
  fees_.assign(transactions, 0);
  spent_.clear();
  spent_.reserve(inputs);
  first_spent_.assign(transactions, 0);
  spent_count_.assign(transactions, 0);
}

void BlockInputChecks::record_spent(size_t index, const CoinRecord* coin) {
  // A slice is a start and a count, so one transaction's inputs must be recorded without another's
  // in between.
  if (spent_count_[index] == 0) first_spent_[index] = spent_.size();
  ++spent_count_[index];
  spent_.push_back(coin);
}

BlockInputChecks::SpentCoins::SpentCoins(const BlockInputChecks& checks, const Transaction& tx,
                                         size_t index, const UtxoView* others)
    : tx_(tx),
      others_(others),
      coins_(std::span(checks.spent_).subspan(checks.first_spent_[index],
                                              checks.spent_count_[index])) {}

const CoinRecord* BlockInputChecks::SpentCoins::find_coin(const OutPoint& outpoint) const {
  const size_t n = coins_.size();
  for (size_t step = 0; step < n; ++step) {
    // With three inputs and next_ at 2, the order tried is 2, 0, 1.
    const size_t at = (next_ + step) % n;
    if (tx_.inputs[at].previous_output != outpoint) continue;
    next_ = at + 1 == n ? 0 : at + 1;
    // A null recorded for this input is returned as it is, without asking others_.
    return coins_[at];
  }
  return others_ != nullptr ? others_->find_coin(outpoint) : nullptr;
}

}  // namespace orv::chain
