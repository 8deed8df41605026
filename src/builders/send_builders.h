#pragma once
// The two most common things users make: a signed payment to one address, and a solo
// candidate block paying the block reward to one address. Pure: nothing is admitted, stored
// or sent.

#include <cstdint>

#include "records/address.h"
#include "records/records.h"
#include "config/config.h"
#include "chain/chain_state.h"
#include "util/result.h"
#include "wallet/wallet_file.h"

namespace orv::builders {

// Pays `amount` to `recipient` from the wallet's coins with `fee`, change to the default key;
// change too small to be an output stays as fee (wallet/coin_selection.h).
Result<chain::Transaction> build_send_transaction(const wallet::WalletFile& wallet,
                                                  const chain::ChainState& chain,
                                                  const config::Config& config,
                                                  const chain::Address& recipient,
                                                  uint64_t amount, uint64_t fee);

// The template of the next block, its solo coinbase with `extra_nonce`, as a block with
// nonce 0.
Result<chain::Block> build_mining_candidate(const chain::ChainState& chain,
                                            const config::Config& config,
                                            const chain::Address& payout, uint64_t extra_nonce);

}  // namespace orv::builders
