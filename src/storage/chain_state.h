#pragma once
// The in-memory chain: the network name and three shared collections. Copying a ChainState
// is constant-time: it takes new references to the blocks, the UTXO set and the mempool and
// copies none of their elements. Shared collections are never changed; a writer replaces
// its own reference with a private copy first.

#include <memory>
#include <string>
#include <vector>

#include "chain/records.h"
#include "chain/transaction_rules.h"

namespace orv::storage {

struct ChainState {
  std::string network;
  // Index = height, genesis first.
  std::shared_ptr<std::vector<chain::Block>> blocks = std::make_shared<std::vector<chain::Block>>();
  std::shared_ptr<chain::UtxoSet> utxos = std::make_shared<chain::UtxoSet>();
  // Admission order.
  std::shared_ptr<std::vector<chain::Transaction>> mempool =
      std::make_shared<std::vector<chain::Transaction>>();
};

}  // namespace orv::storage
