/*
 * Builds a mempool's index in one pass over its list, and recognises a matching list by pointer
 * identity and entry count without comparing transactions.
 */
#include "chain/mempool_index.h"

#include "records/hashing.h"
#include "chain/transaction_rules.h"

namespace orv::chain {

void MempoolIndex::add(const Transaction& tx, const Hash32& txid) {
  txids.push_back(txid);
  txid_set.insert(txid);
  for (const TxIn& input : tx.inputs) {
    if (!input.previous_output.is_null()) spent.insert(input.previous_output);
  }
  if (is_pool_share_transaction(tx)) ++share_count;
}

MempoolIndex build_mempool_index(const std::shared_ptr<const std::vector<Transaction>>& mempool) {
  MempoolIndex index;
  index.source = mempool;
  if (!mempool) return index;
  index.txids.reserve(mempool->size());
  index.txid_set.reserve(mempool->size());
  for (const Transaction& tx : *mempool) index.add(tx, compute_txid(tx));
  return index;
}

bool mempool_index_describes(const MempoolIndex& index,
                             const std::shared_ptr<const std::vector<Transaction>>& mempool) {
  // The leading null test matters because an expired source locks to null and would equal a null
  // list. The size test rejects an index that has not had every entry added.
  return mempool && index.source.lock() == mempool && index.txids.size() == mempool->size();
}

}  // namespace orv::chain
