/*
 * Answers height and tip-hash questions from a chain's block list, and rebuilds a chain from its
 * persisted record. The rebuild moves the record's contents into fresh shared collections, and the
 * chain is returned once the replay has accepted its blocks together with its UTXO set.
 */
#include "storage/chain_state.h"

#include "chain/hashing.h"
#include "chain/validation.h"

namespace orv::storage {

uint32_t chain_tip_height(const ChainState& chain) {
  const size_t n = chain.blocks ? chain.blocks->size() : 0;
  return n == 0 ? 0 : static_cast<uint32_t>(n - 1);
}

// Three blocks give a next height of 3. An empty list and a lone genesis both give 1, so this
// result does not tell them apart.
uint32_t chain_next_height(const ChainState& chain) {
  const size_t n = chain.blocks ? chain.blocks->size() : 0;
  return n == 0 ? 1 : static_cast<uint32_t>(n);
}

chain::Hash32 chain_tip_hash(const ChainState& chain) {
  if (!chain.blocks || chain.blocks->empty()) return chain::Hash32{};
  return chain::block_header_hash(chain.blocks->back().header);
}

Result<ChainState> chain_from_persisted_state(PersistedChainState persisted,
                                              const config::Config& config) {
  if (persisted.network != config.network.name) return Error("network mismatch");
  auto utxos = std::make_shared<chain::UtxoSet>();
  utxos->reserve(persisted.utxos.size());
  for (auto& entry : persisted.utxos) {
    // emplace refuses an outpoint already in the set and reports false, so a repeated entry fails
    // the load instead of being dropped unnoticed.
    if (!utxos->emplace(entry.outpoint, std::move(entry.coin)).second)
      return Error("duplicate persisted UTXO");
  }
  ChainState chain;
  chain.network = std::move(persisted.network);
  chain.blocks = std::make_shared<std::vector<chain::Block>>(std::move(persisted.blocks));
  chain.utxos = std::move(utxos);
  chain.mempool = std::make_shared<std::vector<chain::Transaction>>(std::move(persisted.mempool));
  ORV_TRY(chain::validate_chain_from_genesis(*chain.blocks, *chain.utxos, config));
  return chain;
}

}  // namespace orv::storage
