#include "storage/block_connect.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "chain/kept_protocol_states.h"
#include "chain/validation.h"
#include "storage/mempool_rebuild.h"
#include "storage/replayed_chains.h"
#include "util/clock.h"

namespace orv::storage {
namespace {

// True when no other copy refers to `shared`, so that it may change in place. The change must
// come after the last reads of every copy that has let go of it: taking a copy is an
// acquire-release step on the count itself (with libstdc++), which every copy's release of it
// precedes, so the count read from the copy orders those reads before the change. A
// relaxed read of the count followed by a fence does the same, but thread sanitizers do not
// see fences.
template <typename T>
bool held_alone(const std::shared_ptr<T>& shared) {
  const std::shared_ptr<T> probe = shared;
  return probe.use_count() == 2;
}

// Every outpoint a block touches (each input's previous output, each output it creates) with
// what the set held there before the block connected. Putting those entries back takes the
// block out again at the cost of its size, not the set's.
class CoinUndo {
 public:
  CoinUndo(const chain::Block& block, const chain::UtxoSet& utxos) {
    auto remember = [&](const chain::OutPoint& outpoint) {
      auto it = utxos.find(outpoint);
      prior_.emplace_back(outpoint, it == utxos.end() ? std::nullopt
                                                      : std::optional<chain::CoinRecord>(it->second));
    };
    for (const chain::Transaction& tx : block.transactions) {
      for (const chain::TxIn& input : tx.inputs) remember(input.previous_output);
      const chain::Hash32 txid = chain::compute_txid(tx);
      for (size_t vout = 0; vout < tx.outputs.size(); ++vout) {
        remember(chain::OutPoint{txid, static_cast<uint32_t>(vout)});
      }
    }
  }

  // Each entry was taken before any change, so the order of restoring does not matter.
  void restore(chain::UtxoSet& utxos) const {
    for (const auto& [outpoint, coin] : prior_) {
      if (coin) {
        utxos.insert_or_assign(outpoint, *coin);
      } else {
        utxos.erase(outpoint);
      }
    }
  }

 private:
  std::vector<std::pair<chain::OutPoint, std::optional<chain::CoinRecord>>> prior_;
};

// One block connected to a chain and how to take it out again. A collection no other copy of
// the chain refers to is changed in place, so that the cost of a block does not grow with the
// chain; one that is shared (a reader's snapshot, a parked publication) is replaced by a
// changed copy and keeps its old reference here. Readers therefore never see a change.
struct ConnectedBlock {
  chain::Hash32 hash{};
  std::shared_ptr<std::vector<chain::Block>> replaced_blocks;  // null: appended in place
  std::shared_ptr<chain::UtxoSet> replaced_utxos;              // null: changed in place
  std::optional<CoinUndo> coins;                               // set when changed in place
  std::shared_ptr<std::vector<chain::Transaction>> old_mempool;
  std::shared_ptr<chain::MempoolIndex> old_mempool_index;
  std::shared_ptr<const chain::KeptProtocolStates> old_protocol_states;
};

Result<ConnectedBlock> connect_undoably(chain::ChainState& chain, chain::Block block,
                                        const config::Config& config) {
  ConnectedBlock connected;
  if (!chain.utxos) chain.utxos = std::make_shared<chain::UtxoSet>();
  const bool coins_in_place = held_alone(chain.utxos);
  chain::UtxoSet working;
  if (coins_in_place) {
    connected.coins.emplace(block, *chain.utxos);
  } else {
    working = *chain.utxos;
  }
  chain::UtxoSet& coins = coins_in_place ? *chain.utxos : working;
  // The block's protocol rules read the tip's state; the state after it is a new one, so that
  // the tip's stays with every copy that holds it.
  const std::shared_ptr<const chain::ProtocolRules> rules = chain::installed_protocol_rules();
  auto before = chain::chain_protocol_state(chain, config, *rules);
  if (!before.ok()) {
    if (coins_in_place) connected.coins->restore(coins);
    return std::move(before).error();
  }
  std::unique_ptr<chain::ProtocolStateBase> after = (*before)->clone();
  // Every check reads the chain only and the coins change last; a change that fails part-way
  // is undone. An empty chain has no genesis to build on and is refused by the validation.
  auto txids = chain::validate_and_connect_block(std::span<const chain::Block>(*chain.blocks),
                                                 block, coins, *after, config, *rules,
                                                 unix_time_now());
  if (!txids.ok()) {
    if (coins_in_place) connected.coins->restore(coins);
    return std::move(txids).error();
  }
  if (!coins_in_place) {
    connected.replaced_utxos = std::move(chain.utxos);
    chain.utxos = std::make_shared<chain::UtxoSet>(std::move(working));
  }
  connected.hash = chain::block_header_hash(block.header);
  if (!held_alone(chain.blocks)) connected.replaced_blocks = chain.blocks;
  chain.mutable_blocks().push_back(std::move(block));
  connected.old_protocol_states = chain.protocol_states;
  chain::keep_protocol_state(chain, rules, std::move(after));
  connected.old_mempool = chain.mempool;
  connected.old_mempool_index = chain.mempool_index;
  drop_block_transactions_from_mempool(chain.mutable_mempool(), *txids);
  rebuild_mempool_after_block(chain, config);
  return connected;
}

// Puts `chain` back as it was before `connected`. A collection changed in place that someone
// took a reference to since (a saver keeping what it saved) is put back on a private copy.
void disconnect(chain::ChainState& chain, ConnectedBlock& connected) {
  if (connected.replaced_blocks) {
    chain.blocks = std::move(connected.replaced_blocks);
  } else {
    chain.mutable_blocks().pop_back();
  }
  if (connected.replaced_utxos) {
    chain.utxos = std::move(connected.replaced_utxos);
  } else if (connected.coins) {
    connected.coins->restore(chain.mutable_utxos());
  }
  chain.mempool = std::move(connected.old_mempool);
  chain.mempool_index = std::move(connected.old_mempool_index);
  chain.protocol_states = std::move(connected.old_protocol_states);
}

}  // namespace

Result<chain::Hash32> connect_block_to_chain(chain::ChainState& chain, chain::Block block,
                                             const config::Config& config) {
  ORV_ASSIGN_OR_RETURN(ConnectedBlock connected, connect_undoably(chain, std::move(block), config));
  return connected.hash;
}

ChainSaver noting_commit_failure(ChainSaver save, bool& failed) {
  failed = false;
  return [save = std::move(save), &failed](const config::Config& config,
                                           const chain::ChainState& chain) {
    Status saved = save(config, chain);
    failed = !saved.ok();
    return saved;
  };
}

std::string uncommitted_block_reason(std::string_view hash_hex, const Error& error) {
  return "block " + std::string(hash_hex) +
         " is valid but was not committed; retry: " + error.full_text();
}

Result<chain::Hash32> accept_block_and_save(const config::Config& config, chain::ChainState& chain,
                                            chain::Block block, const ChainSaver& save) {
  if (!save) return Error("accept block: no chain saver given");
  // A replayed chain with a block validated onto it is what a replay of the commit would give.
  // The memory of replayed chains lends its collections meanwhile, so that the block changes
  // them in place rather than copying the chain's whole block list and coin set.
  ReplayedChainLoan loan(config, chain);
  Result<ConnectedBlock> connected = connect_undoably(chain, std::move(block), config);
  if (!connected.ok()) {
    loan.give_back(chain);
    return std::move(connected).error();
  }
  Status saved = [&] {
    std::optional<ConnectedOntoReplayedChain> vouched;
    if (loan.taken()) vouched.emplace(config, chain);
    return save(config, chain);
  }();
  if (!saved.ok()) {
    disconnect(chain, *connected);
    loan.give_back(chain);
    return std::move(saved).error();
  }
  return connected->hash;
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
