// What a process remembers of its own commits must never change what a commit writes or
// refuses: the coins kept in file order against a rebuild, the written bytes against the
// whole-record writer, and a state file someone else rewrote against a fresh reader.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <random>
#include <string>

#include "storage/chain_status.h"
#include "storage/commit.h"
#include "storage/commit_fixture.h"
#include "storage/commit_memory.h"
#include "storage/fast_storage_json.h"
#include "storage/maintenance.h"
#include "storage/state_coins.h"
#include "storage/zad_files.h"
#include "storage/zad_reader.h"
#include "util/warning.h"

namespace orv::storage::testing {
namespace {

std::string coins_text(const StateCoins& coins) {
  std::string out;
  coins.for_each_piece([&](std::string_view piece) { out.append(piece); });
  return out;
}

chain::OutPoint outpoint(uint32_t t, uint32_t vout) {
  chain::OutPoint o;
  o.txid[0] = static_cast<uint8_t>(t >> 8);
  o.txid[1] = static_cast<uint8_t>(t);
  o.vout = vout;
  return o;
}

chain::CoinRecord coin(uint64_t value) {
  chain::CoinRecord c;
  c.tx_out.value = value;
  c.tx_out.script_pubkey.assign(1 + value % 30, static_cast<uint8_t>(value));
  c.height = static_cast<uint32_t>(value % 1000);
  c.is_coinbase = value % 7 == 0;
  return c;
}

TEST(StateCoinsTest, ChangesKeepTheTextOfARebuild) {
  std::mt19937 random(7);
  chain::UtxoSet reference;
  StateCoins coins;
  // Growth past several chunk splits, coins below the first one, vouts whose decimal texts
  // sort apart from their values, removal down to nothing and growth again.
  const struct {
    size_t operations;
    uint32_t txids;
    int erase_percent;
  } phases[] = {{6000, 40, 10}, {3000, 4000, 50}, {20000, 40, 95}, {500, 3, 20}};
  for (const auto& phase : phases) {
    for (size_t i = 0; i < phase.operations; ++i) {
      const chain::OutPoint o = outpoint(random() % phase.txids, random() % 120);
      if (static_cast<int>(random() % 100) < phase.erase_percent) {
        EXPECT_EQ(coins.erase(o), reference.erase(o) == 1);
      } else {
        const chain::CoinRecord c = coin(random() % 100000);
        coins.put(o, c);
        reference.insert_or_assign(o, c);
      }
    }
    ASSERT_EQ(coins.size(), reference.size());
    ASSERT_EQ(coins_text(coins), coins_text(StateCoins(reference)));
    for (const auto& [o, c] : reference) ASSERT_TRUE(coins.contains(o));
  }
}

TEST(StateCoinsTest, FileOrderFollowsTheTextOfTheVout) {
  StateCoinOrder less;
  EXPECT_TRUE(less(outpoint(1, 10), outpoint(1, 9)));
  EXPECT_TRUE(less(outpoint(1, 1), outpoint(1, 10)));
  EXPECT_TRUE(less(outpoint(1, 99), outpoint(2, 0)));
  EXPECT_FALSE(less(outpoint(1, 5), outpoint(1, 5)));
  EXPECT_TRUE(less(outpoint(1, 0), outpoint(1, 1)));
  EXPECT_TRUE(less(outpoint(1, 429496729), outpoint(1, 4294967295u)));
  EXPECT_TRUE(less(outpoint(1, 4294967295u), outpoint(1, 5)));
  EXPECT_FALSE(less(outpoint(1, 4294967295u), outpoint(1, 4294967295u)));
}

class CommitMemoryTest : public CommitTest {
 protected:
  // The state file CURRENT names must be the whole-record writer's bytes for `chain`.
  void expect_state_of(const chain::ChainState& chain) {
    const FastStoragePointer pointer = *read_fast_storage_pointer(current());
    auto state = build_fast_storage_state(chain, pointer.generation, pointer.state_revision,
                                          pointer.journal_bytes);
    ASSERT_TRUE(state.ok());
    const std::string bytes = read_text(paths_.engine_dir / pointer.state_file);
    EXPECT_TRUE(bytes == serialize_fast_storage_state(*state));
  }

  FastStoragePointer current_pointer() const { return *read_fast_storage_pointer(current()); }
  std::filesystem::path current_state_path() const {
    return paths_.engine_dir / current_pointer().state_file;
  }

  // The pointer's checksum made to match its state file again, as a consistent foreign
  // writer would leave it.
  void reseal_current_pointer() {
    FastStoragePointer pointer = current_pointer();
    const std::string bytes = read_text(paths_.engine_dir / pointer.state_file);
    const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
    pointer.state_sha256 = chain::hash32_to_hex(chain::sha256_once({data, bytes.size()}));
    write_text(paths_.current_json, serialize_fast_storage_pointer(pointer));
  }
};

TEST_F(CommitMemoryTest, EveryKindOfCommitWritesTheWholeRecordsBytes) {
  const test::TestKey& miner = test::fixed_key(1);
  // Past the coinbase maturity, so that the miner can spend.
  ASSERT_TRUE(save_chain(config_, grow(12)).ok());
  expect_state_of(chain_of(config_, builder_.blocks(), builder_.utxos()));

  // Blocks that spend, create change and spend a coin created in the same commit.
  ASSERT_TRUE(builder_.add_spend(miner, test::fixed_key(2), 7000, 10).ok());
  ASSERT_TRUE(builder_.mine_block().ok());
  ASSERT_TRUE(builder_.add_spend(miner, test::fixed_key(3), 9000, 0).ok());
  ASSERT_TRUE(builder_.mine_block().ok());
  ASSERT_TRUE(builder_.add_spend(test::fixed_key(3), test::fixed_key(4), 100, 0).ok());
  ASSERT_TRUE(builder_.mine_block().ok());
  chain::ChainState spent = chain_of(config_, builder_.blocks(), builder_.utxos());
  ASSERT_TRUE(save_chain(config_, spent).ok());
  expect_state_of(spent);

  // Only the mempool changes.
  chain::ChainState pooled =
      chain_of(config_, builder_.blocks(), builder_.utxos(), {dummy_transaction(4)});
  ASSERT_TRUE(save_chain(config_, pooled).ok());
  expect_state_of(pooled);

  // A coin set its blocks do not explain is written as it stands.
  chain::ChainState odd = chain_of(config_, builder_.blocks(), builder_.utxos());
  odd.mutable_utxos().begin()->second.tx_out.value += 1;
  odd.mutable_utxos().emplace(outpoint(77, 10), coin(77));
  ASSERT_TRUE(save_chain(config_, odd).ok());
  expect_state_of(odd);
  chain::ChainState again = chain_of(config_, builder_.blocks(), builder_.utxos());
  ASSERT_TRUE(save_chain(config_, again).ok());
  expect_state_of(again);

  // A fork: a new generation from a chain that lacks the committed tip.
  test::ChainBuilder other(config_);
  ASSERT_TRUE(other.mine_empty_blocks(20, test::fixed_key(5)).ok());
  chain::ChainState fork = chain_of(config_, other.blocks(), other.utxos());
  const uint64_t generation = current_pointer().generation;
  ASSERT_TRUE(save_chain(config_, fork).ok());
  EXPECT_EQ(current_pointer().generation, generation + 1);
  expect_state_of(fork);
}

TEST_F(CommitMemoryTest, BlocksBringTheCoinsForwardAndADisagreeingSetIsRefused) {
  const test::TestKey& miner = test::fixed_key(1);
  const chain::ChainState before = grow(12);
  const uint32_t height = static_cast<uint32_t>(before.blocks->size() - 1);
  ASSERT_TRUE(builder_.add_spend(miner, test::fixed_key(2), 7000, 10).ok());
  ASSERT_TRUE(builder_.mine_block().ok());
  ASSERT_TRUE(builder_.add_spend(test::fixed_key(2), test::fixed_key(3), 500, 0).ok());
  ASSERT_TRUE(builder_.mine_block().ok());
  const chain::ChainState after = chain_of(config_, builder_.blocks(), builder_.utxos());

  StateCoins coins(*before.utxos);
  ASSERT_TRUE(advance_state_coins(coins, after, height));
  EXPECT_EQ(coins_text(coins), coins_text(StateCoins(*after.utxos)));

  const struct {
    const char* name;
    std::function<void(chain::UtxoSet&)> change;
  } disagreements[] = {
      {"a coin the blocks spent is kept",
       [&](chain::UtxoSet& u) {
         for (const auto& entry : *before.utxos)
           if (!after.utxos->count(entry.first)) u.insert(entry);
       }},
      {"a created coin differs", [&](chain::UtxoSet& u) {
         for (auto& [o, c] : u)
           if (c.height == height + 2) c.tx_out.value += 1;
       }},
      {"an unrelated coin more", [](chain::UtxoSet& u) { u.emplace(outpoint(9, 9), coin(9)); }},
  };
  for (const auto& d : disagreements) {
    SCOPED_TRACE(d.name);
    chain::ChainState odd = after;
    d.change(odd.mutable_utxos());
    StateCoins from(*before.utxos);
    EXPECT_FALSE(advance_state_coins(from, odd, height));
  }
}

// Each way another process may leave the committed state file: the writer with its memory
// must decide exactly as a process without it.
TEST_F(CommitMemoryTest, ForeignRewritesOfTheStateFileAreReadAsByAnyOtherProcess) {
  struct Case {
    const char* name;
    bool in_place;          // same file, size and modification time
    bool reseal;            // the pointer's checksum updated to the new bytes
    const char* from;       // text replaced in the state file
    const char* to;
    const char* expected;   // part of the error text; nullptr when the state is accepted
  } cases[] = {
      {"same bytes written again", false, false, "", "", nullptr},
      {"changed bytes", true, false, "\"tip_tx_count\":1", "\"tip_tx_count\":2",
       "Zori Rorev Avuroz state checksum mismatch"},
      {"changed member, checksum updated", true, true, "\"journal_bytes\":", "\"journal_bytes\":9",
       "Zori Rorev Avuroz state/pointer mismatch"},
      {"unread member changed, checksum updated", true, true, "\"tip_tx_count\":1",
       "\"tip_tx_count\":2", nullptr},
      {"broken text, checksum updated", false, true, "\"utxos\":[", "\"utxos\":[[",
       "missing field `txid` at line 1 column "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(save_chain(config_, grow(1)).ok());
    // The commit's own status refresh must not read the file half rewritten.
    ASSERT_TRUE(wait_for_storage_workers(std::chrono::seconds(60)));
    const std::filesystem::path path = current_state_path();
    std::string bytes = read_text(path);
    const size_t at = bytes.find(c.from);
    ASSERT_NE(at, std::string::npos);
    bytes.replace(at, std::string_view(c.from).size(), c.to);
    if (c.in_place) {
      // The same length keeps the size: drop one byte of the digits after the change.
      if (bytes.size() > read_text(path).size()) bytes.erase(at + std::string_view(c.to).size(), 1);
      rewrite_in_place(path, bytes);
    } else {
      write_text(path, bytes);
    }
    if (c.reseal) reseal_current_pointer();

    const auto known = known_state_file(paths_.engine_dir);
    ASSERT_NE(known, nullptr);
    auto remembered = verify_zad_state(paths_.engine_dir, config_.network.name, current_pointer(),
                                       known.get());
    auto fresh = load_zad_state(paths_.engine_dir, config_.network.name, current_pointer());
    ASSERT_EQ(remembered.ok(), fresh.ok());
    if (!fresh.ok()) {
      EXPECT_EQ(remembered.error().full_text(), fresh.error().full_text());
      ASSERT_NE(c.expected, nullptr);
      EXPECT_NE(fresh.error().full_text().find(c.expected), std::string::npos)
          << fresh.error().full_text();
    } else {
      EXPECT_EQ(c.expected, nullptr);
      EXPECT_EQ(*remembered, fresh->state_bytes);
    }

    // The next commit takes PREVIOUS over a state it cannot use, and carries on either way.
    ScopedWarningRecorder recorder;
    chain::ChainState next = grow(1);
    ASSERT_TRUE(save_chain(config_, next).ok());
    EXPECT_EQ(recorder.text().find("recovered the last valid PREVIOUS") != std::string::npos,
              c.expected != nullptr)
        << recorder.text();
    expect_state_of(next);
    // The commit written while the unusable state was being checked left nothing behind.
    for (const auto& entry : std::filesystem::directory_iterator(paths_.engine_dir))
      EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();
  }
}

TEST_F(CommitMemoryTest, StatusComesFromTheCommitUnlessTheStateFileChanged) {
  ASSERT_TRUE(save_chain(config_, grow(2, {dummy_transaction(1)})).ok());
  ASSERT_TRUE(wait_for_storage_workers(std::chrono::seconds(60)));
  const MaintenanceJob job = make_storage_job(config_);
  ASSERT_TRUE(run_storage_maintenance_pass(job).ok());
  FastChainStatus status = *read_chain_status_json(read_text(paths_.chain_status_json));
  const std::string state_bytes = read_text(current_state_path());
  FastStorageState state = *read_fast_storage_state(state_bytes);
  FastChainStatus expected = build_chain_status(paths_.chain_json, current_pointer().journal_bytes,
                                                state, state_bytes.size());
  expected.generated_at_unix = status.generated_at_unix;
  EXPECT_EQ(status, expected);

  // Another process commits the same chain with another mempool: the status follows its file.
  ASSERT_TRUE(wait_for_storage_workers(std::chrono::seconds(60)));
  state.mempool = {dummy_transaction(2), dummy_transaction(3)};
  state.mempool_digest = compute_mempool_digest(state.mempool);
  write_text(current_state_path(), serialize_fast_storage_state(state));
  FastStoragePointer pointer = current_pointer();
  pointer.mempool_digest = state.mempool_digest;
  write_text(paths_.current_json, serialize_fast_storage_pointer(pointer));
  reseal_current_pointer();
  ASSERT_TRUE(run_storage_maintenance_pass(job).ok());
  status = *read_chain_status_json(read_text(paths_.chain_status_json));
  EXPECT_EQ(status.mempool_tx_count, 2u);
  EXPECT_EQ(status.mempool_digest, state.mempool_digest);
}

}  // namespace
}  // namespace orv::storage::testing
