#include "storage/block_connect.h"

#include <algorithm>
#include <memory>
#include <span>
#include <utility>

#include "chain/validation.h"
#include "storage/mempool_rebuild.h"
#include "util/clock.h"

namespace orv::storage {
namespace {

// Copy on write: a collection another copy still refers to is copied before it changes.
template <typename T>
T& make_private(std::shared_ptr<T>& shared) {
  if (shared.use_count() != 1) shared = std::make_shared<T>(*shared);
  return *shared;
}

}  // namespace

Result<chain::Hash32> connect_block_to_chain(chain::ChainState& chain, chain::Block block,
                                             const config::Config& config) {
  // Every check reads the chain only; the working set is the one thing a failure discards.
  // An empty chain has no genesis to build on and is refused by the validation itself.
  chain::UtxoSet working = *chain.utxos;
  ORV_ASSIGN_OR_RETURN(
      const chain::TxidSet txids,
      chain::validate_and_connect_block(std::span<const chain::Block>(*chain.blocks), block,
                                        working, config, unix_time_now()));

  const chain::Hash32 hash = chain::block_header_hash(block.header);
  make_private(chain.blocks).push_back(std::move(block));
  chain.utxos = std::make_shared<chain::UtxoSet>(std::move(working));
  drop_block_transactions_from_mempool(chain.mutable_mempool(), txids);
  rebuild_mempool_after_block(chain, config);
  return hash;
}

Result<chain::Hash32> accept_block_and_save(const config::Config& config, chain::ChainState& chain,
                                            chain::Block block, const ChainSaver& save) {
  if (!save) return Error("accept block: no chain saver given");
  chain::ChainState candidate = chain;
  ORV_ASSIGN_OR_RETURN(const chain::Hash32 hash,
                       connect_block_to_chain(candidate, std::move(block), config));
  ORV_TRY(save(config, candidate));
  chain = std::move(candidate);
  return hash;
}

void drop_block_transactions_from_mempool(std::vector<chain::Transaction>& mempool,
                                          const chain::TxidSet& txids) {
  if (txids.empty()) return;
  std::erase_if(mempool, [&](const chain::Transaction& tx) {
    return !chain::txid_not_in_set(tx, txids);
  });
}

void rebuild_mempool_after_block(chain::ChainState& chain, const config::Config& config) {
  std::vector<chain::Transaction> remaining = *chain.mempool;
  (void)rebuild_mempool(chain, std::move(remaining), config);
}

}  // namespace orv::storage
