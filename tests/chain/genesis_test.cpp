/*
 * Checks that the genesis block follows from the configuration alone, and that a persisted chain
 * is accepted only if it fits that block. Most tests start from the regtest configuration, build a
 * block or a linked chain from it, change one thing and compare the resulting error text. The
 * order of the checks matters as much as their outcome, so some inputs carry two faults and the
 * test names the one that must be reported. A persisted state that passes comes back as a live
 * chain with its blocks, UTXO set and mempool.
 */
#include "chain/genesis.h"

#include <gtest/gtest.h>

#include <string>

#include "chain/epochs.h"
#include "records/hashing.h"
#include "storage/persisted_chain.h"
#include "support/chain_builder.h"

namespace orv::chain {
namespace {

using storage::kRecentLinksChecked;
using storage::verify_network_genesis;

// Folds success and failure into one string, so that a table can hold "ok" beside the error
// messages. The error is read only when the result has failed.
template <typename T>
std::string error_text(const Result<T>& r) {
  return r.ok() ? "ok" : r.error().full_text();
}

TEST(BuildGenesisBlock, RegtestBlockHasTheFixedShape) {
  const config::Config config = test::regtest_test_config();
  auto genesis = build_genesis_block(config);
  ASSERT_TRUE(genesis.ok()) << genesis.error().full_text();
  ASSERT_EQ(genesis->transactions.size(), 1u);
  const Transaction& coinbase = genesis->transactions[0];
  const std::string script(coinbase.inputs.at(0).signature_script.begin(),
                           coinbase.inputs.at(0).signature_script.end());
  EXPECT_EQ(script, "ORV genesis:regtest");
  // The prefix "ORV genesis:" takes 12 bytes and the network name "regtest" 7.
  EXPECT_EQ(script.size(), 19u);
  EXPECT_TRUE(coinbase.inputs[0].previous_output.is_null());
  EXPECT_EQ(coinbase.inputs[0].sequence, 0xFFFFFFFFu);
  EXPECT_EQ(coinbase.version, 1u);
  EXPECT_EQ(coinbase.locktime, 0u);
  // Without outputs the genesis block creates no coins, which is why a new chain starts with an
  // empty UTXO set.
  EXPECT_TRUE(coinbase.outputs.empty());
  EXPECT_EQ(genesis->header.prev_block_hash, Hash32{});
  EXPECT_EQ(genesis->header.bits, 0x207fffffu);
  EXPECT_EQ(genesis->header.time, 1'700'000'000u);
  // Computed with python3 hashlib over the canonical bytes.
  EXPECT_EQ(hash32_to_hex(genesis->header.merkle_root),
            "d92d9b8f53dc1cfcea1fe34b5fc062d290aa9f38dc932af371a41c45b179741b");
  EXPECT_EQ(hash32_to_hex(block_header_hash(genesis->header)),
            "61174d6c3dca318e2e17134b6ad8133c059db19f176cdca9c2f56af57e32d71f");
}

TEST(BuildGenesisBlock, NetworkNameChangesTheCoinbaseHeaderValuesOnlyTheHeader) {
  const config::Config base = test::regtest_test_config();
  const Block reference = build_genesis_block(base).value();

  config::Config renamed = base;
  // The name is part of the coinbase script, so the change travels from the transaction id to the
  // merkle root and from there to the header hash.
  renamed.network.name = "regtest-lan";
  const Block other = build_genesis_block(renamed).value();
  EXPECT_NE(compute_txid(other.transactions[0]), compute_txid(reference.transactions[0]));
  EXPECT_NE(other.header.merkle_root, reference.header.merkle_root);
  EXPECT_NE(block_header_hash(other.header), block_header_hash(reference.header));

  // These values are stored in the header and not in the coinbase, so each change must give a new
  // block hash while the transactions stay equal.
  const std::vector<std::function<void(config::Config&)>> header_changes = {
      [](config::Config& c) { c.consensus.genesis_nonce += 1; },
      [](config::Config& c) { c.consensus.genesis_time += 1; },
      [](config::Config& c) { c.consensus.genesis_bits = "0x1d00ffff"; },
      [](config::Config& c) { c.consensus.version = 2; },
  };
  for (const auto& change : header_changes) {
    config::Config c = base;
    change(c);
    const Block changed = build_genesis_block(c).value();
    EXPECT_EQ(changed.transactions, reference.transactions);
    EXPECT_NE(block_header_hash(changed.header), block_header_hash(reference.header));
  }
}

TEST(Genesis, InvalidGenesisBitsFailEveryOperation) {
  config::Config config = test::regtest_test_config();
  const std::string valid_network = config.network.name;
  // The text has the right prefix but digits that are not hexadecimal, so building the genesis
  // block fails in the parser, and its message must come through unchanged.
  config.consensus.genesis_bits = "0x20zz";
  const std::string parser_error = "invalid digit found in string";
  EXPECT_EQ(error_text(build_genesis_block(config)), parser_error);
  EXPECT_EQ(error_text(new_chain_from_genesis(config)), parser_error);

  storage::PersistedChainState persisted;
  // The bad bits stay in place while the earlier faults are removed one by one. The network name
  // is compared first, then the chain must not be empty, and only then is the genesis block built
  // from the configuration.
  persisted.network = "other";
  EXPECT_EQ(error_text(verify_network_genesis(persisted, config)), "network mismatch");
  persisted.network = valid_network;
  EXPECT_EQ(error_text(verify_network_genesis(persisted, config)), "empty persisted chain");
  // A default block is enough here, because building the expected genesis fails before there is
  // anything to compare it with.
  persisted.blocks.push_back(Block{});
  EXPECT_EQ(error_text(verify_network_genesis(persisted, config)), parser_error);
}

TEST(NewChainFromGenesis, HoldsOnlyTheGenesisBlock) {
  const config::Config config = test::regtest_test_config();
  auto chain = new_chain_from_genesis(config);
  ASSERT_TRUE(chain.ok());
  EXPECT_EQ(chain->network, "regtest");
  ASSERT_EQ(chain->blocks->size(), 1u);
  EXPECT_EQ(chain->blocks->front(), build_genesis_block(config).value());
  EXPECT_TRUE(chain->utxos->empty());
  EXPECT_TRUE(chain->mempool->empty());
}

// A persisted chain of `count` linked blocks on the given network, built without mining.
storage::PersistedChainState linked_chain(const config::Config& config, size_t count) {
  storage::PersistedChainState persisted;
  persisted.network = config.network.name;
  persisted.blocks.push_back(build_genesis_block(config).value());
  // Each block takes the hash of the one before it, so they must be added in order. The genesis
  // block is there even for a count of 0 or 1, and the later blocks carry no transactions.
  for (size_t i = 1; i < count; ++i) {
    Block next;
    next.header.version = 1;
    next.header.prev_block_hash = block_header_hash(persisted.blocks.back().header);
    next.header.time = static_cast<uint32_t>(1'700'000'000 + i);
    persisted.blocks.push_back(next);
  }
  return persisted;
}

TEST(VerifyNetworkGenesis, ChecksOnlyTheLast96Links) {
  const config::Config config = test::regtest_test_config();
  struct Case {
    size_t count;
    size_t broken;  // the only broken link, into this block; 0 for none
    std::string expected;
  };
  // A chain of 97 blocks has exactly 96 links, into blocks 1 to 96, so all are checked. With 200
  // blocks the last 96 links lead into blocks 104 to 199, so a break at 103 goes unnoticed and one
  // at 104 is reported.
  const std::vector<Case> cases = {
      {1, 0, "ok"},
      {97, 1, "recent chain link mismatch at #1"},
      {97, 96, "recent chain link mismatch at #96"},
      {200, 103, "ok"},
      {200, 104, "recent chain link mismatch at #104"},
      {200, 199, "recent chain link mismatch at #199"},
  };
  for (const auto& c : cases) {
    auto persisted = linked_chain(config, c.count);
    if (c.broken) {
      persisted.blocks[c.broken].header.prev_block_hash[0] ^= 1;
      // Changing a header also changes its hash, which would break the next link as well. The
      // later blocks are therefore linked again; otherwise the case with block 103 broken would
      // fail at 104 instead of passing.
      for (size_t i = c.broken + 1; i < c.count; ++i) {
        persisted.blocks[i].header.prev_block_hash =
            block_header_hash(persisted.blocks[i - 1].header);
      }
    }
    EXPECT_EQ(error_text(verify_network_genesis(persisted, config)), c.expected)
        << c.count << " blocks, broken " << c.broken;
  }
}

TEST(VerifyNetworkGenesis, RefusesInOrderNetworkGenesisAndDuplicateUtxos) {
  const config::Config config = test::regtest_test_config();
  auto base = linked_chain(config, 3);

  auto other_network = base;
  other_network.network = "testnet";
  // Two faults at once: the wrong network must be reported ahead of the empty chain.
  other_network.blocks.clear();
  EXPECT_EQ(error_text(verify_network_genesis(other_network, config)), "network mismatch");

  auto bad_genesis = base;
  // The new nonce also breaks the link into block 1, so this shows that the genesis comparison
  // comes before the link check.
  bad_genesis.blocks[0].header.nonce += 1;
  EXPECT_EQ(error_text(verify_network_genesis(bad_genesis, config)), "genesis mismatch");

  PersistedUtxo entry{OutPoint{Hash32{1}, 0}, CoinRecord{TxOut{5, {1, 2}}, 1, true}};
  auto duplicated = base;
  duplicated.utxos = {entry, entry};
  EXPECT_EQ(error_text(verify_network_genesis(duplicated, config)), "duplicate persisted UTXO");

  auto good = base;
  PersistedUtxo second = entry;
  // Only the output index differs from the first entry, which is enough to make it another coin
  // and not a duplicate.
  second.outpoint.vout = 1;
  good.utxos = {entry, second};
  // This transaction has neither inputs nor outputs, yet it is carried over: the mempool is
  // restored as it was stored.
  good.mempool.push_back(Transaction{7, {}, {}, 0});
  auto chain = verify_network_genesis(good, config);
  ASSERT_TRUE(chain.ok()) << chain.error().full_text();
  EXPECT_EQ(chain->network, "regtest");
  EXPECT_EQ(*chain->blocks, base.blocks);
  EXPECT_EQ(chain->utxos->size(), 2u);
  EXPECT_EQ(chain->utxos->at(second.outpoint), second.coin);
  EXPECT_EQ(*chain->mempool, good.mempool);
}

TEST(VerifyNetworkGenesis, MainnetCheckpointOnlyBeyondHeight10367) {
  config::Config mainnet = test::regtest_test_config();
  // Only the name is changed; the other values are still those of the regtest configuration. The
  // genesis block matches because both sides are built from the same configuration.
  mainnet.network.name = "mainnet";
  // A chain of 10367 blocks ends at height 10366, so it holds no block at the checkpoint height
  // yet.
  auto at_limit = linked_chain(mainnet, kForkSafetyCheckpointHeight);
  EXPECT_EQ(error_text(verify_network_genesis(at_limit, mainnet)), "ok");

  // One more block fills height 10367, and its hash cannot be the shipped one, so the whole chain
  // is refused.
  auto beyond = linked_chain(mainnet, kForkSafetyCheckpointHeight + 1);
  const std::string got =
      hash32_to_hex(block_header_hash(beyond.blocks[kForkSafetyCheckpointHeight].header));
  EXPECT_EQ(error_text(verify_network_genesis(beyond, mainnet)),
            "fork-safety checkpoint mismatch at #10367: expected " +
                std::string(kForkSafetyCheckpointHash) + ", got " + got);

  config::Config testnet = mainnet;
  testnet.network.name = "testnet";
  // The same length passes under another network name, so the name alone decides whether the
  // checkpoint applies.
  EXPECT_EQ(error_text(verify_network_genesis(linked_chain(testnet, 10368), testnet)), "ok");
}

}  // namespace
}  // namespace orv::chain
