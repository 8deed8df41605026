/*
 * Prepares a payment or a block to be mined, and leaves submitting either to the caller. A payment
 * fixes its outputs and change first, then attaches the inputs, so that signing sees the finished
 * transaction. A candidate block is the assembled template joined with a coinbase built for the
 * payout address.
 */
#include "builders/send_builders.h"

#include <limits>

#include "records/amount.h"
#include "mining/block_template.h"
#include "wallet/coin_selection.h"
#include "wallet/signing.h"

namespace orv::builders {

Result<chain::Transaction> build_send_transaction(const wallet::WalletFile& wallet,
                                                  const chain::ChainState& chain,
                                                  const config::Config& config,
                                                  const chain::Address& recipient,
                                                  uint64_t amount, uint64_t fee) {
  if (recipient.hrp != config.network.address_prefix) return Error("recipient network mismatch");
  // Subtracting from the maximum tests the sum without computing it, so the addition below cannot
  // wrap; the cap then applies to amount and fee together.
  if (fee > std::numeric_limits<uint64_t>::max() - amount) return Error("amount overflow");
  const uint64_t target = amount + fee;
  if (target > chain::kMaxMoney) return Error("amount exceeds MAX_MONEY");
  ORV_ASSIGN_OR_RETURN(wallet::CoinSelection selection,
                       wallet::select_spendable_coins(wallet.keys, chain,
                                                      config.consensus.coinbase_maturity, target,
                                                      std::nullopt));
  chain::Transaction tx;
  tx.version = 1;
  tx.locktime = 0;
  tx.outputs.push_back(chain::TxOut{amount, wallet::p2pkh_script_for_key(recipient)});
  // The fee is not written anywhere: coins of 100 for an amount of 60 and a fee of 5 give 35 as
  // change, and the missing 5 is the fee.
  ORV_TRY(wallet::append_default_key_change_output(tx.outputs, wallet, config,
                                                   selection.total - target));
  tx.inputs = wallet::txins_from_selected_coins(selection.coins);
  return wallet::sign_transaction_inputs(std::move(tx), selection.coins, wallet.keys);
}

Result<chain::Block> build_mining_candidate(const chain::ChainState& chain,
                                            const config::Config& config,
                                            const chain::Address& payout, uint64_t extra_nonce) {
  ORV_ASSIGN_OR_RETURN(mining::BlockTemplate block_template,
                       mining::assemble_block_template(chain, config,
                                                       chain::address_to_string(payout), false,
                                                       std::nullopt));
  // The coinbase takes its height and value from the template, so both parts of the block agree.
  ORV_ASSIGN_OR_RETURN(chain::Transaction coinbase,
                       mining::build_coinbase_transaction(block_template.height,
                                                          block_template.coinbase_value, payout,
                                                          extra_nonce));
  return mining::build_candidate_block(block_template, std::move(coinbase));
}

}  // namespace orv::builders
