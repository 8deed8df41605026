/*
 * Sorts transactions by shape, applies the rules that need no chain state, and connects a
 * transaction to a coin set. The shape tests share one null-input check and differ by version, so
 * no transaction is both coinbase and pool share shaped. Both the sanity check and the connection
 * let a pool share transaction through before any other rule. Connection does not repeat the
 * sanity rules.
 */
#include "chain/transaction_rules.h"

#include <algorithm>
#include <unordered_set>

#include "chain/connect_with_txid.h"
#include "records/amount.h"
#include "records/hashing.h"

namespace orv::chain {
namespace {

bool single_null_input(const Transaction& tx) {
  return tx.inputs.size() == 1 && tx.inputs[0].previous_output.is_null();
}

}  // namespace

bool is_coinbase_shaped(const Transaction& tx) {
  return tx.version != kPoolShareTxVersion && single_null_input(tx);
}

bool is_pool_share_shaped(const Transaction& tx) {
  return tx.version == kPoolShareTxVersion && single_null_input(tx);
}

bool is_pool_share_transaction(const Transaction& tx) {
  return is_pool_share_shaped(tx) && tx.outputs.empty();
}

Status check_transaction_sanity(const Transaction& tx, uint64_t max_money_atoms) {
  // Must come first: this form has no outputs and would fail the tests below. A pool share shaped
  // transaction with outputs goes on as an ordinary one.
  if (is_pool_share_transaction(tx)) return {};
  if (tx.inputs.empty()) return Error("tx must have inputs and outputs");
  const bool coinbase = is_coinbase_shaped(tx);
  if (tx.outputs.empty()) {
    // The genesis coinbase has no outputs.
    if (coinbase) return {};
    return Error("tx must have inputs and outputs");
  }
  if (!coinbase && tx.outputs.size() > kMaxTransactionOutputs) {
    return Error("tx has too many outputs; max send/blast entries is 256");
  }
  if (tx.inputs.size() > 1) {
    std::unordered_set<OutPoint, OutPointHasher> seen;
    seen.reserve(tx.inputs.size());
    for (const TxIn& input : tx.inputs) {
      if (!seen.insert(input.previous_output).second) return Error("duplicate input");
    }
  }
  const uint64_t per_output_cap = std::min(max_money_atoms, kMaxMoney);
  uint64_t total = 0;
  for (const TxOut& output : tx.outputs) {
    // Zero is refused for coinbase outputs too.
    if (output.value == 0 || output.value > per_output_cap) return Error("amount out of range");
    // total never exceeds max_money_atoms, so the subtraction cannot wrap.
    if (output.value > max_money_atoms - total) return Error("output total exceeds max money");
    // With a maximum of 100 and a total of 70, an output of 30 is added and one of 31 is refused
    // above.
    total += output.value;
  }
  return {};
}

Status connect_transaction_utxos(const Transaction& tx, UtxoSet& utxos, uint32_t height,
                                 bool is_coinbase) {
  // Returns before the txid is hashed, which this form does not need.
  if (is_pool_share_transaction(tx)) return {};
  return connect_transaction_utxos(tx, compute_txid(tx), utxos, height, is_coinbase);
}

Status connect_transaction_utxos(const Transaction& tx, const Hash32& txid, UtxoSet& utxos,
                                 uint32_t height, bool is_coinbase) {
  if (is_pool_share_transaction(tx)) return {};
  if (!is_coinbase) {
    // Inputs go before outputs are added, so a transaction cannot spend its own outputs; a
    // repeated input fails at its second erase.
    for (const TxIn& input : tx.inputs) {
      if (utxos.erase(input.previous_output) == 0) return Error("missing UTXO during connect");
    }
  }
  for (size_t i = 0; i < tx.outputs.size(); ++i) {
    OutPoint key{txid, static_cast<uint32_t>(i)};
    auto [it, inserted] = utxos.try_emplace(key, CoinRecord{tx.outputs[i], height, is_coinbase});
    if (!inserted) return Error("duplicate created outpoint");
  }
  return {};
}

}  // namespace orv::chain
