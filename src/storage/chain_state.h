#pragma once
// The in-memory chain: the network name and three shared collections. Copying a ChainState
// is constant-time: it takes new references to the blocks, the UTXO set and the mempool and
// copies none of their elements. Shared collections are never changed; a writer replaces
// its own reference with a private copy first (the mutable_* accessors do that).

#include <memory>
#include <string>
#include <vector>

#include "chain/mempool_index.h"
#include "chain/records.h"
#include "chain/transaction_rules.h"
#include "config/config.h"
#include "storage/persisted_chain.h"
#include "util/result.h"

namespace orv::storage {

struct ChainState {
  std::string network;
  // Index = height, genesis first.
  std::shared_ptr<std::vector<chain::Block>> blocks = std::make_shared<std::vector<chain::Block>>();
  std::shared_ptr<chain::UtxoSet> utxos = std::make_shared<chain::UtxoSet>();
  // Admission order.
  std::shared_ptr<std::vector<chain::Transaction>> mempool =
      std::make_shared<std::vector<chain::Transaction>>();
  // The mempool's txids and spent outpoints, kept by the mempool subsystem; empty or stale
  // (it names its list) until that subsystem rebuilds it.
  std::shared_ptr<chain::MempoolIndex> mempool_index;

  // The collection for changing: copied first when another ChainState still refers to it.
  std::vector<chain::Block>& mutable_blocks() { return unshare(blocks); }
  chain::UtxoSet& mutable_utxos() { return unshare(utxos); }
  // Drops the mempool index: the caller may change the list in place.
  std::vector<chain::Transaction>& mutable_mempool() {
    mempool_index.reset();
    return unshare(mempool);
  }

 private:
  template <typename T>
  static T& unshare(std::shared_ptr<T>& p) {
    if (!p) {
      p = std::make_shared<T>();
    } else if (p.use_count() > 1) {
      p = std::make_shared<T>(*p);
    }
    return *p;
  }
};

// Block count minus one; 0 for an empty list.
uint32_t chain_tip_height(const ChainState& chain);
// Height of the block that would come next: the block count, 1 for an empty list.
uint32_t chain_next_height(const ChainState& chain);
// Header hash of the last block; 32 zero bytes for an empty list.
chain::Hash32 chain_tip_hash(const ChainState& chain);

// Turns a persisted chain record into a chain and replays it from genesis: the network must be
// the configured one ("network mismatch"), UTXO entries unique ("duplicate persisted UTXO"),
// and the replayed UTXO set equal to the stored one.
Result<ChainState> chain_from_persisted_state(PersistedChainState persisted,
                                              const config::Config& config);

}  // namespace orv::storage
