// The cache over the storage engine's files, commit after commit: a view brought forward by
// the blocks a commit appended must be what a full load of that commit gives (blocks, coins,
// mempool and every answer of the index), and every way off that road (a reorganisation, a
// state whose coins the blocks do not explain) must load the chain whole instead.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "explorer/explorer_cache.h"
#include "records/address.h"
#include "records/hashing.h"
#include "storage/commit.h"
#include "storage/commit_fixture.h"
#include "storage/storage_counters.h"
#include "support/chain_builder.h"

namespace orv::explorer {
namespace {

using storage::testing::chain_of;
using storage::testing::CommitTest;
using storage::testing::dummy_transaction;

const test::TestKey& miner() { return test::fixed_key(1); }
const test::TestKey& payee() { return test::fixed_key(2); }

// Every answer of the routes that read the index and the lists, as text.
std::vector<std::string> answers(const config::Config& config, const ExplorerChainView& view) {
  std::vector<std::string> out;
  auto add = [&](const char* what, Result<nlohmann::json> answer) {
    out.push_back(std::string(what) + " " +
                  (answer.ok() ? answer->dump() : "error: " + answer.error().full_text()));
  };
  const std::vector<chain::Block>& blocks = *view.chain->blocks;
  add("blocks", explorer_blocks(config, view, ExplorerPage{100, 0}));
  const size_t from = blocks.size() > 3 ? blocks.size() - 3 : 0;
  for (size_t h = from; h < blocks.size(); ++h) {
    add("block", explorer_block(config, view, std::to_string(h)));
    for (const chain::Transaction& tx : blocks[h].transactions) {
      add("tx", explorer_transaction(config, view, chain::hash32_to_hex(chain::compute_txid(tx))));
    }
  }
  for (const test::TestKey* key : {&miner(), &payee()}) {
    const std::string address = chain::address_to_string(
        chain::Address{config.network.address_prefix, key->key_hash});
    add("address", explorer_address(config, view, address, ExplorerPage{100, 0}));
    add("search", explorer_search(config, view, address));
  }
  add("search tip",
      explorer_search(config, view, chain::hash32_to_hex(chain::chain_tip_hash(*view.chain))));
  add("mempool", explorer_mempool(config, view));
  return out;
}

class ExplorerCacheExtendTest : public CommitTest {
 protected:
  ExplorerCacheExtendTest() { builder_.pay_coinbase_to(miner()); }

  // `blocks` more blocks, each paying `payee` from the miner once its coins have matured.
  chain::ChainState mine(size_t blocks, std::vector<chain::Transaction> mempool = {}) {
    for (size_t i = 0; i < blocks; ++i) {
      if (builder_.balance(miner()) > 0) {
        EXPECT_TRUE(builder_.add_spend(miner(), payee(), 1'000 + builder_.next_height(), 10).ok());
      }
      if (builder_.balance(payee()) > 5'000) {
        EXPECT_TRUE(builder_.add_spend(payee(), miner(), 2'000, 5).ok());
      }
      EXPECT_TRUE(builder_.mine_block().ok());
    }
    return chain_of(config_, builder_.blocks(), builder_.utxos(), std::move(mempool));
  }

  void commit(const chain::ChainState& chain) {
    Status saved = storage::save_chain(config_, chain);
    ASSERT_TRUE(saved.ok()) << saved.error().full_text();
  }

  ExplorerChainView load(ExplorerChainCache& cache) {
    Result<ExplorerChainView> view = cache.load(config_);
    EXPECT_TRUE(view.ok()) << (view.ok() ? "" : view.error().full_text());
    return view.ok() ? *view : ExplorerChainView{};
  }

  // The cache's next view, checked against a full load of the same commit by a cache of its
  // own; `extended` tells whether the cache may have read the journal whole for it.
  ExplorerChainView expect_as_full_load(const std::string& step, bool whole_load) {
    SCOPED_TRACE(step);
    auto& loads = storage::storage_counters().process_loads;
    const uint64_t before = loads.load();
    ExplorerChainView view = load(cache_);
    EXPECT_EQ(loads.load() - before, whole_load ? 1u : 0u) << "journal loads for this step";
    ExplorerChainCache fresh(storage_chain_source());
    const ExplorerChainView full = load(fresh);
    if (!view.chain || !full.chain) {
      ADD_FAILURE() << "no view";
      return view;
    }
    EXPECT_EQ(view.chain->network, full.chain->network);
    EXPECT_TRUE(*view.chain->blocks == *full.chain->blocks) << "blocks";
    EXPECT_TRUE(*view.chain->utxos == *full.chain->utxos) << "coins";
    EXPECT_TRUE(*view.chain->mempool == *full.chain->mempool) << "mempool";
    EXPECT_EQ(answers(config_, view), answers(config_, full));
    const std::optional<ExplorerCacheEntry> entry = cache_.cached_entry(config_.node.data_dir);
    const std::optional<ExplorerCacheEntry> fresh_entry = fresh.cached_entry(config_.node.data_dir);
    EXPECT_TRUE(entry && fresh_entry && zad_identity_eq(entry->identity, fresh_entry->identity))
        << "the identity stored is the commit's";
    return view;
  }

  ExplorerChainCache cache_{storage_chain_source()};
};

TEST_F(ExplorerCacheExtendTest, EveryCommitGivesTheViewOfAFullLoad) {
  commit(mine(14));
  expect_as_full_load("first load", true);

  commit(mine(1));
  expect_as_full_load("one block", false);

  commit(mine(3));
  expect_as_full_load("three blocks in one commit", false);

  commit(chain_of(config_, builder_.blocks(), builder_.utxos(),
                  {dummy_transaction(1), dummy_transaction(2)}));
  expect_as_full_load("mempool only", false);

  commit(mine(1, {dummy_transaction(2), dummy_transaction(3), dummy_transaction(1)}));
  expect_as_full_load("a block beside a reordered mempool", false);

  // Another branch from five blocks down, longer than the main line: a new generation.
  test::ChainBuilder branch(config_);
  branch.pay_coinbase_to(payee());
  const size_t fork = builder_.blocks().size() - 5;
  for (size_t h = 1; h < fork; ++h) ASSERT_TRUE(branch.append(builder_.blocks()[h]).ok());
  ASSERT_TRUE(branch.mine_empty_blocks(7, payee()).ok());
  commit(chain_of(config_, branch.blocks(), branch.utxos()));
  expect_as_full_load("reorganisation", true);

  // The new generation's journal is followed as the first one was.
  ASSERT_TRUE(branch.mine_empty_blocks(2, payee()).ok());
  commit(chain_of(config_, branch.blocks(), branch.utxos()));
  expect_as_full_load("a block on the new branch", false);
}

TEST_F(ExplorerCacheExtendTest, ViewsHandedOutNeverChangeAndUnheldListsAreReused) {
  commit(mine(12));
  ExplorerChainView held = load(cache_);
  const std::vector<chain::Block> held_blocks = *held.chain->blocks;
  const chain::UtxoSet held_coins = *held.chain->utxos;

  commit(mine(2));
  ExplorerChainView next = expect_as_full_load("a block while a request holds the view", false);
  EXPECT_TRUE(*held.chain->blocks == held_blocks);
  EXPECT_TRUE(*held.chain->utxos == held_coins);
  EXPECT_NE(next.chain->blocks.get(), held.chain->blocks.get());
  EXPECT_NE(next.chain->utxos.get(), held.chain->utxos.get());

  // With nobody holding it, the next block changes the cached lists in place.
  const auto* blocks = next.chain->blocks.get();
  const auto* coins = next.chain->utxos.get();
  held = {};
  next = {};
  commit(mine(1));
  const ExplorerChainView in_place = expect_as_full_load("a block nobody waits on", false);
  EXPECT_EQ(in_place.chain->blocks.get(), blocks);
  EXPECT_EQ(in_place.chain->utxos.get(), coins);
}

TEST_F(ExplorerCacheExtendTest, StateWhoseCoinsTheBlocksDoNotExplainIsLoadedWhole) {
  commit(mine(12));
  load(cache_);
  // The commit's coins hold one the blocks never made: only the state file tells.
  chain::ChainState grown = mine(1);
  chain::UtxoSet coins = *grown.utxos;
  chain::OutPoint extra;
  extra.txid[0] = 0x5A;
  coins.emplace(extra, chain::CoinRecord{chain::TxOut{77, {0x51}}, 3, false});
  grown.utxos = std::make_shared<chain::UtxoSet>(std::move(coins));
  commit(grown);
  const ExplorerChainView view = expect_as_full_load("a coin from nowhere", true);
  EXPECT_EQ(view.chain->utxos->count(extra), 1u);
}

}  // namespace
}  // namespace orv::explorer
