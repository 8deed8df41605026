// Block validation with its signature checks on worker threads must answer exactly as the
// sequential checks do: the same chains pass, and a broken chain fails with the same text,
// the first failure in block and input order. Mutated chains are replayed both ways.

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <span>
#include <string>
#include <vector>

#include "records/hashing.h"
#include "chain/signature_check_queue.h"
#include "chain/signatures.h"
#include "chain/validation.h"
#include "mutated_spend_chains.h"
#include "protocols/protocol_rules_provider.h"
#include "support/chain_builder.h"
#include "util/clock.h"
#include "util/environment.h"

namespace orv::chain {
namespace {

using test::ChainBuilder;
using test::fixed_key;
using test_chains::kFirstSpendHeight;
using test_chains::mutate;
using test_chains::sets_before;
using test_chains::spend_chain;

// The answer of each check with `threads` signature threads.
struct Answers {
  std::string replay;
  // The replay under the protocols' own provider, whose rules read coins through each block's
  // input checks: with several threads its protocol lane runs beside the block checks and
  // takes over the transactions' rule checks.
  std::string replay_beside;
  std::string contextual;  // check_block_contextual of the lowest mutated block
  std::string run;         // validate_and_connect_blocks from the first spend
  std::string run_beside;  // the same under the protocols' provider
  // replay_beside with the data directory's signature results late, so that the lane holds
  // its blocks' signature checks: until its fourth block, and until the replay settles.
  std::vector<std::string> replay_late;
  bool operator==(const Answers&) const = default;
};

// The protocols' provider installed for the life of the value.
struct ProtocolsInstalled {
  ScopedEnvironment env{
      [](Environment& e) { e.protocol_rules = protocols::protocol_rules_provider(); }};
};

std::string text_of(const Status& s) { return s.ok() ? "ok" : s.error().full_text(); }

std::string replay_text(const ChainBuilder& b, const std::vector<Block>& blocks) {
  return text_of(validate_chain_from_genesis(blocks, b.utxos(), b.config(), unix_time_now()));
}

// A replay consulting the directory's signature results, which say they are there from the
// lane's block after `ready_after` on, or only once the replay waits for them.
std::string late_replay_text(const std::vector<Block>& blocks, const UtxoSet& stored,
                             const config::Config& config, size_t ready_after) {
  size_t asked = 0;
  ChainReplay replay(config, unix_time_now(), 0, true, [] {},
                     [&asked, ready_after] { return ++asked > ready_after; });
  return text_of(replay.finish(blocks, stored));
}
constexpr size_t kNeverReady = std::numeric_limits<size_t>::max();

// `key_cache`: whether verification keeps the keys it parsed (its answers must not change).
Answers answers_with(unsigned threads, const std::vector<Block>& blocks, size_t lowest,
                     bool key_cache = true) {
  set_signature_check_threads(threads);
  set_public_key_cache(key_cache);
  const auto& b = spend_chain();
  Answers a;
  a.replay = replay_text(b, blocks);
  {
    const ProtocolsInstalled installed;
    a.replay_beside = replay_text(b, blocks);
    for (const size_t ready_after : {size_t{3}, kNeverReady}) {
      a.replay_late.push_back(late_replay_text(blocks, b.utxos(), b.config(), ready_after));
    }
    UtxoSet utxos = sets_before()[kFirstSpendHeight];
    a.run_beside = text_of(validate_and_connect_blocks(blocks, kFirstSpendHeight, utxos,
                                                       b.config(), unix_time_now()));
  }
  auto txids = check_block_contextual(blocks[lowest], sets_before()[lowest],
                                      block_header_hash(blocks[lowest - 1].header),
                                      static_cast<uint32_t>(lowest), 0x207fffff, b.config(),
                                      unix_time_now());
  a.contextual = txids.ok() ? "ok" : txids.error().full_text();
  UtxoSet utxos = sets_before()[kFirstSpendHeight];
  a.run = text_of(validate_and_connect_blocks(blocks, kFirstSpendHeight, utxos, b.config(), unix_time_now()));
  set_public_key_cache(true);
  return a;
}

// The first failure of connecting the blocks one at a time from the first spend.
std::string block_by_block_text(const std::vector<Block>& blocks) {
  UtxoSet utxos;
  return test_chains::block_by_block_answer(blocks, utxos);
}

TEST(ParallelSignatureChecks, MutatedChainsGiveTheSequentialAnswers) {
  const auto& b = spend_chain();
  const auto& base = b.blocks();
  ASSERT_EQ(replay_text(b, base), "ok");
  ASSERT_EQ(answers_with(1, base, base.size() - 1, false), answers_with(4, base, base.size() - 1));

  std::mt19937 rng(20261215);
  std::map<std::string, int> seen;
  for (int mutant = 0; mutant < 100; ++mutant) {
    std::vector<Block> blocks = base;
    // One to three changes, in one block or spread over several; every later block is
    // sealed onto its changed parent so that each change can be the one that decides.
    const int changes = 1 + static_cast<int>(rng() % 3);
    std::set<size_t> heights;
    for (int c = 0; c < changes; ++c) {
      const size_t h = kFirstSpendHeight + 1 + rng() % (blocks.size() - kFirstSpendHeight - 1);
      mutate(blocks[h], rng);
      heights.insert(h);
    }
    test_chains::reseal_from(blocks, *heights.begin());
    // The sequential answers parse every key afresh.
    const Answers sequential = answers_with(1, blocks, *heights.begin(), false);
    const Answers parallel = answers_with(4, blocks, *heights.begin());
    EXPECT_EQ(answers_with(1, blocks, *heights.begin()), sequential) << "mutant " << mutant;
    EXPECT_EQ(parallel.replay, sequential.replay) << "mutant " << mutant;
    EXPECT_EQ(parallel.replay_beside, sequential.replay) << "mutant " << mutant;
    EXPECT_EQ(parallel.replay_late, std::vector<std::string>(2, sequential.replay))
        << "mutant " << mutant;
    EXPECT_EQ(sequential.replay_beside, sequential.replay) << "mutant " << mutant;
    EXPECT_EQ(parallel.run_beside, sequential.run) << "mutant " << mutant;
    EXPECT_EQ(sequential.run_beside, sequential.run) << "mutant " << mutant;
    EXPECT_EQ(parallel.contextual, sequential.contextual) << "mutant " << mutant;
    EXPECT_EQ(parallel.run, sequential.run) << "mutant " << mutant;
    EXPECT_EQ(parallel.run, block_by_block_text(blocks)) << "mutant " << mutant;
    const bool missing = sequential.replay.rfind("missing UTXO ", 0) == 0;
    ++seen[missing ? "missing UTXO" : sequential.replay];
  }
  set_signature_check_threads(0);
  // The mutants reach the signature failure and the failures around it in the order.
  EXPECT_GE(seen["signature verification failed"], 15);
  EXPECT_GE(seen.size(), 5u) << [&] {
    std::string all;
    for (const auto& [text, n] : seen) all += text + " x" + std::to_string(n) + "; ";
    return all;
  }();
}

// A replay moves the coins a checked block created into its set, while block-by-block
// validation connects the block's transactions again: the same answer, and on a chain that
// passes the same set. Among the changes, coinbases that repeat the one below, whose outputs
// the set holds already.
TEST(ParallelSignatureChecks, TheReplayConnectsAsBlockByBlockValidation) {
  const auto& b = spend_chain();
  std::mt19937 rng(20261217);
  std::map<std::string, int> seen;
  for (int mutant = 0; mutant < 60; ++mutant) {
    std::vector<Block> blocks = b.blocks();
    const size_t h = kFirstSpendHeight + 1 + rng() % (blocks.size() - kFirstSpendHeight - 1);
    if (mutant % 4 == 0) {
      blocks[h].transactions.edit()[0] = blocks[h - 1].transactions[0];
    } else {
      mutate(blocks[h], rng);
    }
    test_chains::reseal_from(blocks, h);
    UtxoSet utxos;
    const std::string expected = test_chains::block_by_block_answer(blocks, utxos);
    for (unsigned threads : {1u, 4u}) {
      set_signature_check_threads(threads);
      // Compared with the set block-by-block validation made, which only a passing chain
      // reaches.
      EXPECT_EQ(text_of(validate_chain_from_genesis(blocks, utxos, b.config(), unix_time_now())),
                expected)
          << "mutant " << mutant << ", " << threads << " threads";
      const ProtocolsInstalled installed;
      EXPECT_EQ(text_of(validate_chain_from_genesis(blocks, utxos, b.config(), unix_time_now())),
                expected)
          << "mutant " << mutant << ", " << threads << " threads, the protocols beside";
      for (const size_t ready_after : {size_t{3}, kNeverReady}) {
        EXPECT_EQ(late_replay_text(blocks, utxos, b.config(), ready_after), expected)
            << "mutant " << mutant << ", " << threads << " threads, results ready after "
            << ready_after;
      }
    }
    ++seen[expected.rfind("missing UTXO ", 0) == 0 ? "missing UTXO" : expected];
  }
  set_signature_check_threads(0);
  EXPECT_GE(seen["duplicate created outpoint"], 1);
  EXPECT_GE(seen["ok"], 1);
  EXPECT_GE(seen.size(), 4u) << [&] {
    std::string all;
    for (const auto& [text, n] : seen) all += text + " x" + std::to_string(n) + "; ";
    return all;
  }();
}

// A coinbase that repeats an earlier one creates that one's outpoints again: refused when
// the set holds them, and so also when the same block spends them, since a block's coinbase
// comes into the set before the coins its transactions spend leave it. Under both providers,
// whose replays connect a block's coins in different ways, and with one and four threads.
TEST(ParallelSignatureChecks, ACoinbaseRepeatingACoinItsBlockSpendsIsRefused) {
  ChainBuilder b(test::regtest_test_config());
  ASSERT_TRUE(b.mine_empty_blocks(1, fixed_key(1)).ok());
  ASSERT_TRUE(b.mine_empty_blocks(b.config().consensus.coinbase_maturity + 2, fixed_key(2)).ok());
  // Key 1's only coin: the coinbase of block 1.
  ASSERT_TRUE(b.add_spend(fixed_key(1), fixed_key(3), 1000).ok());
  ASSERT_TRUE(b.mine_block().ok());
  std::vector<Block> blocks = b.blocks();
  const size_t h = blocks.size() - 1;
  ASSERT_EQ(blocks[h].transactions[1].inputs[0].previous_output.txid,
            compute_txid(blocks[1].transactions[0]));
  blocks[h].transactions.edit()[0] = blocks[1].transactions[0];
  test_chains::reseal_from(blocks, h);
  UtxoSet utxos;
  std::string expected = "ok";
  for (size_t at = 1; at < blocks.size() && expected == "ok"; ++at) {
    auto connected = validate_and_connect_block(std::span(blocks).first(at), blocks[at], utxos,
                                                b.config(), unix_time_now());
    if (!connected.ok()) expected = connected.error().full_text();
  }
  ASSERT_EQ(expected, "duplicate created outpoint");
  for (unsigned threads : {1u, 4u}) {
    set_signature_check_threads(threads);
    EXPECT_EQ(replay_text(b, blocks), expected) << threads << " threads";
    const ProtocolsInstalled installed;
    EXPECT_EQ(replay_text(b, blocks), expected) << threads << " threads, the protocols beside";
  }
  set_signature_check_threads(0);
}

// The validating thread learns of a failure while it adds a block's checks, or when it
// settles the blocks in flight. A bad last signature of an early block whose outputs nothing
// spends is only found by that settling, after many more valid blocks: the answer must still
// be that signature's.
TEST(ParallelSignatureChecks, AFailureFoundBehindLaterValidBlocksStillDecides) {
  ChainBuilder b(test::regtest_test_config());
  ASSERT_TRUE(b.mine_empty_blocks(kFirstSpendHeight - 1, fixed_key(1)).ok());
  ASSERT_TRUE(b.add_payments(fixed_key(1), {{&fixed_key(2), 5000}, {&fixed_key(3), 7000}}).ok());
  ASSERT_TRUE(b.mine_block().ok());
  // Two spends paying everything to a key that never spends: no later block needs them.
  ASSERT_TRUE(b.add_spend(fixed_key(2), fixed_key(9), 5000).ok());
  ASSERT_TRUE(b.add_spend(fixed_key(3), fixed_key(9), 7000).ok());
  ASSERT_TRUE(b.mine_block().ok());
  const size_t bad = b.blocks().size() - 1;
  ASSERT_TRUE(b.mine_empty_blocks(40, fixed_key(1)).ok());

  std::vector<Block> blocks = b.blocks();
  set_signature_check_threads(4);
  EXPECT_EQ(replay_text(b, blocks), "ok");
  Bytes& script = blocks[bad].transactions.edit().back().inputs.back().signature_script;
  script[script.size() - 3] ^= 0x01;
  test_chains::reseal_from(blocks, bad);
  // The changed txid also makes the stored set differ; the signature comes first.
  for (unsigned threads : {1u, 2u, 4u}) {
    set_signature_check_threads(threads);
    EXPECT_EQ(replay_text(b, blocks), "signature verification failed")
        << threads << " threads";
    UtxoSet utxos;
    EXPECT_EQ(text_of(validate_and_connect_blocks(blocks, 1, utxos, b.config(), unix_time_now())),
              "signature verification failed")
        << threads << " threads";
  }
  set_signature_check_threads(0);
}

// A replay's answer comes with no signature check still open: the caller frees the blocks as
// soon as it has a failure, while the replay itself is still alive. A bad signature of a
// block near the tip whose outputs nothing spends is found as the replay settles its last
// blocks, with the later blocks' batches still open; under both providers.
TEST(ParallelSignatureChecks, AFailedReplayLeavesNoCheckRunning) {
  ChainBuilder b(test::regtest_test_config());
  ASSERT_TRUE(b.mine_empty_blocks(kFirstSpendHeight - 1, fixed_key(1)).ok());
  std::vector<std::pair<const test::TestKey*, uint64_t>> fan{{&fixed_key(6), 5000}};
  for (uint8_t k = 2; k <= 5; ++k) fan.push_back({&fixed_key(k), 10'000'000});
  ASSERT_TRUE(b.add_payments(fixed_key(1), fan, 500).ok());
  ASSERT_TRUE(b.mine_block().ok());
  size_t bad = 0;
  for (int round = 0; round < 12; ++round) {
    for (uint8_t k = 2; k <= 5; ++k) {
      const auto& to = fixed_key(static_cast<uint8_t>(2 + (k - 1) % 4));
      ASSERT_TRUE(b.add_spend(fixed_key(k), to, b.balance(fixed_key(k)) / 2, 100).ok());
    }
    if (round == 6) {
      // Paid to a key that never spends: no later block needs the output.
      ASSERT_TRUE(b.add_spend(fixed_key(6), fixed_key(9), 4000).ok());
      bad = b.blocks().size();
    }
    ASSERT_TRUE(b.mine_block().ok());
  }
  std::vector<Block> blocks = b.blocks();
  Bytes& script = blocks[bad].transactions.edit().back().inputs.back().signature_script;
  script[script.size() - 3] ^= 0x01;
  test_chains::reseal_from(blocks, bad);
  set_signature_check_threads(4);
  for (const bool beside : {false, true}) {
    SCOPED_TRACE(beside ? "protocols' provider" : "inactive provider");
    std::optional<ProtocolsInstalled> installed;
    if (beside) installed.emplace();
    if (beside) {
      // Its checks held until the replay settles, then abandoned behind the failure.
      EXPECT_EQ(late_replay_text(blocks, b.utxos(), b.config(), kNeverReady),
                "signature verification failed");
      EXPECT_EQ(signature_check_queue()->open_batches(), 0u);
    }
    ChainReplay replay(b.config(), unix_time_now(), 0);
    for (size_t h = 0; h < blocks.size(); ++h) {
      if (!replay.add(std::span<const Block>(blocks).first(h + 1))) break;
    }
    EXPECT_EQ(text_of(replay.finish(blocks, b.utxos())), "signature verification failed");
    EXPECT_EQ(signature_check_queue()->open_batches(), 0u);
  }
  set_signature_check_threads(0);
}

// A replay long enough for the coins it spent to come back as those of later blocks (a
// replay keeps the nodes of spent coins for the coins it creates): coinbases among them, and
// blocks that spend more coins than they create as well as fewer. The set it ends with is the
// chain's, with one signature thread and with several, and the replay hands it over.
TEST(ParallelSignatureChecks, ALongReplayEndsWithTheCoinsOfTheChain) {
  ChainBuilder b(test::regtest_test_config());
  ASSERT_TRUE(b.mine_empty_blocks(kFirstSpendHeight - 1, fixed_key(1)).ok());
  std::vector<std::pair<const test::TestKey*, uint64_t>> fan;
  for (uint8_t k = 2; k <= 5; ++k) {
    for (int coin = 0; coin < 3; ++coin) fan.push_back({&fixed_key(k), 10'000'000});
  }
  ASSERT_TRUE(b.add_payments(fixed_key(1), fan, 500).ok());
  ASSERT_TRUE(b.mine_block().ok());
  for (int round = 0; round < 150; ++round) {
    for (uint8_t k = 2; k <= 5; ++k) {
      const auto& to = fixed_key(static_cast<uint8_t>(2 + (k - 1) % 4));
      const uint64_t balance = b.balance(fixed_key(k));
      // Split in two on even rounds; gather every coin of the key into one on odd ones.
      const uint64_t amount = round % 2 == 0 ? balance / 2 : balance - 100;
      if (amount > 1000) ASSERT_TRUE(b.add_spend(fixed_key(k), to, amount, 100).ok());
    }
    ASSERT_TRUE(b.mine_block().ok());
  }
  for (unsigned threads : {1u, 4u}) {
    set_signature_check_threads(threads);
    EXPECT_EQ(text_of(validate_chain_from_genesis(b.blocks(), b.utxos(), b.config(),
                                                  unix_time_now())),
              "ok")
        << threads << " threads";
  }
  // What the replay hands over once it answered outlives it and the blocks it read: the coins
  // it ended with, and the blocks' checks over the coins they spent.
  set_signature_check_threads(4);
  const ProtocolsInstalled installed;
  std::optional<ChainReplay::Leftovers> left;
  {
    const std::vector<Block> blocks = b.blocks();
    ChainReplay replay(b.config(), unix_time_now(), 0);
    ASSERT_EQ(text_of(replay.finish(blocks, b.utxos())), "ok");
    left = replay.take_leftovers();
    EXPECT_EQ(replay.take_leftovers().pieces(), 0u);
  }
  EXPECT_TRUE(left->coins == b.utxos());
  EXPECT_FALSE(left->checked.empty());
  left.reset();
  set_signature_check_threads(0);
}

}  // namespace
}  // namespace orv::chain
