/*
 * Chooses which unspent outputs pay an amount and builds the payment around them. The UTXO set
 * flows through select_spendable_coins, which drops coins that are mempool-spent, immature or not
 * the wallet's, into a CoinSelection; what its total holds beyond the target goes to the change
 * step, and its coins become the inputs. Nothing is reserved or remembered between calls, so two
 * payments built from the same snapshot can pick the same coins until the first one shows up in
 * the mempool. The balance walk is separate: it matches scripts made from the keys' addresses
 * instead of hashing public keys.
 */
#include "wallet/coin_selection.h"

#include <fmt/format.h>

#include <array>
#include <cstring>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "records/amount.h"
#include "records/hashing.h"
#include "chain/script.h"
#include "mempool/relay_policy.h"
#include "mining/template_protocols.h"
#include "util/text.h"
#include "wallet/signing.h"

namespace orv::wallet {
namespace {

constexpr std::string_view kInsufficient =
    "insufficient spendable balance; wait for pending txs to confirm or lower the amount";
constexpr std::string_view kInsufficientRequired =
    "insufficient spendable ORV on the required source address; wait for pending txs to "
    "confirm or send tiny ORV dust to that same address";
// Reported once every address has been tried; the reason each single selection failed is not
// carried along.
constexpr std::string_view kNoSingleAddress =
    "no single wallet address has enough spendable ORV for this authorized transaction; wait "
    "for pending txs or fund one address with enough ORV dust";

// The key hash of a stored public key, or the text that makes a lookup reaching it fail.
Result<chain::Hash20> stored_key_hash(const WalletKey& key) {
  ORV_ASSIGN_OR_RETURN(auto compressed, stored_public_key(key));
  return chain::hash160(compressed);
}

// Owner lookup with every key hashed once. Answers exactly as trying the keys in order
// would: the first key with the hash wins unless a broken key stands before it.
class KeyOwnerIndex {
 public:
  explicit KeyOwnerIndex(std::span<const WalletKey> keys) : first_broken_(keys.size()) {
    for (size_t i = 0; i < keys.size(); ++i) {
      auto hash = stored_key_hash(keys[i]);
      if (!hash.ok()) {
        if (i < first_broken_) {
          first_broken_ = i;
          broken_error_ = std::move(hash).error();
        }
        break;  // no key after a broken one is ever reached
      }
      by_hash_.emplace(*hash, i);  // keeps the first index of a repeated key
    }
  }

  // A hit always stands before any broken key, because indexing stopped there. A miss would have
  // run into the broken key, so it gives that key's error rather than "no owner". With keys A,
  // broken, C: A's hash gives 0, while C's hash and a stranger's both give the error.
  Result<std::optional<size_t>> owner(const chain::Hash20& key_hash) const {
    auto it = by_hash_.find(key_hash);
    if (it != by_hash_.end()) return std::optional<size_t>(it->second);
    if (broken_error_) return *broken_error_;
    return std::optional<size_t>();
  }

 private:
  struct Hash20Hasher {
    // The first 8 of the 20 bytes are enough for a bucket, since a key hash is already evenly
    // spread; equality still compares the whole hash. The memcpy avoids an unaligned read.
    size_t operator()(const chain::Hash20& h) const noexcept {
      uint64_t v;
      std::memcpy(&v, h.data(), sizeof v);
      return static_cast<size_t>(v);
    }
  };
  std::unordered_map<chain::Hash20, size_t, Hash20Hasher> by_hash_;
  size_t first_broken_;
  std::optional<Error> broken_error_;
};

// Zero is tested on its own because a threshold of 0 would otherwise let an empty output through.
// The threshold itself still makes an output: at a threshold of 100, change of 100 is paid out and
// 99 is left as fee.
bool change_makes_output(const config::Config& config, uint64_t change) {
  return change != 0 && change >= mempool::policy_dust_threshold_atoms(config);
}

bool is_mature(const chain::CoinRecord& coin, uint32_t tip_height, uint32_t maturity) {
  if (!coin.is_coinbase) return true;
  // A coin recorded above the tip counts as age 0; the plain subtraction would wrap to a huge age
  // and make it mature. With maturity 100, a coinbase at height 50 is immature at tip 149 (age 99)
  // and mature at tip 150.
  const uint32_t age = coin.height > tip_height ? 0 : tip_height - coin.height;
  return age >= maturity;
}

}  // namespace

OutPointSet collect_spent_outpoints(std::span<const chain::Transaction> transactions) {
  OutPointSet spent;
  for (const chain::Transaction& tx : transactions) {
    for (const chain::TxIn& in : tx.inputs) {
      // A null outpoint names no coin, so it has no place among the spent ones.
      if (!in.previous_output.is_null()) spent.insert(in.previous_output);
    }
  }
  return spent;
}

// Hashes keys only until one matches, which suits a single lookup; select_spendable_coins asks for
// many coins and uses KeyOwnerIndex instead. A broken key behind the match goes unnoticed.
Result<std::optional<size_t>> find_wallet_key_for_script(std::span<const WalletKey> keys,
                                                         std::span<const uint8_t> script) {
  const std::optional<chain::Hash20> wanted = chain::p2pkh_key_hash(script);
  if (!wanted) return std::optional<size_t>();
  for (size_t i = 0; i < keys.size(); ++i) {
    ORV_ASSIGN_OR_RETURN(chain::Hash20 hash, stored_key_hash(keys[i]));
    if (hash == *wanted) return std::optional<size_t>(i);
  }
  return std::optional<size_t>();
}

// Takes coins greedily in the set's order, with no attempt at the smallest change. For a target of
// 100 and coins of 30, 50 and 40, all three are taken, the total is 120, and the caller has 20 to
// return as change.
Result<CoinSelection> select_spendable_coins(std::span<const WalletKey> keys,
                                             const chain::ChainState& chain,
                                             uint32_t coinbase_maturity, uint64_t target,
                                             const std::optional<chain::Bytes>& required_script) {
  const OutPointSet mempool_spent = collect_spent_outpoints(*chain.mempool);
  const uint32_t tip = chain::chain_tip_height(chain);
  const KeyOwnerIndex owners(keys);
  CoinSelection selection;
  for (const auto& [outpoint, coin] : *chain.utxos) {
    if (mempool_spent.count(outpoint)) continue;
    if (!is_mature(coin, tip, coinbase_maturity)) continue;
    const chain::Bytes& script = coin.tx_out.script_pubkey;
    if (required_script && script != *required_script) continue;
    const std::optional<chain::Hash20> key_hash = chain::p2pkh_key_hash(script);
    if (!key_hash) continue;
    // An error here ends the whole selection. With a broken key in the wallet, that happens at the
    // first coin no earlier key owns, even a stranger's, unless the target was reached before it.
    ORV_ASSIGN_OR_RETURN(std::optional<size_t> owner, owners.owner(*key_hash));
    if (!owner) continue;
    // Compared by subtraction, because adding first could wrap and hide the overflow.
    if (coin.tx_out.value > std::numeric_limits<uint64_t>::max() - selection.total) {
      return Error("selection overflow");
    }
    selection.total += coin.tx_out.value;
    selection.coins.push_back(SelectedCoin{outpoint, script, coin.tx_out.value, coin.height,
                                           coin.is_coinbase, *owner});
    // Tested only after a coin was added, so a target of 0 still takes one coin, and fails when
    // the wallet has none to give.
    if (selection.total >= target) return selection;
  }
  return Error(std::string(required_script ? kInsufficientRequired : kInsufficient));
}

// The pointers lead into `wallet.keys`: they hold only while the wallet lives and its key list is
// not changed.
std::vector<const WalletKey*> ordered_wallet_keys(const WalletFile& wallet) {
  std::vector<const WalletKey*> out;
  out.reserve(wallet.keys.size());
  // An index past the end counts as no default, which leaves plain file order.
  const bool has_default = wallet.default_index && *wallet.default_index < wallet.keys.size();
  if (has_default) out.push_back(&wallet.keys[*wallet.default_index]);
  for (size_t i = 0; i < wallet.keys.size(); ++i) {
    if (has_default && i == *wallet.default_index) continue;
    out.push_back(&wallet.keys[i]);
  }
  return out;
}

Result<FundingSource> select_single_funding_address(const WalletFile& wallet,
                                                    const chain::ChainState& chain,
                                                    const config::Config& config,
                                                    uint64_t target) {
  const std::vector<const WalletKey*> keys = ordered_wallet_keys(wallet);
  if (keys.empty()) return Error("wallet empty");
  for (const WalletKey* key : keys) {
    // A malformed address or one of another network ends the search with an error instead of being
    // skipped, but only if it is reached before an address that can pay.
    ORV_ASSIGN_OR_RETURN(chain::Address address, chain::parse_address(key->address));
    if (address.hrp != config.network.address_prefix) return Error("address prefix mismatch");
    // All keys are passed, not just this one, so that each coin's owner index refers to
    // `wallet.keys`, the list used for signing. The required script is what narrows the selection
    // to one address.
    auto selection = select_spendable_coins(wallet.keys, chain,
                                            config.consensus.coinbase_maturity, target,
                                            p2pkh_script_for_key(address));
    if (selection.ok()) return FundingSource{std::move(address), std::move(selection).value()};
  }
  return Error(std::string(kNoSingleAddress));
}

// Input i spends coin i. Keep that order, as the same coin list is handed to signing next to these
// inputs.
std::vector<chain::TxIn> txins_from_selected_coins(std::span<const SelectedCoin> coins) {
  std::vector<chain::TxIn> inputs;
  inputs.reserve(coins.size());
  for (const SelectedCoin& coin : coins) {
    inputs.push_back(chain::TxIn{coin.outpoint, {}, 0xFFFFFFFF});
  }
  return inputs;
}

// Only the payload enters the script. The address prefix is lost here, so a caller that cares
// about the network checks it beforehand.
chain::Bytes p2pkh_script_for_key(const chain::Address& address) {
  return chain::p2pkh_script(address.payload);
}

Result<WalletUtxoBalances> wallet_utxo_balances(std::span<const WalletKey> keys,
                                                std::span<const chain::Block> blocks,
                                                const chain::UtxoSet& utxos,
                                                uint32_t coinbase_maturity) {
  // The wallet's scripts, each once. A wallet of a few keys compares a coin's script with
  // each of them instead of hashing it; a larger one looks it up.
  constexpr size_t kComparedScripts = 16;
  std::vector<chain::Bytes> own;
  std::unordered_set<std::string> scripts;
  for (const WalletKey& key : keys) {
    ORV_ASSIGN_OR_RETURN(chain::Address address, chain::parse_address(key.address));
    chain::Bytes script = p2pkh_script_for_key(address);
    // Only a script of the size walked below can match a coin.
    if (script.size() != chain::kP2pkhScriptSize) continue;
    // The set turns away an address listed twice, which keeps `own` free of repeats. The
    // characters were copied into the set, so the script can still be moved.
    if (scripts.emplace(script.begin(), script.end()).second) own.push_back(std::move(script));
  }
  // Up to 16 distinct scripts are compared one by one; from 17 on the hash set is used.
  const bool compared = own.size() <= kComparedScripts;
  // Takes a block's height to be its index, so `blocks` has to start at height 0: 151 blocks put
  // the tip at 150. An empty chain counts as tip 0.
  const uint32_t tip = blocks.empty() ? 0 : static_cast<uint32_t>(blocks.size() - 1);
  // The whole supply fits in 64 bits; a sum past it can only come from a broken set.
  const auto add = [](uint64_t sum, uint64_t value) {
    return value > std::numeric_limits<uint64_t>::max() - sum
               ? std::numeric_limits<uint64_t>::max()
               : sum + value;
  };
  WalletUtxoBalances sums;
  std::string probe;
  // Expects a script of exactly kP2pkhScriptSize bytes, since the memcmp reads that many without
  // looking at the size. The walk below filters for it before a coin enters the batch.
  const auto count = [&](const chain::CoinRecord& coin) {
    const chain::Bytes& script = coin.tx_out.script_pubkey;
    bool mine = false;
    if (compared) {
      for (const chain::Bytes& candidate : own) {
        if (std::memcmp(candidate.data(), script.data(), chain::kP2pkhScriptSize) == 0) {
          mine = true;
          break;
        }
      }
    } else {
      // One string is reused for each lookup, so its buffer is not allocated anew for every coin.
      probe.assign(script.begin(), script.end());
      mine = scripts.count(probe) != 0;
    }
    if (!mine) return;
    sums.total = add(sums.total, coin.tx_out.value);
    if (is_mature(coin, tip, coinbase_maturity))
      sums.spendable = add(sums.spendable, coin.tx_out.value);
  };
  // Every coin's script lies elsewhere in memory, most of them missing the caches: they are
  // fetched a batch ahead of being read, so that the walk waits for them together.
  constexpr size_t kBatch = 16;
  // Holds pointers to the set's own entries, which stay valid because nothing changes the set
  // during the walk.
  std::array<const chain::CoinRecord*, kBatch> batch{};
  size_t held = 0;
  for (const auto& [outpoint, coin] : utxos) {
    const chain::Bytes& script = coin.tx_out.script_pubkey;
    if (script.size() != chain::kP2pkhScriptSize) continue;
    __builtin_prefetch(script.data());
    batch[held++] = &coin;
    if (held == kBatch) {
      for (const chain::CoinRecord* c : batch) count(*c);
      held = 0;
    }
  }
  // The last batch is rarely full: 35 matching coins make two batches of 16 and leave 3, which
  // would be missing from the sums without this loop.
  for (size_t i = 0; i < held; ++i) count(*batch[i]);
  return sums;
}

size_t count_pool_actions(std::span<const chain::TxOut> outputs) {
  static constexpr std::string_view kActions[] = {"POOLCREATE1|", "POOLTOPUP1|",
                                                  "POOLCOMMISSION1|", "POOLRENAME1|"};
  size_t count = 0;
  for (const chain::TxOut& out : outputs) {
    const std::string_view text(reinterpret_cast<const char*>(out.script_pubkey.data()),
                                out.script_pubkey.size());
    // The tag must open the script, and an output counts at most once.
    for (std::string_view tag : kActions) {
      if (text.starts_with(tag)) {
        ++count;
        break;
      }
    }
  }
  return count;
}

Status precheck_pool_transaction(const chain::Transaction& tx, const chain::ChainState& chain,
                                 uint32_t height, const config::Config& config) {
  // Both tests are needed: the four markers do not cover a pool share, which is recognised by its
  // own check.
  if (count_pool_actions(tx.outputs) == 0 && !chain::is_pool_share_transaction(tx)) return {};
  return mining::installed_template_protocols()->precheck_pool_transaction(tx, chain, height,
                                                                          config);
}

Status append_change_output(std::vector<chain::TxOut>& outputs, const config::Config& config,
                            uint64_t change, const chain::Bytes& script) {
  // Leaving the change out is a success too. A caller that must know whether an output was added
  // has to compare the size of `outputs` before and after.
  if (!change_makes_output(config, change)) return {};
  if (change > chain::kMaxMoney) return Error("amount exceeds MAX_MONEY");
  outputs.push_back(chain::TxOut{change, script});
  return {};
}

Status append_default_key_change_output(std::vector<chain::TxOut>& outputs,
                                        const WalletFile& wallet, const config::Config& config,
                                        uint64_t change) {
  // Asked here as well as in append_change_output, so that a payment with no change or only dust
  // goes through in a wallet without a usable default key.
  if (!change_makes_output(config, change)) return {};
  // Unlike ordered_wallet_keys, this does not fall back to another key when the default is absent
  // or out of range.
  if (!wallet.default_index || *wallet.default_index >= wallet.keys.size()) {
    return Error("wallet empty");
  }
  ORV_ASSIGN_OR_RETURN(chain::Address address,
                       chain::parse_address(wallet.keys[*wallet.default_index].address));
  if (address.hrp != config.network.address_prefix) return Error("address prefix mismatch");
  return append_change_output(outputs, config, change, p2pkh_script_for_key(address));
}

Result<chain::Transaction> build_multi_send_transaction(
    const WalletFile& wallet, const chain::ChainState& chain, const config::Config& config,
    const std::vector<std::pair<chain::Address, uint64_t>>& recipients, uint64_t fee) {
  if (recipients.empty()) return Error("multi-send requires at least one recipient");
  if (recipients.size() > kMaxMultiSendRecipients) {
    return Error(fmt::format("multi-send supports at most {} entries", kMaxMultiSendRecipients));
  }
  // The recipients are fully checked and summed before any coin is looked at. Payments of 70 and
  // 20 with a fee of 5 make a target of 95; a single coin of 100 then leaves change of 5, and if
  // that is dust the fee becomes 10.
  uint64_t sum = 0;
  for (const auto& [address, amount] : recipients) {
    if (address.hrp != config.network.address_prefix) return Error("recipient network mismatch");
    if (amount == 0) return Error("multi-send amount must be non-zero");
    if (amount > std::numeric_limits<uint64_t>::max() - sum) {
      return Error("multi-send amount overflow");
    }
    sum += amount;
  }
  if (fee > std::numeric_limits<uint64_t>::max() - sum) return Error("multi-send target overflow");
  const uint64_t target = sum + fee;
  ORV_ASSIGN_OR_RETURN(CoinSelection selection,
                       select_spendable_coins(wallet.keys, chain, config.consensus.coinbase_maturity,
                                              target, std::nullopt));
  chain::Transaction tx;
  tx.version = 1;
  tx.locktime = 0;
  for (const auto& [address, amount] : recipients) {
    tx.outputs.push_back(chain::TxOut{amount, p2pkh_script_for_key(address)});
  }
  // Comes after the recipients, so output i pays recipient i and change, if there is any, is last.
  // The subtraction cannot wrap, because a successful selection reaches at least the target.
  ORV_TRY(append_default_key_change_output(tx.outputs, wallet, config, selection.total - target));
  tx.inputs = txins_from_selected_coins(selection.coins);
  // Signing is the last step, when inputs and outputs are complete. The owner indexes in the coins
  // refer to this same key list.
  return sign_transaction_inputs(std::move(tx), selection.coins, wallet.keys);
}

}  // namespace orv::wallet
