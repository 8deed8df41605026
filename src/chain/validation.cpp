#include "chain/validation.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "chain/block_input_checks.h"
#include "chain/block_preparation.h"
#include "chain/connect_with_txid.h"
#include "chain/difficulty.h"
#include "chain/epochs.h"
#include "chain/genesis.h"
#include "chain/prepared_block.h"
#include "chain/protocol_lane.h"
#include "chain/script.h"
#include "chain/signature_cache.h"
#include "chain/signature_check_queue.h"
#include "records/amount.h"
#include "util/operation_context.h"
#include "util/text.h"

namespace orv::chain {
namespace {

constexpr uint32_t kU32Max = std::numeric_limits<uint32_t>::max();

uint32_t future_time_limit(const config::Config& config, uint32_t now) {
  const uint64_t limit = uint64_t{now} + config.consensus.max_future_time_secs;
  return static_cast<uint32_t>(std::min<uint64_t>(limit, kU32Max));
}

// The working set of check 12, copied: the coins of the base set that the block's
// transactions touch (every spent and every created outpoint). Lookups and connects on it
// behave as on a full copy of the base set, at the cost of the block's size rather than the
// set's.
UtxoSet working_set_of(std::span<const Transaction> transactions, std::span<const Hash32> txids,
                       const UtxoSet& base) {
  UtxoSet working;
  size_t touched = 0;
  for (size_t i = 1; i < transactions.size(); ++i) {
    touched += transactions[i].inputs.size() + transactions[i].outputs.size();
  }
  working.reserve(touched);
  auto copy_from_base = [&](const OutPoint& outpoint) {
    auto it = base.find(outpoint);
    if (it != base.end()) working.emplace(it->first, it->second);
  };
  for (size_t i = 1; i < transactions.size(); ++i) {
    const Transaction& tx = transactions[i];
    for (const TxIn& input : tx.inputs) copy_from_base(input.previous_output);
    for (size_t vout = 0; vout < tx.outputs.size(); ++vout) {
      copy_from_base(OutPoint{txids[i], static_cast<uint32_t>(vout)});
    }
  }
  return working;
}

// The coins of a base set spent so far, by address: a table open-addressed over one array
// sized for the block's inputs (each input marks one coin at most), so that marking a coin
// costs no allocation.
class SpentCoinAddresses {
 public:
  explicit SpentCoinAddresses(size_t inputs) {
    if (inputs == 0) return;
    while ((size_t{1} << bits_) < 2 * inputs) ++bits_;
    slots_.assign(size_t{1} << bits_, nullptr);
  }
  bool contains(const CoinRecord* coin) const {
    if (slots_.empty()) return false;
    for (size_t at = slot_of(coin);; at = (at + 1) & mask()) {
      if (slots_[at] == coin) return true;
      if (slots_[at] == nullptr) return false;
    }
  }
  // At most as many coins as the inputs it was made for.
  void insert(const CoinRecord* coin) {
    for (size_t at = slot_of(coin);; at = (at + 1) & mask()) {
      if (slots_[at] == coin) return;
      if (slots_[at] == nullptr) {
        slots_[at] = coin;
        return;
      }
    }
  }

 private:
  size_t mask() const { return slots_.size() - 1; }
  size_t slot_of(const CoinRecord* coin) const {
    return static_cast<size_t>((reinterpret_cast<uintptr_t>(coin) * 0x9E3779B97F4A7C15ull) >>
                               (64 - bits_));
  }

  unsigned bits_ = 4;
  std::vector<const CoinRecord*> slots_;
};

// A node of a coin set holding the coin of `out` at `outpoint`, made from the last of
// `spare` (nodes of coins spent before): its script buffer is taken over as well, so that a
// coin costs no allocation once the replay has spent as many as it creates.
UtxoSet::node_type reused_coin_node(std::vector<UtxoSet::node_type>& spare,
                                    const OutPoint& outpoint, const TxOut& out, uint32_t height,
                                    bool is_coinbase) {
  UtxoSet::node_type node = std::move(spare.back());
  spare.pop_back();
  node.key() = outpoint;
  CoinRecord& coin = node.mapped();
  coin.tx_out.value = out.value;
  coin.tx_out.script_pubkey.assign(out.script_pubkey.begin(), out.script_pubkey.end());
  coin.height = height;
  coin.is_coinbase = is_coinbase;
  return node;
}

// Adds the coin of `out` at `outpoint` to `coins`, its node taken from `spare` (when given)
// while it has any; false when `coins` holds that outpoint already.
bool add_coin(UtxoSet& coins, std::vector<UtxoSet::node_type>* spare, const OutPoint& outpoint,
              const TxOut& out, uint32_t height, bool is_coinbase) {
  if (spare != nullptr && !spare->empty()) {
    return coins.insert(reused_coin_node(*spare, outpoint, out, height, is_coinbase)).inserted;
  }
  return coins.try_emplace(outpoint, CoinRecord{out, height, is_coinbase}).second;
}

// The working set of check 12 without the copy: the set before the block, which stays
// untouched, less the coins of it that the block's transactions after the coinbase have
// spent so far, plus the coins they have created so far. Lookups and connects on it answer
// as on a copy of the whole set, at the cost of the block's own coins.
class BlockCoins final : public UtxoView {
 public:
  // For the block of `transactions` (txids `txids`, block order) with `inputs` inputs after
  // its coinbase. `room` is an empty set whose buckets the created coins may take; `spare`,
  // when given, nodes that connect() makes the created coins from while it has any.
  BlockCoins(const UtxoSet& base, std::span<const Transaction> transactions,
             std::span<const Hash32> txids, size_t inputs, UtxoSet room = {},
             std::vector<UtxoSet::node_type>* spare = nullptr)
      : base_(base), created_(std::move(room)), spare_(spare), spent_from_base_(inputs),
        first_output_(transactions.size(), 0), first_input_(transactions.size(), 0),
        base_at_inputs_(inputs, nullptr) {
    size_t outputs = 0;
    size_t spends = 0;
    for (size_t i = 1; i < transactions.size(); ++i) {
      first_output_[i] = outputs;
      outputs += transactions[i].outputs.size();
      first_input_[i] = spends;
      spends += transactions[i].inputs.size();
    }
    created_.reserve(outputs);
    // The base set's coins at the outpoints the block creates, looked up together: nearly
    // all are misses spread over the whole set, and one loop of independent lookups waits
    // for memory once rather than once per transaction.
    base_at_created_.reserve(outputs);
    for (size_t i = 1; i < transactions.size(); ++i) {
      for (size_t vout = 0; vout < transactions[i].outputs.size(); ++vout) {
        auto it = base.find(OutPoint{txids[i], static_cast<uint32_t>(vout)});
        base_at_created_.push_back(it == base.end() ? nullptr : &it->second);
      }
    }
    // The same for the coins the inputs spend, most of them hits spread as widely.
    for (size_t i = 1; i < transactions.size(); ++i) {
      const std::vector<TxIn>& inputs = transactions[i].inputs;
      for (size_t k = 0; k < inputs.size(); ++k) {
        auto it = base.find(inputs[k].previous_output);
        base_at_inputs_[first_input_[i] + k] = it == base.end() ? nullptr : &it->second;
      }
    }
  }

  // find_coin() of the outpoint that input `k` of the transaction at `index` spends.
  const CoinRecord* input_coin(size_t index, size_t k, const OutPoint& outpoint) const {
    if (!created_.empty()) {
      auto it = created_.find(outpoint);
      if (it != created_.end()) return &it->second;
    }
    return unspent(base_at_inputs_[first_input_[index] + k]);
  }

  const CoinRecord* find_coin(const OutPoint& outpoint) const override {
    if (!created_.empty()) {
      auto it = created_.find(outpoint);
      if (it != created_.end()) return &it->second;
    }
    return unspent_in_base(outpoint);
  }

  // connect_transaction_utxos of the transaction at `index` (after the coinbase) onto these
  // coins, with its errors in their order. The coins of the block it spends go to the end of
  // `spent` (when given) instead of being freed; those of the base set stay where they are.
  Status connect(size_t index, const Transaction& tx, const Hash32& txid, uint32_t height,
                 std::vector<UtxoSet::node_type>* spent) {
    if (is_pool_share_transaction(tx)) return {};
    for (size_t k = 0; k < tx.inputs.size(); ++k) {
      UtxoSet::node_type node = created_.extract(tx.inputs[k].previous_output);
      if (!node.empty()) {
        if (spent != nullptr) spent->push_back(std::move(node));
        continue;
      }
      const CoinRecord* coin = unspent(base_at_inputs_[first_input_[index] + k]);
      if (coin == nullptr) return Error("missing UTXO during connect");
      spent_from_base_.insert(coin);
    }
    const CoinRecord* const* in_base = base_at_created_.data() + first_output_[index];
    for (size_t i = 0; i < tx.outputs.size(); ++i) {
      const OutPoint key{txid, static_cast<uint32_t>(i)};
      const bool taken = created_.count(key) != 0 ||
                         (in_base[i] != nullptr && !spent_from_base_.contains(in_base[i]));
      if (taken) return Error("duplicate created outpoint");
      add_coin(created_, spare_, key, tx.outputs[i], height, false);
    }
    return {};
  }

  // The coins created and not spent again: what the block adds to the set besides its
  // coinbase.
  UtxoSet take_created() { return std::move(created_); }

 private:
  const CoinRecord* unspent_in_base(const OutPoint& outpoint) const {
    auto it = base_.find(outpoint);
    return it == base_.end() ? nullptr : unspent(&it->second);
  }
  // `coin` (of the base set, or null) unless the block spent it already.
  const CoinRecord* unspent(const CoinRecord* coin) const {
    return coin == nullptr || spent_from_base_.contains(coin) ? nullptr : coin;
  }

  const UtxoSet& base_;
  UtxoSet created_;
  std::vector<UtxoSet::node_type>* spare_;
  SpentCoinAddresses spent_from_base_;
  // Per transaction, where its outputs start in base_at_created_ and its inputs in
  // base_at_inputs_.
  std::vector<size_t> first_output_;
  std::vector<size_t> first_input_;
  std::vector<const CoinRecord*> base_at_created_;
  std::vector<const CoinRecord*> base_at_inputs_;
};

Result<uint64_t> add_required_fee(uint64_t sum, Result<uint64_t> part) {
  if (!part.ok()) return std::move(part).error();
  if (*part > std::numeric_limits<uint64_t>::max() - sum) return Error("extra miner fee overflow");
  return sum + *part;
}

// The block fee of a transaction after the coinbase whose inputs exceed its outputs by
// `delta`: less what its melt burns, and at least what its protocol actions owe the miner.
Result<uint64_t> miner_fee_after_protocols(const ProtocolRules& rules, const config::Config& config,
                                           const Transaction& tx, uint32_t height,
                                           uint64_t delta) {
  // No burn and nothing owed: every rule answers 0 for such a transaction.
  if (!rules.may_act_on_transaction(tx)) return delta;
  ORV_ASSIGN_OR_RETURN(const uint64_t burn,
                       rules.check_infusion_marker_rule(config, tx.outputs, height));
  if (delta < burn) return Error("ORV melt burn exceeds transaction input-output delta");
  const uint64_t fee = delta - burn;

  ORV_ASSIGN_OR_RETURN(uint64_t required, rules.ons_miner_split_fee(config, tx.outputs, height));
  ORV_ASSIGN_OR_RETURN(required,
                       add_required_fee(required,
                                        rules.check_library_fees(config, tx.outputs, height)));
  ORV_ASSIGN_OR_RETURN(
      required,
      add_required_fee(required, rules.vuk_swap_protocol_fee(config, tx.outputs, height)));
  if (fee < required) {
    return Error(fmt::format("miner fee underpayment: required {} atoms as block fee, got {}",
                             required, fee));
  }
  return fee;
}

// The results this data directory's processes know, which every validation adds to so that
// the next commit stores them. Only a replay of a stored chain takes checks from them: a
// validation of new blocks finds little there, and its cost stays the one it measures.
std::shared_ptr<SignatureCache> known_signatures(const config::Config& config) {
  return signature_cache_for(config.node.data_dir);
}
using CacheUse = SignatureCheckBatch::CacheUse;

// The outcome of a block once its signature checks are in. Every check in the batch stands
// before whatever failed later in the sequential order, so a failed check decides.
template <typename T>
Result<T> settled(SignatureCheckBatch& signatures, Result<T> outcome) {
  if (!signatures.settle()) return Error(std::string(kSignatureVerificationFailed));
  return outcome;
}

// Whether the header's hash (`hash`) meets the target its bits encode.
Result<bool> proof_of_work_met(const BlockHeader& header, const Hash32& hash) {
  ORV_ASSIGN_OR_RETURN(const TargetBytes target, compact_to_target_bytes(header.bits));
  return hash_meets_target(hash, target);
}

// Where a failure stands among a block's checks: those before its transactions at 0, then
// for each transaction after the coinbase (at `index`) its input and fee checks and, after
// them, its connection onto the block's coins; the coinbase's own checks after every
// transaction.
size_t rule_checks_position(size_t index) { return 2 * index; }
size_t connection_position(size_t index) { return 2 * index + 1; }
// The transaction whose connection stands at `position` (from connection_position()).
size_t connected_transaction(size_t position) { return (position - 1) / 2; }
size_t coinbase_checks_position(size_t transactions) { return 2 * transactions; }

// The checks of the transaction at `index` (after the coinbase) between the recording of its
// inputs and its connection: its input checks against `coins` with their signatures on
// `signatures`, then its fee to the block, which it answers (and records in `checks`).
Result<uint64_t> transaction_rule_checks(const Transaction& tx, size_t index, const UtxoView& coins,
                                         uint32_t height, const config::Config& config,
                                         const ProtocolRules& rules,
                                         const ProtocolRules& installed_rules,
                                         SignatureCheckBatch& signatures,
                                         BlockInputChecks* checks) {
  ORV_ASSIGN_OR_RETURN(const uint64_t delta, verify_transaction_inputs(tx, coins, height, config,
                                                                       signatures, installed_rules));
  if (checks != nullptr) checks->record_fee(index, delta);
  return miner_fee_after_protocols(rules, config, tx, height, delta);
}

// The checks after every transaction: the coinbase's sanity, and its claim against the fees
// of the others (`fee_total`) and the subsidy.
Status coinbase_checks(const Block& block, uint32_t height, const config::Config& config,
                       u128 fee_total) {
  const Transaction& coinbase = block.transactions.front();
  ORV_TRY(check_transaction_sanity(coinbase, config.consensus.max_money_atoms));
  u128 claimed = 0;
  for (const TxOut& out : coinbase.outputs) claimed += out.value;
  if (claimed > fee_total + block_subsidy(config, height)) return Error("coinbase overclaim");
  return {};
}

// The block checks with the ECDSA checks of step 12 handed to `signatures`; the caller
// settles the batch before it believes the outcome. `txids` receives the transactions'
// txids in block order, and `checks` (when given) what the input checks found, over them:
// it points at the coins spent, those the block created moved to `spent`, the others still
// in `utxos`. With `prepared` (made from this block) its hashes are taken instead of computed
// here. `working_out`, when given, receives the coins the block's transactions after the
// coinbase created and left unspent. Without `txid_set_wanted` the set answered is empty.
// Without `signatures` (and with `checks`) the transactions' rule checks and the coinbase's
// are left out, for the caller to run over `checks` (replay_rule_checks()). `failed_at`,
// when given, receives the position of a failure (rule_checks_position() and the others).
// With `before_coins_only` only the checks before the transactions' coins run (and `txids`
// is filled), for a replay that connects the coins itself (connect_replayed_coins()).
Result<TxidSet> check_block_with_rules(const Block& block, const UtxoSet& utxos,
                                       const Hash32& expected_prev_hash, uint32_t height,
                                       uint32_t expected_bits, const config::Config& config,
                                       const ProtocolRules& rules, uint32_t now,
                                       SignatureCheckBatch* signatures,
                                       std::vector<Hash32>& txids, BlockInputChecks* checks,
                                       std::vector<UtxoSet::node_type>* spent,
                                       const PreparedBlock* prepared = nullptr,
                                       UtxoSet* working_out = nullptr,
                                       bool txid_set_wanted = true,
                                       std::vector<UtxoSet::node_type>* spare = nullptr,
                                       size_t* failed_at = nullptr,
                                       bool before_coins_only = false) {
  if (failed_at != nullptr) *failed_at = 0;
  const BlockHeader& header = block.header;
  const std::vector<Transaction>& txs = block.transactions;

  if (txs.empty()) return Error("empty block");
  if (txs.size() > config.consensus.max_block_transactions) {
    return Error("too many block transactions");
  }
  const uint32_t required_version = expected_block_version(config, height);
  if (header.version != required_version) {
    return Error(fmt::format("bad block version for {} at #{}: expected {}, got {}",
                             protocol_epoch_name(config.network.name, height), height,
                             required_version, header.version));
  }
  if (header.prev_block_hash != expected_prev_hash) return Error("bad prev hash");
  if (header.bits != expected_bits) {
    return Error(fmt::format("bad bits: expected {:#x}, got {:#x}", expected_bits, header.bits));
  }

  txids.clear();
  if (prepared != nullptr) {
    txids = prepared->txids;
    if (signatures != nullptr) signatures->use_prepared(*prepared);
  } else {
    txids.reserve(txs.size());
    for (const Transaction& tx : txs) txids.push_back(compute_txid(tx));
  }
  const Hash32 merkle_root =
      prepared != nullptr ? prepared->merkle_root : compute_merkle_root(txids);
  if (merkle_root != header.merkle_root) return Error("merkle mismatch");

  ORV_ASSIGN_OR_RETURN(const bool pow_ok,
                       prepared != nullptr ? proof_of_work_met(header, prepared->header_hash)
                                           : check_proof_of_work(header));
  if (!pow_ok) return Error("insufficient PoW");
  if (header.time > future_time_limit(config, now)) return Error("future timestamp");

  if (prepared != nullptr ? prepared->missing_coinbase : !is_coinbase_shaped(txs.front())) {
    return Error("missing coinbase");
  }
  if (prepared != nullptr) {
    if (prepared->extra_coinbase) return Error("extra coinbase");
  } else {
    for (size_t i = 1; i < txs.size(); ++i) {
      if (is_coinbase_shaped(txs[i])) return Error("extra coinbase");
    }
  }
  TxidSet txid_set;
  if (txid_set_wanted) {
    txid_set.reserve(txids.size());
    for (const Hash32& txid : txids) {
      if (!txid_set.insert(txid).second) return Error("duplicate txid");
    }
  } else if (prepared != nullptr ? prepared->duplicate_txid : has_duplicate_txid(txids)) {
    return Error("duplicate txid");
  }
  if (before_coins_only) return txid_set;

  const size_t inputs = signature_capacity(block);
  BlockCoins working(utxos, txs, txids, inputs,
                     working_out != nullptr && working_out->empty() ? std::move(*working_out)
                                                                     : UtxoSet{},
                     spare);
  // The input checks take the environment's provider, which stays the same for a block.
  const std::shared_ptr<const ProtocolRules> installed_rules =
      signatures != nullptr ? installed_protocol_rules() : nullptr;
  if (checks != nullptr) {
    checks->start(txids, txs.size(), inputs);
    spent->clear();
    spent->reserve(inputs);
  }
  u128 fee_total = 0;
  for (size_t i = 1; i < txs.size(); ++i) {
    const Transaction& tx = txs[i];
    if (checks != nullptr) {
      for (size_t k = 0; k < tx.inputs.size(); ++k) {
        checks->record_spent(i, working.input_coin(i, k, tx.inputs[k].previous_output));
      }
    }
    if (signatures != nullptr) {
      // The coins just recorded answer the transaction's own inputs without a search.
      std::optional<BlockInputChecks::SpentCoins> recorded;
      if (checks != nullptr) recorded.emplace(*checks, tx, i, &working);
      Result<uint64_t> fee = transaction_rule_checks(
          tx, i, recorded ? static_cast<const UtxoView&>(*recorded) : working, height, config,
          rules, *installed_rules, *signatures, checks);
      if (!fee.ok()) {
        if (failed_at != nullptr) *failed_at = rule_checks_position(i);
        return std::move(fee).error();
      }
      fee_total += *fee;
    }
    // The checks point at the coins spent, which must outlive the working set.
    Status connected = working.connect(i, tx, txids[i], height, checks != nullptr ? spent : nullptr);
    if (!connected.ok()) {
      if (failed_at != nullptr) *failed_at = connection_position(i);
      return std::move(connected).error();
    }
  }

  if (signatures != nullptr) {
    Status coinbase = coinbase_checks(block, height, config, fee_total);
    if (!coinbase.ok()) {
      if (failed_at != nullptr) *failed_at = coinbase_checks_position(txs.size());
      return std::move(coinbase).error();
    }
  }
  if (working_out != nullptr) *working_out = working.take_created();
  return txid_set;
}

}  // namespace

UtxoSet block_working_set(const Block& block, const UtxoSet& base) {
  std::vector<Hash32> txids;
  txids.reserve(block.transactions.size());
  for (const Transaction& tx : block.transactions) txids.push_back(compute_txid(tx));
  return working_set_of(block.transactions, txids, base);
}

UtxoSet block_working_set(std::span<const Transaction> transactions,
                          std::span<const Hash32> txids, const UtxoSet& base) {
  return working_set_of(transactions, txids, base);
}

Result<TxidSet> check_block_contextual(const Block& block, const UtxoSet& utxos,
                                       const Hash32& expected_prev_hash, uint32_t height,
                                       uint32_t expected_bits, const config::Config& config,
                                       uint32_t now) {
  SignatureCheckBatch signatures(signature_check_queue(), signature_capacity(block),
                                 known_signatures(config), CacheUse::kLearn);
  std::vector<Hash32> txids;
  return settled(signatures, check_block_with_rules(block, utxos, expected_prev_hash, height,
                                                    expected_bits, config,
                                                    *installed_protocol_rules(), now, &signatures,
                                                    txids, nullptr, nullptr));
}

namespace {

// The steps of a block before its protocol rules, against `utxos`, which they leave as it
// was; `checked` receives what the input checks found. With `prepared` (made from `block`) and
// `prefix_tip_hash` (the hash of prefix.back()) those hashes are taken instead of computed here.
// `working_out`, when given, receives the coins the block's transactions after the coinbase
// created and left unspent (what their connection adds). Without `txid_set_wanted` the set
// answered is empty: a caller that holds `checked.txids` has no use for it. Without
// `signatures` the rule checks are left out and `failed_at` tells where a failure stands, as
// check_block_with_rules has it, which `before_coins_only` is passed to.
Result<TxidSet> check_block_steps(std::span<const Block> prefix, const Block& block,
                                  const UtxoSet& utxos, const config::Config& config,
                                  const ProtocolRules& rules, uint32_t now,
                                  SignatureCheckBatch* signatures, CheckedBlock& checked,
                                  const PreparedBlock* prepared = nullptr,
                                  const Hash32* prefix_tip_hash = nullptr,
                                  UtxoSet* working_out = nullptr, bool txid_set_wanted = true,
                                  std::vector<UtxoSet::node_type>* spare = nullptr,
                                  size_t* failed_at = nullptr, bool before_coins_only = false) {
  if (failed_at != nullptr) *failed_at = 0;
  if (prefix.empty()) return Error("genesis mismatch");
  const uint32_t h = static_cast<uint32_t>(prefix.size());

  ORV_ASSIGN_OR_RETURN(const uint32_t bits, next_block_bits(config, prefix, prefix.size(), h));
  if (config.network.name == "mainnet" && h >= kProtocolEpoch3Height) {
    ORV_ASSIGN_OR_RETURN(const uint32_t mtp, median_time_past(prefix, h));
    if (block.header.time <= mtp) {
      return Error("HF133 timestamp must be greater than the median of the previous 11 blocks");
    }
  }
  return check_block_with_rules(block, utxos,
                                prefix_tip_hash != nullptr
                                    ? *prefix_tip_hash
                                    : block_header_hash(prefix.back().header),
                                h, bits, config, rules, now, signatures, checked.txids,
                                &checked.checks, &checked.spent, prepared, working_out,
                                txid_set_wanted, spare, failed_at, before_coins_only);
}

// The steps after the protocol rules that change the coins: the checkpoint, then the
// block's transactions connected.
Status connect_block_steps(const config::Config& config, const Block& block, uint32_t h,
                           std::span<const Hash32> txids, UtxoSet& utxos,
                           const PreparedBlock* prepared = nullptr) {
  ORV_TRY(check_fork_safety_checkpoint(
      config.network.name, h,
      prepared != nullptr ? prepared->header_hash : block_header_hash(block.header)));
  for (size_t i = 0; i < block.transactions.size(); ++i) {
    ORV_TRY(connect_transaction_utxos(block.transactions[i], txids[i], utxos, h, i == 0));
  }
  return {};
}

// The first steps of a checked block's connection: the checkpoint, then
// connect_transaction_utxos of the coinbase, its coins made from spare nodes while there are
// any. A coinbase coin is refused when `utxos` holds its outpoint, or when `spent_here` (when
// given: the coins of the set before the block that the block has already taken out, and
// coins its own transactions created) holds it.
Status connect_checkpoint_and_coinbase(const config::Config& config, const Block& block,
                                       uint32_t h, std::span<const Hash32> txids,
                                       UtxoSet& utxos, const PreparedBlock* prepared,
                                       std::vector<UtxoSet::node_type>& spare,
                                       const std::vector<UtxoSet::node_type>* spent_here) {
  ORV_TRY(check_fork_safety_checkpoint(
      config.network.name, h,
      prepared != nullptr ? prepared->header_hash : block_header_hash(block.header)));
  const Transaction& coinbase = block.transactions.front();
  if (is_pool_share_transaction(coinbase)) return {};
  const auto any_spent = [&](auto matches) {
    return spent_here != nullptr &&
           std::any_of(spent_here->begin(), spent_here->end(),
                       [&](const UtxoSet::node_type& node) { return matches(node.key()); });
  };
  // Only a coinbase that repeats an earlier transaction can meet a coin the block spent.
  const bool spends_its_txid =
      any_spent([&](const OutPoint& spent) { return spent.txid == txids.front(); });
  for (size_t i = 0; i < coinbase.outputs.size(); ++i) {
    const OutPoint key{txids.front(), static_cast<uint32_t>(i)};
    const bool taken =
        spends_its_txid && any_spent([&](const OutPoint& spent) { return spent == key; });
    if (taken || !add_coin(utxos, &spare, key, coinbase.outputs[i], h, true)) {
      return Error("duplicate created outpoint");
    }
  }
  return {};
}

// connect_block_steps for a block whose checks passed, given the coins those left created
// (`created`, emptied here): they are moved in instead of copied again. The same set and
// errors: after checks that passed only the checkpoint and the coinbase's outputs can fail,
// and they come first. The coins spent are moved to the end of `spent` instead of freed: the
// block's input checks point at them, and its protocol part may still be reading them.
Status connect_checked_block(const config::Config& config, const Block& block, uint32_t h,
                             std::span<const Hash32> txids, UtxoSet& created, UtxoSet& utxos,
                             std::vector<UtxoSet::node_type>& spent,
                             const PreparedBlock* prepared,
                             std::vector<UtxoSet::node_type>& spare) {
  // The block has taken nothing out of `utxos` yet.
  ORV_TRY(connect_checkpoint_and_coinbase(config, block, h, txids, utxos, prepared, spare,
                                          nullptr));
  for (size_t i = 1; i < block.transactions.size(); ++i) {
    const Transaction& tx = block.transactions[i];
    if (is_pool_share_transaction(tx)) continue;
    // A coin the block itself created is in `created` no longer, and not in `utxos`.
    for (const TxIn& input : tx.inputs) {
      UtxoSet::node_type node = utxos.extract(input.previous_output);
      if (!node.empty()) spent.push_back(std::move(node));
    }
  }
  utxos.merge(created);
  // The checks held every created coin against the set, so none stays behind: one that did
  // would collide with a coin there.
  if (!created.empty()) return Error("duplicate created outpoint");
  return {};
}

// What connect_replayed_coins() found: the position of a failure among the block's checks
// (connection_position() of the transaction whose coins failed), or a failure of the
// connection that follows the checks.
struct ReplayedCoins {
  Status checks;
  size_t failed_at = 0;
  Status connection;
};

// The coin checks of a replayed block and its connection, in one pass over `utxos` (the set
// before the block, then after it): for a replay whose protocol lane reads the coins only
// through the block's input checks, so that no one needs the set as it was before the
// block. check_block_with_rules checks the transactions against the set before the block
// plus a set of the coins they create, which connect_checked_block then moves over; here
// each transaction's coins are taken out and added as it is checked, which gives the same
// answers and the same set with about half the lookups:
// - an input finds the coins of the set before the block that no transaction before it
//   spent, and those the transactions before it created and did not spend: those are what
//   the set holds then;
// - a created outpoint is taken when the set before the block holds it unspent, or a
//   transaction before it created it: again what the set holds then;
// - the coinbase's coins come after every transaction, and one is refused when the set
//   before the block held its outpoint, spent by the block or not. A coin the block spent
//   is among `spent` then: those are the coins of the set before the block it spent, and
//   coins its own transactions created, whose outpoints the coinbase's cannot be (the txids
//   of a block differ).
// The records and `spent` are as the two steps leave them: every input's coin recorded in
// order before its transaction connects, and every coin spent moved to `spent`, where the
// records that point at it keep finding it. On a failure the set is partly connected, which
// a replay that failed never reads again.
ReplayedCoins connect_replayed_coins(const config::Config& config, const Block& block,
                                     uint32_t height, CheckedBlock& checked, UtxoSet& utxos,
                                     std::vector<UtxoSet::node_type>& spare,
                                     const PreparedBlock* prepared) {
  ReplayedCoins result;
  const std::vector<Transaction>& txs = block.transactions;
  const std::vector<Hash32>& txids = checked.txids;
  const size_t inputs = signature_capacity(block);
  checked.checks.start(txids, txs.size(), inputs);
  checked.spent.clear();
  checked.spent.reserve(inputs);
  for (size_t i = 1; i < txs.size(); ++i) {
    const Transaction& tx = txs[i];
    for (const TxIn& input : tx.inputs) {
      auto it = utxos.find(input.previous_output);
      checked.checks.record_spent(i, it == utxos.end() ? nullptr : &it->second);
    }
    if (is_pool_share_transaction(tx)) continue;
    for (const TxIn& input : tx.inputs) {
      UtxoSet::node_type node = utxos.extract(input.previous_output);
      if (node.empty()) {
        result.checks = Error("missing UTXO during connect");
        result.failed_at = connection_position(i);
        return result;
      }
      checked.spent.push_back(std::move(node));
    }
    for (size_t vout = 0; vout < tx.outputs.size(); ++vout) {
      const OutPoint key{txids[i], static_cast<uint32_t>(vout)};
      if (!add_coin(utxos, &spare, key, tx.outputs[vout], height, false)) {
        result.checks = Error("duplicate created outpoint");
        result.failed_at = connection_position(i);
        return result;
      }
    }
  }
  result.connection = connect_checkpoint_and_coinbase(config, block, height, txids, utxos,
                                                      prepared, spare, &checked.spent);
  return result;
}

Result<TxidSet> validate_and_connect_with(std::span<const Block> prefix, const Block& block,
                                          UtxoSet& utxos, ProtocolStateBase& protocol_state,
                                          const config::Config& config,
                                          const ProtocolRules& rules, uint32_t now,
                                          SignatureCheckBatch& signatures) {
  CheckedBlock checked;
  ORV_ASSIGN_OR_RETURN(TxidSet txids, check_block_steps(prefix, block, utxos, config, rules, now,
                                                        &signatures, checked));
  const uint32_t h = static_cast<uint32_t>(prefix.size());
  // The rules take what the input checks found; the signatures behind it are settled with
  // the block's batch before this block's answer is believed.
  ORV_TRY(check_protocol_block_rules(rules, block, prefix, protocol_state, utxos, h, config,
                                     &checked.checks));
  ORV_TRY(connect_block_steps(config, block, h, checked.txids, utxos));
  ORV_TRY(rules.apply_protocol_block(protocol_state, block, prefix, h, config));
  return txids;
}

// The state after the blocks of `prefix`, for the callers that bring none.
Result<std::unique_ptr<ProtocolStateBase>> state_after(std::span<const Block> prefix,
                                                       const config::Config& config,
                                                       const ProtocolRules& rules) {
  return replay_protocol_state(rules, prefix, config);
}

}  // namespace

Result<TxidSet> validate_and_connect_block(std::span<const Block> prefix, const Block& block,
                                           UtxoSet& utxos, ProtocolStateBase& protocol_state,
                                           const config::Config& config,
                                           const ProtocolRules& rules, uint32_t now) {
  SignatureCheckBatch signatures(signature_check_queue(), signature_capacity(block),
                                 known_signatures(config), CacheUse::kLearn);
  return settled(signatures, validate_and_connect_with(prefix, block, utxos, protocol_state,
                                                       config, rules, now, signatures));
}

Result<TxidSet> validate_and_connect_block(std::span<const Block> prefix, const Block& block,
                                           UtxoSet& utxos, const config::Config& config,
                                           const ProtocolRules& rules, uint32_t now) {
  if (prefix.empty()) return Error("genesis mismatch");
  ORV_ASSIGN_OR_RETURN(std::unique_ptr<ProtocolStateBase> state,
                       state_after(prefix, config, rules));
  return validate_and_connect_block(prefix, block, utxos, *state, config, rules, now);
}

Result<TxidSet> validate_and_connect_block(std::span<const Block> prefix, const Block& block,
                                           UtxoSet& utxos, const config::Config& config,
                                           uint32_t now) {
  return validate_and_connect_block(prefix, block, utxos, config, *installed_protocol_rules(),
                                    now);
}

namespace {

// The replay's blocks whose signature checks may still be running: a bounded window settled
// oldest first, so that the workers have the next blocks' checks while this thread runs the
// other rules of later blocks. Every check in the window precedes whatever the replay finds
// next, so a failed one decides the replay's answer.
class SignaturesInFlight {
 public:
  SignaturesInFlight(std::shared_ptr<SignatureCheckQueue> queue,
                     std::shared_ptr<SignatureCache> cache, CacheUse use)
      : queue_(std::move(queue)), cache_(std::move(cache)), use_(use) {}

  // A batch for `block` at `height` (heights ascend), or null when a check of an earlier
  // block has failed. With `hold`, one that keeps its checks until use_cache() (may_hold()
  // tells whether another may wait).
  SignatureCheckBatch* open(const Block& block, size_t height, bool hold = false) {
    const size_t capacity = signature_capacity(block);
    // Held batches have nothing on the queue yet: the window's bounds wait for the cache.
    while (!hold && !window_.empty() &&
           (window_.size() >= kMaxBlocks || queued_ + capacity > kMaxChecks)) {
      if (!settle_oldest()) return nullptr;
    }
    window_.push_back(std::make_unique<SignatureCheckBatch>(queue_, capacity, cache_, use_));
    capacities_.push_back(capacity);
    heights_.push_back(height);
    queued_ += capacity;
    if (hold) {
      window_.back()->hold();
      ++held_blocks_;
      held_checks_ += capacity;
    }
    return window_.back().get();
  }

  // Whether a batch for `block` may be held: they are bounded as the blocks that may wait
  // for the protocol lane are, since each keeps its checks.
  bool may_hold(const Block& block) const {
    return held_blocks_ < kMaxHeldBlocks &&
           held_checks_ + signature_capacity(block) <= kMaxHeldChecks;
  }

  // The cache the batches opened from now on consult and learn into; the held ones take it
  // and add their checks.
  void use_cache(std::shared_ptr<SignatureCache> cache) {
    cache_ = std::move(cache);
    for (std::unique_ptr<SignatureCheckBatch>& batch : window_) {
      if (batch->held()) batch->release(cache_);
    }
    held_blocks_ = 0;
    held_checks_ = 0;
  }
  // Waits for the cache and answers it: a held batch about to settle takes it first.
  void cache_from(std::function<std::shared_ptr<SignatureCache>()> await) {
    await_cache_ = std::move(await);
  }

  // `outcome` once every open batch is settled: the signature failure when one failed.
  Status settled(Status outcome) {
    while (!window_.empty()) {
      if (!settle_oldest()) {
        abandon_rest();
        return Error(std::string(kSignatureVerificationFailed));
      }
    }
    return outcome;
  }

  // Once the replay's answer is known: the batches still open are given up, their checks
  // that have not run skipped. None may outlive the answer, since the caller may free the
  // blocks their checks read as soon as it has it.
  void abandon_rest() {
    for (std::unique_ptr<SignatureCheckBatch>& batch : window_) batch->abandon();
    window_.clear();
    capacities_.clear();
    heights_.clear();
    queued_ = 0;
    held_blocks_ = 0;
    held_checks_ = 0;
  }

  // Settles the batches of the blocks up to `height`: false when a check of one failed.
  bool settle_through(size_t height) {
    while (!window_.empty() && heights_.front() <= height) {
      if (!settle_oldest()) return false;
    }
    return !(failed_height_ && *failed_height_ <= height);
  }
  // The block whose batch failed as open() settled it.
  size_t failed_height() const { return failed_height_.value_or(0); }

 private:
  static constexpr size_t kMaxBlocks = 32;
  static constexpr size_t kMaxChecks = 8192;
  static constexpr size_t kMaxHeldBlocks = 4096;
  static constexpr size_t kMaxHeldChecks = size_t{1} << 16;

  bool settle_oldest() {
    if (window_.front()->held()) use_cache(await_cache_ ? await_cache_() : cache_);
    const bool passed = window_.front()->settle();
    if (!passed && !failed_height_) failed_height_ = heights_.front();
    window_.pop_front();
    queued_ -= capacities_.front();
    capacities_.pop_front();
    heights_.pop_front();
    return passed;
  }

  std::shared_ptr<SignatureCheckQueue> queue_;
  std::shared_ptr<SignatureCache> cache_;
  CacheUse use_;
  std::deque<std::unique_ptr<SignatureCheckBatch>> window_;
  std::deque<size_t> capacities_;
  std::deque<size_t> heights_;
  std::optional<size_t> failed_height_;
  size_t queued_ = 0;
  size_t held_blocks_ = 0;
  size_t held_checks_ = 0;
  std::function<std::shared_ptr<SignatureCache>()> await_cache_;
};

// The checks of a replayed block that its coin checks left to the protocol lane, run there:
// the rule checks of transactions 1 to `checked.rules_through` over the coins the coin checks
// recorded, their signatures on the block's batch in `in_flight` (held there with `hold`),
// and, when the coins passed, the coinbase's checks. The first failure, placed among the
// block's checks.
std::optional<StepFailure> replay_rule_checks(const Block& block, size_t height,
                                              CheckedBlock& checked, SignaturesInFlight& in_flight,
                                              const config::Config& config,
                                              const ProtocolRules& rules, bool hold) {
  SignatureCheckBatch* signatures = in_flight.open(block, height, hold);
  if (signatures == nullptr) {
    return StepFailure{in_flight.failed_height(), BlockStep::kBlockChecks,
                       Error(std::string(kSignatureVerificationFailed))};
  }
  if (checked.has_prepared) signatures->use_prepared(checked.prepared);
  const std::shared_ptr<const ProtocolRules> installed_rules = installed_protocol_rules();
  const uint32_t h = static_cast<uint32_t>(height);
  u128 fee_total = 0;
  for (size_t i = 1; i <= checked.rules_through; ++i) {
    const Transaction& tx = block.transactions[i];
    // The transaction's input checks look up its own inputs alone, which the record holds.
    const BlockInputChecks::SpentCoins coins(checked.checks, tx, i);
    Result<uint64_t> fee = transaction_rule_checks(tx, i, coins, h, config, rules,
                                                   *installed_rules, *signatures, &checked.checks);
    if (!fee.ok()) {
      return StepFailure{height, BlockStep::kBlockChecks, std::move(fee).error(),
                         rule_checks_position(i)};
    }
    fee_total += *fee;
  }
  if (!checked.coins_passed) return std::nullopt;
  Status coinbase = coinbase_checks(block, h, config, fee_total);
  if (!coinbase.ok()) {
    return StepFailure{height, BlockStep::kBlockChecks, std::move(coinbase).error(),
                       coinbase_checks_position(block.transactions.size())};
  }
  return std::nullopt;
}

std::atomic<uint64_t>& replay_counter() {
  static std::atomic<uint64_t> replays{0};
  return replays;
}

}  // namespace

// Spare nodes kept beyond those a block's coins take: the rest are freed.
constexpr size_t kMaxSpareCoins = 1 << 14;
// The widest table the created coins keep for the next block: a block of more outputs
// leaves one behind that every later block's merge would walk bucket by bucket.
constexpr size_t kMaxKeptCreatedBuckets = 1 << 10;

struct ChainReplay::State {
  State(const config::Config& config, uint32_t now, size_t expected_utxos, CacheUse use,
        std::function<void()> known_loaded, std::function<bool()> known_ready)
      : config(config),
        now(now),
        in_flight(signature_check_queue(), known_loaded ? nullptr : known_signatures(config), use),
        known_loaded(std::move(known_loaded)),
        known_ready(std::move(known_ready)) {
    utxos.reserve(expected_utxos);
    in_flight.cache_from([this] { return await_known(); });
  }

  // The directory's signature results, once loaded; whichever thread settles the replay's
  // first batches waits for them here (the lane's, or the caller's once the lane is drained).
  std::shared_ptr<SignatureCache> await_known() {
    if (known_loaded) std::exchange(known_loaded, nullptr)();
    return known_signatures(config);
  }

  const config::Config& config;
  const uint32_t now;
  std::shared_ptr<const ProtocolRules> rules;
  UtxoSet utxos;
  // The coins the block being connected created, on their way into `utxos`: empty between
  // blocks, its buckets kept for the next one.
  UtxoSet created;
  // Nodes of coins spent by blocks whose protocol part has run, for the coins of the next
  // blocks (reused_coin_node()).
  std::vector<UtxoSet::node_type> spare;
  // The protocols' state after the blocks replayed so far, carried from block to block.
  std::unique_ptr<ProtocolStateBase> protocol_state;
  bool passed = false;  // finish() found the chain good
  SignaturesInFlight in_flight;
  // Waits for the directory's signature results, which `in_flight` takes once it returned.
  // Called once, by await_known().
  std::function<void()> known_loaded;
  // Whether those results are there without waiting; the lane's thread only. Until they
  // are, its blocks' batches hold their checks, as many as may_hold() lets them.
  std::function<bool()> known_ready;
  // The protocol part of the blocks above genesis; gone before the state it changes.
  std::optional<ProtocolLane> lane;
  size_t replayed = 0;
  // The hash of the last block replayed, when it came prepared.
  std::optional<Hash32> tip_hash;
  std::optional<Error> failure;

  // The replay's answer once `found` (if any) failed: the failure the sequential order meets
  // first among it, the protocol part's and the signature checks' up to its block.
  Status conclude(std::optional<StepFailure> found) {
    if (lane) {
      std::optional<StepFailure> protocols = lane->drain();
      if (protocols && (!found || protocols->before(*found))) found = std::move(protocols);
    }
    if (!found) return {};
    const bool signatures_passed = in_flight.settle_through(found->height);
    in_flight.abandon_rest();
    if (!signatures_passed) return Error(std::string(kSignatureVerificationFailed));
    return std::move(found->error);
  }
  // Records the answer `found`, or the protocol part's failure when none is given, leads to.
  bool fail(std::optional<StepFailure> found) {
    Status answer = conclude(std::move(found));
    if (!answer.ok()) failure = std::move(answer).error();
    return false;
  }
};

namespace {

// Whether the protocol part may run beside the next blocks' checks: the signature checks
// run on more than one thread, and the rules judge a block from its input checks alone.
bool protocols_beside(const ProtocolRules& rules) {
  return signature_check_queue()->threads() > 1 && rules.reads_coins_through_checks();
}

}  // namespace

ChainReplay::ChainReplay(const config::Config& config, uint32_t now, size_t expected_utxos,
                         bool consult_known_signatures, std::function<void()> known_loaded,
                         std::function<bool()> known_ready)
    : state_(std::make_unique<State>(
          config, now, expected_utxos,
          consult_known_signatures ? CacheUse::kConsult : CacheUse::kLearn,
          std::move(known_loaded), std::move(known_ready))) {
  replay_counter().fetch_add(1, std::memory_order_relaxed);
}

ChainReplay::~ChainReplay() = default;

bool ChainReplay::add(std::span<const Block> blocks, PreparedBlock* prepared) {
  State& s = *state_;
  if (s.failure || blocks.size() != s.replayed + 1) return false;
  const size_t h = blocks.size() - 1;
  Status step = check_operation_cancelled();
  if (step.ok() && h == 0) {
    Result<Block> genesis = build_genesis_block(s.config);
    if (!genesis.ok()) {
      step = std::move(genesis).error();
    } else if (blocks.front() != *genesis) {
      step = Error("genesis mismatch");
    } else {
      s.rules = installed_protocol_rules();
      auto initial = s.rules->initial_protocol_state(s.config);
      if (!initial.ok()) {
        step = std::move(initial).error();
      } else {
        s.protocol_state = std::move(initial).value();
        step = s.rules->apply_protocol_block(*s.protocol_state, blocks.front(), {}, 0, s.config);
        if (step.ok()) {
          // The blocks' rule checks run on the lane too, before each block's protocol part:
          // the thread that checks coins, a replay's critical path, goes on with the next
          // blocks meanwhile.
          s.lane.emplace(*s.rules, *s.protocol_state, s.config, protocols_beside(*s.rules),
                         [&s](const Block& block, size_t height, CheckedBlock& checked) {
                           bool hold = false;
                           if (s.known_loaded) {
                             if (s.known_ready && !s.known_ready() &&
                                 s.in_flight.may_hold(block)) {
                               hold = true;
                             } else {
                               s.in_flight.use_cache(s.await_known());
                             }
                           }
                           return replay_rule_checks(block, height, checked, s.in_flight,
                                                     s.config, *s.rules, hold);
                         });
        }
      }
    }
  } else if (step.ok()) {
    if (s.lane->failed()) return s.fail(std::nullopt);
    const uint32_t height = static_cast<uint32_t>(h);
    std::shared_ptr<CheckedBlock> checked = s.lane->reusable();
    if (checked == nullptr) {
      checked = std::make_shared<CheckedBlock>();
    } else {
      // The coins that block spent become the nodes of the coins the next blocks create.
      for (UtxoSet::node_type& node : checked->spent) {
        if (s.spare.size() >= kMaxSpareCoins) break;
        s.spare.push_back(std::move(node));
      }
      checked->spent.clear();
    }
    // With the lane beside, which reads the coins through the block's checks alone, the
    // block's coins are checked and connected in one pass (connect_replayed_coins());
    // inline, the lane reads the set before the block, which the checks leave as it is.
    const bool one_pass = s.lane->threaded();
    UtxoSet& created = s.created;
    // The block's checks but its transactions' rule checks, which the lane runs.
    size_t failed_at = 0;
    auto checks = check_block_steps(blocks.first(h), blocks[h], s.utxos, s.config, *s.rules,
                                    s.now, nullptr, *checked, prepared,
                                    s.tip_hash ? &*s.tip_hash : nullptr,
                                    one_pass ? nullptr : &created, false,
                                    one_pass ? nullptr : &s.spare, &failed_at, one_pass);
    // A failure before the transactions leaves nothing for the lane.
    if (!checks.ok() && failed_at == 0) {
      return s.fail(StepFailure{h, BlockStep::kBlockChecks, std::move(checks).error()});
    }
    ReplayedCoins coins;
    if (one_pass) {
      coins = connect_replayed_coins(s.config, blocks[h], height, *checked, s.utxos, s.spare,
                                     prepared);
    } else if (!checks.ok()) {
      coins.checks = std::move(checks).error();
      coins.failed_at = failed_at;
    }
    // A connection that failed comes after the rule checks of its transaction and those
    // before it, which the lane still runs.
    checked->coins_passed = coins.checks.ok();
    checked->rules_through = coins.checks.ok() ? blocks[h].transactions.size() - 1
                                               : connected_transaction(coins.failed_at);
    checked->has_prepared = prepared != nullptr;
    if (prepared != nullptr) {
      // Taken rather than copied: the copy landed in fresh memory whenever the lane had no
      // finished block to hand back, as while it waits for the signature results.
      checked->prepared.inputs.swap(prepared->inputs);
      checked->prepared.cache = prepared->cache;
    }
    // Given the coins before the block, which the connection below then changes: the lane
    // reads them only when it runs the block here, before that. The connection only adds to
    // the block's kept coins, which the lane does not read, and leaves the coins its checks
    // point at where they are.
    s.lane->submit(blocks[h], blocks.first(h), h, checked, s.utxos);
    if (!coins.checks.ok()) {
      return s.fail(
          StepFailure{h, BlockStep::kBlockChecks, std::move(coins.checks).error(), coins.failed_at});
    }
    if (!one_pass) {
      coins.connection = connect_checked_block(s.config, blocks[h], height, checked->txids,
                                               created, s.utxos, checked->spent, prepared,
                                               s.spare);
      if (created.bucket_count() > kMaxKeptCreatedBuckets) created = UtxoSet{};
    }
    if (!coins.connection.ok()) {
      return s.fail(StepFailure{h, BlockStep::kConnection, std::move(coins.connection).error()});
    }
    if (s.lane->failed()) return s.fail(std::nullopt);
  }
  if (!step.ok()) return s.fail(StepFailure{h, BlockStep::kBlockChecks, std::move(step).error()});
  ++s.replayed;
  s.tip_hash.reset();
  if (prepared != nullptr) s.tip_hash = prepared->header_hash;
  return true;
}

Status ChainReplay::finish(std::span<const Block> blocks, const UtxoSet& stored_utxos) {
  State& s = *state_;
  if (!s.failure && s.replayed == 0) {
    if (blocks.empty()) {
      ORV_TRY(check_operation_cancelled());
      ORV_TRY(build_genesis_block(s.config));
      return Error("genesis mismatch");
    }
  }
  while (!s.failure && s.replayed < blocks.size()) add(blocks.first(s.replayed + 1));
  if (s.failure) return *s.failure;
  // The protocol part of the last blocks may still be running.
  if (Status protocols = s.conclude(std::nullopt); !protocols.ok()) {
    s.failure = std::move(protocols).error();
    return *s.failure;
  }
  // At the end of a replay nothing is left to overlap with the compare's misses, so a large
  // set is compared on the replay's threads.
  if (!equal_coins_on_threads(s.utxos, stored_utxos, signature_check_queue()->threads() - 1))
    return s.in_flight.settled(Error("UTXO mismatch after replay"));
  Status outcome = s.in_flight.settled({});
  s.passed = outcome.ok();
  return outcome;
}

void ChainReplay::stop() {
  State& s = *state_;
  if (!s.failure) {
    s.fail(StepFailure{std::numeric_limits<size_t>::max(), BlockStep::kBlockChecks,
                       Error("chain replay stopped")});
  }
  if (s.lane) s.lane->stop();
}

uint64_t chain_replays_started() { return replay_counter().load(std::memory_order_relaxed); }

Status validate_chain_from_genesis(std::span<const Block> blocks, const UtxoSet& stored_utxos,
                                   const config::Config& config, uint32_t now) {
  ChainReplay replay(config, now, stored_utxos.size());
  return replay.finish(blocks, stored_utxos);
}

std::shared_ptr<const ProtocolStateBase> ChainReplay::take_protocol_state() {
  State& s = *state_;
  if (!s.passed) return nullptr;
  s.passed = false;
  return std::shared_ptr<const ProtocolStateBase>(std::move(s.protocol_state));
}

std::shared_ptr<const ProtocolRules> ChainReplay::protocol_rules() const { return state_->rules; }

ChainReplay::Leftovers ChainReplay::take_leftovers() {
  State& s = *state_;
  Leftovers taken;
  if (s.lane) taken.checked = s.lane->take_checked();
  taken.coins = std::exchange(s.utxos, {});
  taken.spare = std::exchange(s.spare, {});
  return taken;
}

Status validate_and_connect_blocks(std::span<const Block> blocks, size_t from, UtxoSet& utxos,
                                   const config::Config& config, uint32_t now) {
  const std::shared_ptr<const ProtocolRules> rules = installed_protocol_rules();
  if (from >= blocks.size()) return {};
  if (from == 0) {
    ORV_TRY(check_operation_cancelled());
    return Error("genesis mismatch");
  }
  ORV_ASSIGN_OR_RETURN(std::unique_ptr<ProtocolStateBase> state,
                       state_after(blocks.first(from), config, *rules));
  return validate_and_connect_blocks(blocks, from, utxos, *state, config, *rules, now);
}

Status validate_and_connect_blocks(std::span<const Block> blocks, size_t from, UtxoSet& utxos,
                                   ProtocolStateBase& protocol_state,
                                   const config::Config& config, const ProtocolRules& rules,
                                   uint32_t now) {
  SignaturesInFlight in_flight(signature_check_queue(), known_signatures(config), CacheUse::kLearn);
  for (size_t h = from; h < blocks.size(); ++h) {
    Status step = check_operation_cancelled();
    if (step.ok()) {
      SignatureCheckBatch* signatures = in_flight.open(blocks[h], h);
      if (signatures == nullptr) return Error(std::string(kSignatureVerificationFailed));
      auto connected = validate_and_connect_with(blocks.first(h), blocks[h], utxos,
                                                 protocol_state, config, rules, now, *signatures);
      if (!connected.ok()) step = std::move(connected).error();
    }
    if (!step.ok()) return in_flight.settled(std::move(step));
  }
  return in_flight.settled({});
}

Error chain_mutex_poisoned_error(std::optional<PoisonMutex::Guard> held) {
  held.reset();
  return Error("chain mutex poisoned");
}

}  // namespace orv::chain
