#pragma once
// The in-memory chain: the network name and three shared collections, with the protocol state
// derived from the blocks. Copying a ChainState is constant-time: it takes new references to
// the blocks, the UTXO set, the mempool and the protocol states and copies none of their
// elements. Shared collections are never changed; a writer replaces
// its own reference with a private copy first (the mutable_* accessors do that).

#include <memory>
#include <string>
#include <vector>

#include "chain/chain_lookup.h"
#include "chain/mempool_index.h"
#include "chain/protocol_rules.h"
#include "chain/transaction_rules.h"
#include "records/records.h"

namespace orv::chain {

// The protocols' state after the block at `height` whose header hash is `block_hash`.
struct KeptProtocolState {
  uint32_t height = 0;
  Hash32 block_hash{};
  std::shared_ptr<const ProtocolStateBase> state;
};

// A few states of one chain, all made by one provider, oldest first. An entry says which
// block it follows, so that a state is only ever used for the chain it came from.
struct KeptProtocolStates {
  // Held, so that no other provider can later sit at its address.
  std::shared_ptr<const ProtocolRules> rules;
  std::vector<KeptProtocolState> states;
};

struct ChainState {
  std::string network;
  // Index = height, genesis first.
  std::shared_ptr<std::vector<Block>> blocks = std::make_shared<std::vector<Block>>();
  std::shared_ptr<UtxoSet> utxos = std::make_shared<UtxoSet>();
  // Admission order.
  std::shared_ptr<std::vector<Transaction>> mempool =
      std::make_shared<std::vector<Transaction>>();
  // The mempool's txids and spent outpoints, kept by the mempool subsystem; empty or stale
  // (it names its list) until that subsystem rebuilds it.
  std::shared_ptr<MempoolIndex> mempool_index;
  // Hash and txid heights of the blocks, built on first use (see chain_lookup.h).
  std::shared_ptr<ChainLookup> lookup;
  // The protocols' state at the tip and a few blocks below it, kept in memory only (see
  // chain/kept_protocol_states.h); replaced whole, never changed. Null or stale until a
  // block is connected or the tip's state is asked for through a ChainState the caller owns.
  std::shared_ptr<const KeptProtocolStates> protocol_states;

  // The collection for changing: copied first when another ChainState still refers to it.
  std::vector<Block>& mutable_blocks() { return unshare(blocks); }
  UtxoSet& mutable_utxos() { return unshare(utxos); }
  // Drops the mempool index: the caller may change the list in place.
  std::vector<Transaction>& mutable_mempool() {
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
Hash32 chain_tip_hash(const ChainState& chain);

}  // namespace orv::chain
