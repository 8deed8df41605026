/*
 * Checks where a read-only snapshot gets its chain: a live entry registered for the directory, the
 * engine files, a legacy JSON file, or a new genesis commit in an empty directory. A live entry is
 * read under its own mutex, so the tests hold or poison that mutex to see who waits, who gives up
 * and what is reported. The remaining tests check the files afterwards, since a snapshot must not
 * migrate old data or hide damage.
 */
#include "storage/readonly_load.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include "chain/records_json.h"
#include "storage/chain_status_fixture.h"
#include "storage/commit.h"
#include "storage/commit_fixture.h"
#include "storage/live_registry.h"
#include "storage/persisted_chain.h"
#include "storage/storage_mutex.h"
#include "storage/zad_files.h"

namespace orv::storage::testing {
namespace {

using ReadonlyLoadTest = CommitTest;

TEST_F(ReadonlyLoadTest, LiveChainIsSharedNotCopied) {
  auto entry = std::make_shared<LiveChainEntry>(grow(2));
  ASSERT_TRUE(LiveChainRegistry::instance().register_entry(dir_.path(), entry).ok());
  auto loaded = load_chain_snapshot(config_);
  ASSERT_TRUE(loaded.ok()) << loaded.error().full_text();
  // The pointers are compared, not the contents, so a deep copy would fail even with equal blocks.
  EXPECT_EQ(loaded->blocks, entry->chain.blocks);
  EXPECT_EQ(loaded->utxos, entry->chain.utxos);
  EXPECT_EQ(loaded->mempool, entry->chain.mempool);
  auto snap = snapshot_live_chain(dir_.path());
  ASSERT_TRUE(snap.has_value());
  EXPECT_EQ(snap->blocks, entry->chain.blocks);
  EXPECT_FALSE(std::filesystem::exists(paths_.engine_dir));
}

TEST_F(ReadonlyLoadTest, BusyAndPoisonedEntries) {
  auto entry = std::make_shared<LiveChainEntry>(grow(1));
  ASSERT_TRUE(LiveChainRegistry::instance().register_entry(dir_.path(), entry).ok());
  {
    // The optional lets the test release the lock with reset() in the middle of the block, while a
    // reader is waiting.
    std::optional<PoisonMutex::Guard> held;
    held.emplace(entry->mutex.lock().value());
    // This thread holds the mutex itself, so a call that waited without limit would never return.
    // load_chain_snapshot has to answer busy instead.
    auto busy = load_chain_snapshot(config_);
    ASSERT_FALSE(busy.ok());
    EXPECT_EQ(busy.error().full_text(),
              "live chain snapshot is busy; retry after the active writer");
    // The waiting reader gets the chain once the writer lets go.
    auto waiting = std::async(std::launch::async, [&] { return snapshot_live_chain(dir_.path()); });
    // A timeout here means that the reader is still blocked. The lock must be released before
    // get(), or both threads would wait for each other.
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    held.reset();
    auto got = waiting.get();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->blocks, entry->chain.blocks);
  }
  {
    auto guard = entry->mutex.lock();
    ASSERT_TRUE(guard.ok());
    // The poison outlasts the guard: the mutex is free again after this block, yet later readers
    // are refused.
    guard->poison();
  }
  auto poisoned = load_chain_snapshot(config_);
  ASSERT_FALSE(poisoned.ok());
  EXPECT_EQ(poisoned.error().full_text(), "live chain mutex poisoned");
  // snapshot_live_chain returns an optional and has no room for an error text, so a poisoned entry
  // looks like no snapshot.
  EXPECT_FALSE(snapshot_live_chain(dir_.path()).has_value());
}

// A catch-up's snapshot waits out a live chain held for a moment, never a poisoned one, and
// gives the busy text once its patience is spent.
TEST_F(ReadonlyLoadTest, PatientSnapshotsWaitForAMomentOnly) {
  auto entry = std::make_shared<LiveChainEntry>(grow(1));
  ASSERT_TRUE(LiveChainRegistry::instance().register_entry(dir_.path(), entry).ok());
  {
    std::optional<PoisonMutex::Guard> held;
    held.emplace(entry->mutex.lock().value());
    // The lock is held throughout the call, so the 20 ms must run out.
    auto spent = load_chain_snapshot_within(config_, std::chrono::milliseconds(20));
    ASSERT_FALSE(spent.ok());
    EXPECT_EQ(spent.error().full_text(), kLiveChainBusy);

    // The flag shows that the reader's thread has started, not that it already waits on the mutex.
    // The result is the same either way, since its patience of five minutes outlasts the release.
    std::atomic<bool> asking{false};
    auto waiting = std::async(std::launch::async, [&] {
      asking = true;
      return load_chain_snapshot_within(config_, std::chrono::minutes(5));
    });
    while (!asking) std::this_thread::yield();
    held.reset();
    auto got = waiting.get();
    ASSERT_TRUE(got.ok()) << got.error().full_text();
    EXPECT_EQ(got->blocks, entry->chain.blocks);
  }
  {
    auto guard = entry->mutex.lock();
    ASSERT_TRUE(guard.ok());
    guard->poison();
  }
  auto poisoned = std::async(std::launch::async,
                             [&] { return load_chain_snapshot_within(config_, std::chrono::minutes(5)); });
  // The caller's patience is five minutes, so an answer within 60 seconds shows that poison is
  // reported without waiting it out. Running the call on another thread lets the test notice a
  // wait.
  ASSERT_EQ(poisoned.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  auto answer = poisoned.get();
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().full_text(), "live chain mutex poisoned");
}

TEST_F(ReadonlyLoadTest, LegacyChainIsReadEveryTimeAndNeverMigrated) {
  chain::ChainState chain = grow(3);
  write_text(paths_.chain_json, legacy_chain_json(chain));
  // The second round would differ if the first had moved the chain into the engine directory or
  // registered it as live. The checks after the loop rule out both.
  for (int i = 0; i < 2; ++i) {
    auto loaded = load_chain_snapshot(config_);
    ASSERT_TRUE(loaded.ok()) << loaded.error().full_text();
    EXPECT_EQ(*loaded->blocks, *chain.blocks);
  }
  EXPECT_FALSE(std::filesystem::exists(paths_.engine_dir));
  EXPECT_FALSE(live_chain_registry_get(dir_.path()));
}

TEST_F(ReadonlyLoadTest, EngineIsOpenedAndDamageIsNeverCoveredByTheLegacyFile) {
  chain::ChainState chain = grow(2);
  ASSERT_TRUE(write_zad_full_generation(config_.network.name, paths_, chain, false).ok());
  auto loaded = load_chain_snapshot(config_);
  ASSERT_TRUE(loaded.ok()) << loaded.error().full_text();
  EXPECT_EQ(*loaded->blocks, *chain.blocks);

  // The legacy file holds the same good chain, so falling back to it would succeed. With PREVIOUS
  // removed as well, nothing is left to recover from, and the load has to fail.
  write_text(paths_.chain_json, legacy_chain_json(chain));
  write_text(paths_.current_json, "{broken");
  std::filesystem::remove(paths_.previous_json);
  auto refused = load_chain_snapshot(config_);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(),
            "Zori Rorev Avuroz UI load failed; refusing stale legacy fallback");
  // The full text must be longer than the message, which shows that the underlying cause is still
  // attached.
  EXPECT_TRUE(refused.error().full_text().size() > refused.error().message().size());
}

TEST_F(ReadonlyLoadTest, EmptyDirectoryCommitsGenesisOnceAndPublishesIt) {
  std::filesystem::remove_all(dir_.path());
  {
    // Creating the genesis commit needs this mutex. The snapshot must not wait for it, as the
    // holder is the calling thread.
    auto guard = storage_mutex().lock();
    ASSERT_TRUE(guard.ok());
    auto busy = load_chain_snapshot(config_);
    ASSERT_FALSE(busy.ok());
    EXPECT_EQ(busy.error().full_text(), "chain initialization is busy; retry UI snapshot");
  }
  // The refused call has already created the directory but has written no pointer, so the next
  // call still finds an empty chain and can commit genesis.
  EXPECT_TRUE(std::filesystem::is_directory(dir_.path()));
  EXPECT_FALSE(std::filesystem::exists(paths_.current_json));

  auto loaded = load_chain_snapshot(config_);
  ASSERT_TRUE(loaded.ok()) << loaded.error().full_text();
  EXPECT_EQ(*loaded->blocks, builder_.blocks());
  EXPECT_TRUE(std::filesystem::is_regular_file(paths_.current_json));
  const std::string first_pointer = current();
  auto again = load_chain_snapshot(config_);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again->blocks, *loaded->blocks);
  // An unchanged pointer text shows that the second load read the existing commit and did not
  // write another.
  EXPECT_EQ(current(), first_pointer);
}

}  // namespace
}  // namespace orv::storage::testing
