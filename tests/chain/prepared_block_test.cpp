#include "chain/block_preparation.h"
#include "chain/prepared_block.h"

#include <gtest/gtest.h>

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "chain/script.h"
#include "chain/signature_cache.h"
#include "chain/validation.h"
#include "support/chain_builder.h"
#include "util/clock.h"

namespace orv::chain {
namespace {

using test::ChainBuilder;
using test::fixed_key;

// Two blocks of spends above matured coinbases: the last block's inputs spend coins of the
// block before and of the coinbases.
ChainBuilder spending_chain() {
  ChainBuilder b(test::regtest_test_config());
  EXPECT_TRUE(b.mine_empty_blocks(12, fixed_key(1)).ok());
  EXPECT_TRUE(b.add_spend(fixed_key(1), fixed_key(2), 70'000).ok());
  EXPECT_TRUE(b.add_spend(fixed_key(1), fixed_key(3), 50'000).ok());
  EXPECT_TRUE(b.mine_block().ok());
  EXPECT_TRUE(b.add_spend(fixed_key(2), fixed_key(4), 30'000).ok());
  EXPECT_TRUE(b.add_spend(fixed_key(3), fixed_key(5), 20'000).ok());
  EXPECT_TRUE(b.mine_block().ok());
  return b;
}

// A configuration for `data_dir`, whose cache in this process knows every check of `b`'s
// chain.
config::Config warm_directory(const ChainBuilder& b, const char* data_dir) {
  config::Config config = b.config();
  config.node.data_dir = data_dir;
  EXPECT_TRUE(validate_chain_from_genesis(b.blocks(), b.utxos(), config, unix_time_now()).ok());
  return config;
}

// What the input checks compute for each input, worked out the slow way.
TEST(PreparedBlock, HoldsWhatTheChecksComputeAndTheCachesAnswer) {
  const ChainBuilder b = spending_chain();
  const std::vector<Block>& blocks = b.blocks();
  const Block& block = blocks.back();
  UtxoSet before;
  for (size_t h = 0; h + 1 < blocks.size(); ++h) {
    for (size_t t = 0; t < blocks[h].transactions.size(); ++t) {
      ASSERT_TRUE(connect_transaction_utxos(blocks[h].transactions[t], before,
                                            static_cast<uint32_t>(h), t == 0)
                      .ok());
    }
  }
  SignatureCache cache(random_signature_cache_salt());
  // The cache knows the first signed input's check only.
  const Transaction& first = block.transactions[1];
  const SignatureScriptParts first_parts =
      split_signature_script(first.inputs[0].signature_script).value();
  const Hash32 first_digest =
      signature_hash(first, 0, before.at(first.inputs[0].previous_output).tx_out.script_pubkey)
          .value();
  cache.insert(std::vector<SignatureCacheKey>{
      cache.key_of(first_parts.public_key, first_parts.signature, first_digest)});

  const PreparedBlock prepared = prepare_block(block, &cache);
  EXPECT_EQ(prepared.header_hash, block_header_hash(block.header));
  EXPECT_EQ(prepared.merkle_root, block.header.merkle_root);
  ASSERT_EQ(prepared.txids.size(), block.transactions.size());
  for (size_t t = 0; t < block.transactions.size(); ++t)
    EXPECT_EQ(prepared.txids[t], compute_txid(block.transactions[t]));
  size_t n = 0;
  for (size_t t = 1; t < block.transactions.size(); ++t) {
    const Transaction& tx = block.transactions[t];
    for (size_t i = 0; i < tx.inputs.size(); ++i, ++n) {
      SCOPED_TRACE(n);
      ASSERT_LT(n, prepared.inputs.size());
      const PreparedInput& p = prepared.inputs[n];
      const SignatureScriptParts parts = split_signature_script(tx.inputs[i].signature_script).value();
      const Bytes& script = before.at(tx.inputs[i].previous_output).tx_out.script_pubkey;
      EXPECT_EQ(p.input, &tx.inputs[i]);
      ASSERT_TRUE(p.has_key && p.has_sighash && p.has_cache_key);
      EXPECT_EQ(p.key_hash, hash160(parts.public_key));
      EXPECT_EQ(p2pkh_script(p.key_hash), script);
      EXPECT_EQ(p.sighash, signature_hash(tx, i, script).value());
      EXPECT_EQ(p.cache_key, cache.key_of(parts.public_key, parts.signature, p.sighash));
      EXPECT_EQ(p.known, n == 0);
      EXPECT_FALSE(p.lookup_pending);
    }
  }
  EXPECT_EQ(n, prepared.inputs.size());

  // Made before the cache's entries are there: the same entries, none looked up.
  const PreparedBlock keyed = prepare_block(block, &cache, false);
  ASSERT_EQ(keyed.inputs.size(), prepared.inputs.size());
  for (size_t k = 0; k < keyed.inputs.size(); ++k) {
    EXPECT_EQ(keyed.inputs[k].cache_key, prepared.inputs[k].cache_key);
    EXPECT_TRUE(keyed.inputs[k].lookup_pending);
    EXPECT_FALSE(keyed.inputs[k].known);
  }

  // A script without the key-and-signature layout gets nothing worked out; no cache, no keys.
  Block odd = block;
  odd.transactions.edit()[1].inputs[0].signature_script.resize(3);
  const PreparedBlock without = prepare_block(odd, nullptr);
  EXPECT_FALSE(without.inputs[0].has_key);
  EXPECT_FALSE(without.inputs[0].has_sighash);
  EXPECT_TRUE(without.inputs[1].has_sighash);
  EXPECT_FALSE(without.inputs[1].has_cache_key);

  // Inputs are found by identity: a copy of the block's input is not the input prepared.
  PreparedInputs inputs(prepared);
  const TxIn copy = block.transactions[2].inputs[0];
  EXPECT_EQ(inputs.find(copy), nullptr);
  EXPECT_EQ(inputs.find(block.transactions[2].inputs[0]), &prepared.inputs[1]);
  EXPECT_EQ(inputs.find(block.transactions[1].inputs[0]), nullptr);  // behind the cursor
}

// Blocks prepared together, a block without the key-and-signature layout and a block
// without transactions among them, answer field by field as each block prepared alone.
TEST(PreparedBlock, BlocksPreparedTogetherAnswerAsEachAlone) {
  const ChainBuilder b = spending_chain();
  std::vector<Block> blocks = b.blocks();
  Block odd = blocks.back();
  odd.transactions.edit()[1].inputs[0].signature_script.resize(3);
  blocks.insert(blocks.begin() + 5, odd);
  Block empty = blocks.front();
  empty.transactions = {};
  blocks.insert(blocks.begin() + 2, empty);
  SignatureCache cache(random_signature_cache_salt());
  std::vector<const Block*> pointers;
  for (const Block& block : blocks) pointers.push_back(&block);
  for (const bool look_up : {true, false}) {
    const std::vector<PreparedBlock> together = prepare_blocks(pointers, &cache, look_up);
    ASSERT_EQ(together.size(), blocks.size());
    for (size_t h = 0; h < blocks.size(); ++h) {
      SCOPED_TRACE(h);
      const PreparedBlock alone = prepare_block(blocks[h], &cache, look_up);
      const PreparedBlock& t = together[h];
      EXPECT_EQ(t.header_hash, block_header_hash(blocks[h].header));
      EXPECT_EQ(t.header_hash, alone.header_hash);
      EXPECT_EQ(t.txids, alone.txids);
      EXPECT_EQ(t.merkle_root, alone.merkle_root);
      EXPECT_EQ(t.missing_coinbase, alone.missing_coinbase);
      EXPECT_EQ(t.extra_coinbase, alone.extra_coinbase);
      EXPECT_EQ(t.duplicate_txid, alone.duplicate_txid);
      ASSERT_EQ(t.inputs.size(), alone.inputs.size());
      for (size_t k = 0; k < t.inputs.size(); ++k) {
        const PreparedInput& x = t.inputs[k];
        const PreparedInput& y = alone.inputs[k];
        EXPECT_EQ(x.input, y.input);
        EXPECT_EQ(x.has_key, y.has_key);
        EXPECT_EQ(x.key_hash, y.key_hash);
        EXPECT_EQ(x.has_sighash, y.has_sighash);
        EXPECT_EQ(x.sighash, y.sighash);
        EXPECT_EQ(x.has_cache_key, y.has_cache_key);
        EXPECT_EQ(x.cache_key, y.cache_key);
        EXPECT_EQ(x.lookup_pending, y.lookup_pending);
      }
    }
  }
}

// A replay given every block prepared (against the cache it consults) answers as one that
// hashes everything itself, for good blocks and for altered ones, those the answers made
// from the block alone decide among them.
TEST(PreparedBlock, AReplayOfPreparedBlocksAnswersAsWithout) {
  const ChainBuilder b = spending_chain();
  const config::Config config = warm_directory(b, "/nonexistent/orv-prepared-block-test");
  const std::shared_ptr<SignatureCache> cache = signature_cache_for(config.node.data_dir);
  ASSERT_GT(cache->size(), 0u);

  // Prepared against the cache, looked up in it or (as before its entries load) not.
  enum class Prepared { kNo, kLookedUp, kKeysOnly };
  auto replay = [&](const std::vector<Block>& blocks, Prepared prepare) {
    ChainReplay replaying(config, unix_time_now(), 0, true);
    for (size_t h = 0; h < blocks.size(); ++h) {
      const std::span<const Block> prefix(blocks.data(), h + 1);
      if (prepare != Prepared::kNo) {
        PreparedBlock prepared =
            prepare_block(blocks[h], cache.get(), prepare == Prepared::kLookedUp);
        replaying.add(prefix, &prepared);
      } else {
        replaying.add(prefix);
      }
    }
    const Status done = replaying.finish(blocks, b.utxos());
    return done.ok() ? std::string("ok") : done.error().full_text();
  };
  struct Case {
    const char* name;
    void (*edit)(std::vector<Block>&);
    const char* expected;
  };
  const Case cases[] = {
      {"unchanged", [](std::vector<Block>&) {}, "ok"},
      {"signature byte",
       [](std::vector<Block>& blocks) {
         blocks.back().transactions.edit()[1].inputs[0].signature_script.back() ^= 0x01;
       },
       "signature verification failed"},
      {"another key",
       [](std::vector<Block>& blocks) {
         Bytes& script = blocks.back().transactions.edit()[2].inputs[0].signature_script;
         const auto& other = fixed_key(7).public_key;
         std::copy(other.begin(), other.end(), script.begin() + 2);
       },
       "pubkey hash mismatch"},
      {"signed amount",
       [](std::vector<Block>& blocks) { blocks.back().transactions.edit()[1].outputs[0].value -= 1; },
       "signature verification failed"},
      {"missing coinbase",
       [](std::vector<Block>& blocks) {
         std::swap(blocks.back().transactions.edit()[0], blocks.back().transactions.edit()[1]);
       },
       "missing coinbase"},
      {"extra coinbase",
       [](std::vector<Block>& blocks) {
         blocks.back().transactions.push_back(blocks.back().transactions.front());
       },
       "extra coinbase"},
      {"duplicate txid",
       [](std::vector<Block>& blocks) {
         blocks.back().transactions.push_back(blocks.back().transactions[1]);
       },
       "duplicate txid"},
      {"coinbase of an earlier block, its coins unspent",
       [](std::vector<Block>& blocks) {
         blocks.back().transactions.edit().front() = blocks[blocks.size() - 3].transactions.front();
       },
       "duplicate created outpoint"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Block> blocks = b.blocks();
    c.edit(blocks);
    if (std::string(c.name) != "unchanged") {
      test::reseal_block(blocks.back());
    }
    const std::string plain = replay(blocks, Prepared::kNo);
    EXPECT_EQ(replay(blocks, Prepared::kLookedUp), plain);
    EXPECT_EQ(replay(blocks, Prepared::kKeysOnly), plain);
    EXPECT_NE(plain.find(c.expected), std::string::npos) << plain;
  }
  install_signature_cache(config.node.data_dir, nullptr);
}

// A block prepared before the cache's entries were there holds entries not looked up: its
// checks look them up, and take what the cache knows by then. A broken signature entered in
// the cache passes so; without the entry, its check runs and fails.
TEST(PreparedBlock, AnEntryMadeBeforeTheCacheHeldItIsLookedUpByItsCheck) {
  const ChainBuilder b = spending_chain();
  const config::Config config = warm_directory(b, "/nonexistent/orv-prepared-block-pending-test");
  const std::shared_ptr<SignatureCache> cache = signature_cache_for(config.node.data_dir);
  std::vector<Block> blocks = b.blocks();
  blocks.back().transactions.edit()[1].inputs[0].signature_script.back() ^= 0x01;
  test::reseal_block(blocks.back());
  UtxoSet utxos;
  for (size_t h = 0; h < blocks.size(); ++h) {
    for (size_t t = 0; t < blocks[h].transactions.size(); ++t) {
      ASSERT_TRUE(connect_transaction_utxos(blocks[h].transactions[t], utxos,
                                            static_cast<uint32_t>(h), t == 0)
                      .ok());
    }
  }
  // Made while the cache does not hold the broken check.
  std::vector<PreparedBlock> prepared;
  for (const Block& block : blocks) prepared.push_back(prepare_block(block, cache.get(), false));
  auto replay = [&] {
    ChainReplay replaying(config, unix_time_now(), 0, true);
    for (size_t h = 0; h < blocks.size(); ++h) {
      PreparedBlock copy = prepared[h];
      replaying.add(std::span<const Block>(blocks.data(), h + 1), &copy);
    }
    const Status done = replaying.finish(blocks, utxos);
    return done.ok() ? std::string("ok") : done.error().full_text();
  };
  EXPECT_NE(replay().find("signature verification failed"), std::string::npos);
  const PreparedInput& broken = prepared.back().inputs.front();
  ASSERT_TRUE(broken.has_cache_key && broken.lookup_pending);
  cache->insert(std::vector<SignatureCacheKey>{broken.cache_key});
  EXPECT_EQ(replay(), "ok");
  install_signature_cache(config.node.data_dir, nullptr);
}

}  // namespace
}  // namespace orv::chain
