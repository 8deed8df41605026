#pragma once
// Choosing the wallet's coins: who owns an output, which coins pay a target, which single
// address can pay alone, the wallet's balances, and the plain multi-send. Pure functions of
// the wallet value and chain snapshot they are given.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <unordered_set>
#include <utility>
#include <vector>

#include "chain/chain_state.h"
#include "chain/transaction_rules.h"
#include "config/config.h"
#include "records/address.h"
#include "records/records.h"
#include "util/result.h"
#include "wallet/selected_coin.h"
#include "wallet/wallet_file.h"

namespace orv::wallet {

struct CoinSelection {
  std::vector<SelectedCoin> coins;  // in the order chosen
  uint64_t total = 0;               // never below the target asked for
};

struct FundingSource {
  chain::Address address;
  CoinSelection selection;  // every coin pays `address`
};

using OutPointSet = std::unordered_set<chain::OutPoint, chain::OutPointHasher>;

// The outpoints the transactions' inputs spend, the null outpoint left out.
OutPointSet collect_spent_outpoints(std::span<const chain::Transaction> transactions);

// Index of the first key whose public key hashes to the script's key hash; nothing for a
// script that is not pay-to-public-key-hash or that no key owns. A key reached on the way
// whose public key is not hexadecimal or not a valid key ends the search with the decoder's
// text or "malformed public key".
Result<std::optional<size_t>> find_wallet_key_for_script(std::span<const WalletKey> keys,
                                                         std::span<const uint8_t> script);

// The first coins of the UTXO set (in its own order) that the keys own, that no mempool
// transaction spends, that are mature, and (with `required_script`) that pay exactly that
// script, until their total reaches `target`. Each key is hashed once per call.
Result<CoinSelection> select_spendable_coins(std::span<const WalletKey> keys,
                                             const chain::ChainState& chain,
                                             uint32_t coinbase_maturity, uint64_t target,
                                             const std::optional<chain::Bytes>& required_script);

// The default key first (when `default_index` is valid), then the rest in file order.
std::vector<const WalletKey*> ordered_wallet_keys(const WalletFile& wallet);

// The first address (in ordered_wallet_keys order) whose own coins reach `target`.
Result<FundingSource> select_single_funding_address(const WalletFile& wallet,
                                                    const chain::ChainState& chain,
                                                    const config::Config& config,
                                                    uint64_t target);

// One unsigned input per coin: its outpoint, an empty script, sequence 0xFFFFFFFF.
std::vector<chain::TxIn> txins_from_selected_coins(std::span<const SelectedCoin> coins);

// 76 A9 14 <payload> 88 AC.
chain::Bytes p2pkh_script_for_key(const chain::Address& address);

// The value of the UTXO entries paying the keys' addresses (each address counted once): the
// mature ones, and all of them with the immature coinbase coins, from one walk of the set.
// Mempool spends are not subtracted.
struct WalletUtxoBalances {
  uint64_t spendable = 0;
  uint64_t total = 0;
};
Result<WalletUtxoBalances> wallet_utxo_balances(std::span<const WalletKey> keys,
                                                std::span<const chain::Block> blocks,
                                                const chain::UtxoSet& utxos,
                                                uint32_t coinbase_maturity);

inline constexpr size_t kMaxMultiSendRecipients = 256;

// Pays every recipient its amount from the wallet's coins, change to the default key, and
// signs. The fee is what the inputs exceed the outputs by: `fee`, and the change as well when
// it is too small to be an output.
Result<chain::Transaction> build_multi_send_transaction(
    const WalletFile& wallet, const chain::ChainState& chain, const config::Config& config,
    const std::vector<std::pair<chain::Address, uint64_t>>& recipients, uint64_t fee);

// Pool create, top-up, commission and rename markers among the outputs.
size_t count_pool_actions(std::span<const chain::TxOut> outputs);

// For a pool action or pool share, the pool rules' verdict at `height` (the next block's)
// against the chain and the mempool's other shares; any other transaction passes at once.
Status precheck_pool_transaction(const chain::Transaction& tx, const chain::ChainState& chain,
                                 uint32_t height, const config::Config& config);

// The one change step of every builder: appends the change paying `script`, or nothing when
// it is 0 or below the relay policy's dust threshold. Such change would make the node refuse
// the whole payment, and an output worth less than the fee of spending it is never spent; it
// stays in the transaction as fee instead. Every protocol rule asks a fee of at least its
// figure, never an exact one, so a little more breaks none. "amount exceeds MAX_MONEY" above
// the money limit.
Status append_change_output(std::vector<chain::TxOut>& outputs, const config::Config& config,
                            uint64_t change, const chain::Bytes& script);

// The same to the wallet's default key, which is looked up only when an output is made:
// "wallet empty" without one, the address texts, "address prefix mismatch".
Status append_default_key_change_output(std::vector<chain::TxOut>& outputs,
                                        const WalletFile& wallet, const config::Config& config,
                                        uint64_t change);

}  // namespace orv::wallet
