#include "protocols/block/block_coins.h"

#include "chain/connect_with_txid.h"
#include "chain/script.h"
#include "chain/validation.h"

namespace orv::protocols {

BlockCoins::BlockCoins(std::span<const chain::Transaction> transactions,
                       const chain::UtxoSet& utxos, const chain::BlockInputChecks* checks)
    : transactions_(transactions), checks_(checks) {
  if (checks_ != nullptr) return;
  txids_.reserve(transactions.size());
  for (const chain::Transaction& tx : transactions) txids_.push_back(chain::compute_txid(tx));
  // Only the coins the block touches are copied; they behave as a copy of the whole set.
  working_ = chain::block_working_set(transactions, txids_, utxos);
  working_view_.emplace(working_);
}

const chain::Hash32& BlockCoins::txid(size_t index) const {
  return checks_ != nullptr ? checks_->txid(index) : txids_[index];
}

const chain::UtxoView& BlockCoins::coins_for(size_t index) {
  if (checks_ == nullptr) return *working_view_;
  spent_.emplace(checks_->spent_coins(transactions_[index], index));
  return *spent_;
}

Result<uint64_t> BlockCoins::check_inputs(size_t index, uint32_t height,
                                          const config::Config& config) {
  if (checks_ != nullptr) return checks_->fee(index);
  return chain::verify_transaction_inputs(transactions_[index], *working_view_, height, config);
}

Status BlockCoins::connect(size_t index, uint32_t height) {
  // The block's input checks connected it already, onto the same coins, and it passed.
  if (checks_ != nullptr) return {};
  return chain::connect_transaction_utxos(transactions_[index], txids_[index], working_, height,
                                          false);
}

}  // namespace orv::protocols
