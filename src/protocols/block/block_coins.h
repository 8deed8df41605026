#pragma once
// The coins a protocol block rule reads while it walks a block's transactions in order. Within
// block validation the block's own input checks have run first (their ECDSA checks on the
// block's parallel batch): their results are taken as they stand, and no input is looked up,
// verified or connected again. A rule called on its own (templates, tests, tools) gets a
// working copy of the coins the block touches, each transaction's inputs verified in full
// (ECDSA included) before it is connected, as the rules state it.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "chain/block_input_checks.h"
#include "chain/transaction_rules.h"
#include "config/config.h"
#include "records/hashing.h"
#include "records/records.h"
#include "util/result.h"

namespace orv::protocols {

class BlockCoins {
 public:
  // `transactions` (the coinbase first) and `utxos` (the set before the block) must outlive
  // this, and `checks` too when given (it must describe these transactions).
  BlockCoins(std::span<const chain::Transaction> transactions, const chain::UtxoSet& utxos,
             const chain::BlockInputChecks* checks);
  BlockCoins(const BlockCoins&) = delete;
  BlockCoins& operator=(const BlockCoins&) = delete;

  // The txid of transactions[index].
  const chain::Hash32& txid(size_t index) const;
  // The coins transactions[index] (after the coinbase, visited in ascending order) may be
  // judged against: those its inputs spend, as the earlier transactions left them.
  const chain::UtxoView& coins_for(size_t index);
  // verify_transaction_inputs of transactions[index] against those coins: its fee.
  Result<uint64_t> check_inputs(size_t index, uint32_t height, const config::Config& config);
  // connect_transaction_utxos of transactions[index] into the working coins.
  Status connect(size_t index, uint32_t height);

 private:
  std::span<const chain::Transaction> transactions_;
  const chain::BlockInputChecks* checks_;
  std::vector<chain::Hash32> txids_;  // without checks
  chain::UtxoSet working_;            // without checks
  std::optional<chain::UtxoSetView> working_view_;
  std::optional<chain::BlockInputChecks::SpentCoins> spent_;
};

}  // namespace orv::protocols
