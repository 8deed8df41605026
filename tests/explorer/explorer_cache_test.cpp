/*
 * Pins down when the explorer's chain cache reads storage again and when it hands out what it
 * already holds. An in-memory source serves whatever commit the test last set and counts each kind
 * of read, so the counters reveal the path a request took. An unchanged identity shares the stored
 * view, a change to the mempool alone reads only the mempool, and a new block loads the chain.
 * Other tests cover sources that must not be cached, two requests at once, and locks poisoned by a
 * failure. The last one puts the storage engine's own files behind the same cache and watches its
 * load counter.
 */
#include "explorer/explorer_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "storage/commit.h"
#include "storage/commit_fixture.h"
#include "storage/storage_counters.h"
#include "support/chain_builder.h"

namespace orv::explorer {
namespace {

using storage::testing::chain_of;
using storage::testing::CommitTest;
using storage::testing::dummy_transaction;

// A committed state the fake serves: the identity its pointer would give, its chain.
struct FakeCommit {
  ZadIdentity identity;
  chain::ChainState chain;
};

// Storage as the cache sees it, counting every read. Tests change `current` between loads.
class CountingSource final : public ExplorerChainSource {
 public:
  // An empty answer, the default, sends the cache on to the committed identity. A chain set here
  // is served without that read.
  std::optional<chain::ChainState> live_chain(const config::Config&) override {
    std::lock_guard lock(mutex);
    return live;
  }
  // An empty optional inside a successful result means that the directory has no pointer; it is
  // not an error. The inner block releases the mutex before the notification, so a test waiting on
  // identity_reads can wake and take it at once.
  Result<std::optional<ZadIdentity>> identity(const config::Config&) override {
    std::optional<ZadIdentity> out;
    {
      std::lock_guard lock(mutex);
      ++identity_reads;
      // The count already includes this read. With a limit of 1 the first read still sees the
      // pointer (1 > 1 is false) and the second does not (2 > 1).
      if (pointer_gone_after && identity_reads > *pointer_gone_after) return out;
      if (current) out = current->identity;
    }
    changed.notify_all();
    return out;
  }
  Result<chain::ChainState> snapshot(const config::Config&) override {
    std::lock_guard lock(mutex);
    ++snapshots;
    return chain_of(config_, {}, {});
  }
  Result<LoadedChain> chain_state(const config::Config&) override {
    std::unique_lock lock(mutex);
    ++chain_loads;
    // Thrown after the count, so a failed load is counted as well. The lock is released as the
    // exception leaves the function.
    if (throw_on_load) throw std::runtime_error("out of memory");
    // A test that holds the load open waits here until it lets go.
    changed.notify_all();
    // Waiting gives up the mutex, so another request can still read the identity while this load
    // is held open. The test with two threads depends on that.
    changed.wait(lock, [&] { return !hold_load; });
    if (!current || legacy_load) {
      // Leaves the identity out even when there is a chain, which is how a load from legacy
      // storage looks to the cache.
      return LoadedChain{current ? current->chain : chain::ChainState{}, std::nullopt, std::nullopt};
    }
    return LoadedChain{current->chain, current->identity, std::nullopt};
  }
  // Needs a commit to be set, since it reads current directly. The identity comes from the same
  // commit as the mempool, under one lock, so the two cannot disagree.
  Result<LoadedMempool> chain_and_mempool(const config::Config&) override {
    std::lock_guard lock(mutex);
    ++mempool_loads;
    return LoadedMempool{*current->chain.mempool, current->identity, std::nullopt};
  }

  config::Config config_ = test::regtest_test_config();
  // Each override holds this while it touches the fields below. Tests take it too while a second
  // thread may be running, and read the counters without it once the threads are joined.
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<FakeCommit> current;
  std::optional<chain::ChainState> live;
  // Number of identity reads that still see the pointer; when empty, the pointer never disappears.
  std::optional<int> pointer_gone_after;
  bool throw_on_load = false;
  bool legacy_load = false;
  bool hold_load = false;
  int identity_reads = 0;
  int snapshots = 0;
  int chain_loads = 0;
  int mempool_loads = 0;
};

class ExplorerCacheTest : public ::testing::Test {
 protected:
  ExplorerCacheTest() : builder_(config_), cache_(source_) {
    // Serves only as the cache's key: the fake source ignores the configuration it is given, so no
    // such directory has to exist.
    config_.node.data_dir = "/srv/orv/data";
    EXPECT_TRUE(builder_.mine_empty_blocks(3, test::fixed_key(1)).ok());
  }

  // A commit of the builder's chain with `mempool`; `revision` tells commits of one tip apart.
  void commit(uint64_t revision, std::vector<chain::Transaction> mempool = {}) {
    FakeCommit next{ZadIdentity{}, chain_of(config_, builder_.blocks(), builder_.utxos(), mempool)};
    next.identity.schema_version = 2;
    next.identity.magic = "ORV-ZAD";
    next.identity.network = "regtest";
    next.identity.generation = 1;
    next.identity.state_revision = revision;
    // The height of the last block, one below the next. With a next height of 4 this is 3, and the
    // work text below becomes "4", so each mined block changes height, tip and work together.
    next.identity.committed_height = builder_.next_height() - 1;
    next.identity.tip_hash = chain::chain_tip_hash(next.chain);
    // The mempool's size stands in for its digest. That is enough to tell an empty mempool from a
    // filled one; two mempools of equal size differ only by the revision.
    next.identity.mempool_digest[0] = static_cast<uint8_t>(mempool.size());
    next.identity.total_work_hex = std::to_string(builder_.next_height());
    std::lock_guard lock(source_->mutex);
    source_->current = std::move(next);
  }

  // Reports a failed load as a test failure but returns an empty view, so the calling test carries
  // on.
  ExplorerChainView load_ok() {
    Result<ExplorerChainView> view = cache_.load(config_);
    EXPECT_TRUE(view.ok()) << (view.ok() ? "" : view.error().full_text());
    return view.ok() ? *view : ExplorerChainView{};
  }

  config::Config config_ = test::regtest_test_config();
  test::ChainBuilder builder_;
  // Declared before cache_, because members are initialised in the order of declaration and the
  // cache is built from this pointer.
  std::shared_ptr<CountingSource> source_ = std::make_shared<CountingSource>();
  ExplorerChainCache cache_;
};

TEST_F(ExplorerCacheTest, UnchangedCommitIsServedFromTheCacheWithoutReadingChainFiles) {
  commit(1);
  const ExplorerChainView first = load_ok();
  const ExplorerChainView second = load_ok();
  EXPECT_EQ(first.chain.get(), second.chain.get());
  EXPECT_EQ(first.index.get(), second.index.get());
  EXPECT_EQ(source_->chain_loads, 1);
  EXPECT_EQ(source_->mempool_loads, 0);
  // The steady state costs one identity read per request.
  EXPECT_EQ(source_->identity_reads, 3);
  ASSERT_TRUE(cache_.cached_entry(config_.node.data_dir).has_value());
}

TEST_F(ExplorerCacheTest, MempoolOnlyCommitKeepsBlocksCoinsAndIndex) {
  commit(1);
  const ExplorerChainView before = load_ok();
  // The builder has not moved, so height, tip and work stay equal; only the revision and the
  // digest differ from the first commit.
  commit(2, {dummy_transaction(7)});
  const ExplorerChainView after = load_ok();
  EXPECT_EQ(source_->chain_loads, 1);
  EXPECT_EQ(source_->mempool_loads, 1);
  EXPECT_EQ(before.chain->blocks.get(), after.chain->blocks.get());
  EXPECT_EQ(before.chain->utxos.get(), after.chain->utxos.get());
  EXPECT_EQ(before.index.get(), after.index.get());
  ASSERT_EQ(after.chain->mempool->size(), 1u);
  EXPECT_TRUE(before.chain->mempool->empty()) << "a view handed out never changes";
  EXPECT_EQ(cache_.cached_entry(config_.node.data_dir)->identity.state_revision, 2u);
}

TEST_F(ExplorerCacheTest, NewBlockReloadsTheWholeChain) {
  commit(1);
  const ExplorerChainView before = load_ok();
  ASSERT_TRUE(builder_.mine_empty_blocks(1, test::fixed_key(1)).ok());
  commit(2);
  const ExplorerChainView after = load_ok();
  EXPECT_EQ(source_->chain_loads, 2);
  // The full load brings the mempool with it, so no separate mempool read may follow.
  EXPECT_EQ(source_->mempool_loads, 0);
  EXPECT_EQ(after.chain->blocks->size(), before.chain->blocks->size() + 1);
}

TEST_F(ExplorerCacheTest, TwoRequestsMissingAtOnceLoadOnce) {
  commit(1);
  {
    std::lock_guard lock(source_->mutex);
    source_->hold_load = true;
  }
  // Placeholder errors: if a thread never stored its result, the check on ok() below fails.
  Result<ExplorerChainView> first = Error("not run");
  Result<ExplorerChainView> second = Error("not run");
  std::thread a([&] { first = cache_.load(config_); });
  // The first request is inside its load (it read the identity twice: fast path and under
  // the load lock) before the second one starts.
  {
    std::unique_lock lock(source_->mutex);
    source_->changed.wait(lock, [&] { return source_->chain_loads == 1; });
  }
  std::thread b([&] { second = cache_.load(config_); });
  // The second request has missed its fast path: it must now wait for the load lock.
  {
    std::unique_lock lock(source_->mutex);
    source_->changed.wait(lock, [&] { return source_->identity_reads >= 3; });
    // Changed under the mutex, so the held load cannot test the old value and then miss the
    // notification that follows.
    source_->hold_load = false;
  }
  source_->changed.notify_all();
  a.join();
  b.join();
  ASSERT_TRUE(first.ok() && second.ok());
  // Once the first load is done, the second request gets the load lock, reads the identity again
  // and finds the view just stored. Without that second look it would load the chain again.
  EXPECT_EQ(first->chain.get(), second->chain.get());
  EXPECT_EQ(source_->chain_loads, 1);
}

TEST_F(ExplorerCacheTest, DirectoryWithoutPointerIsSnapshottedPerRequestAndNeverCached) {
  // No commit was made, so the identity is empty, and each request takes a snapshot of its own.
  load_ok();
  load_ok();
  EXPECT_EQ(source_->snapshots, 2);
  EXPECT_EQ(source_->chain_loads, 0);
  EXPECT_FALSE(cache_.cached_entry(config_.node.data_dir).has_value());
}

TEST_F(ExplorerCacheTest, LiveChainIsServedAsItStandsAndNothingIsCached) {
  commit(1);
  // The commit has an empty mempool and the live chain has one transaction, so the size checked
  // below shows which of the two was served.
  source_->live = chain_of(config_, builder_.blocks(), builder_.utxos(), {dummy_transaction(3)});
  const ExplorerChainView view = load_ok();
  EXPECT_EQ(view.chain->mempool->size(), 1u);
  EXPECT_EQ(source_->identity_reads, 0);
  EXPECT_EQ(source_->chain_loads, 0);
  EXPECT_FALSE(cache_.cached_entry(config_.node.data_dir).has_value());
}

TEST_F(ExplorerCacheTest, RefillErrorsNameWhatDisappeared) {
  struct Case {
    const char* what;
    int pointer_gone_after;  // identity reads that still see the pointer (-1: never gone)
    bool legacy_load;
    const char* error;
  };
  const Case cases[] = {
      {"pointer gone while waiting for the load lock", 1, false,
       "Zori Rorev Avuroz identity disappeared during Explorer cache refill"},
      {"full load found legacy storage", -1, true,
       "Zori Rorev Avuroz identity disappeared during Explorer chain load"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case needs a fresh source, since its limit on identity reads counts from zero, and a
    // fresh cache with no entry. source_ is pointed at it because commit() writes there; the
    // fixture's own cache_ is not used here.
    auto source = std::make_shared<CountingSource>();
    ExplorerChainCache cache(source);
    source_ = source;
    commit(1);
    if (c.pointer_gone_after >= 0) source->pointer_gone_after = c.pointer_gone_after;
    source->legacy_load = c.legacy_load;
    Result<ExplorerChainView> view = cache.load(config_);
    ASSERT_FALSE(view.ok());
    EXPECT_EQ(view.error().message(), c.error);
    EXPECT_FALSE(cache.cached_entry(config_.node.data_dir).has_value());
  }
}

TEST_F(ExplorerCacheTest, FailedRefillPoisonsTheLoadLockButCachedViewsStayServed) {
  commit(1);
  const ExplorerChainView cached = load_ok();
  // A copy of the first commit, taken before the next one replaces it, so the pointer can be moved
  // back to it at the end.
  const FakeCommit first = *source_->current;
  ASSERT_TRUE(builder_.mine_empty_blocks(1, test::fixed_key(1)).ok());
  commit(2);
  source_->throw_on_load = true;
  Result<ExplorerChainView> failed = cache_.load(config_);
  ASSERT_FALSE(failed.ok());
  source_->throw_on_load = false;
  // The source works again by now, yet the request fails: the exception poisoned the load lock,
  // and a refill needs that lock.
  Result<ExplorerChainView> later = cache_.load(config_);
  ASSERT_FALSE(later.ok());
  EXPECT_EQ(later.error().message(), "explorer chain load lock poisoned");

  // The cached commit named by the pointer again is still served.
  source_->current = first;
  // The identity matches the stored entry again, so the fast path answers without the load lock.
  // The same chain pointer shows that nothing was reloaded.
  EXPECT_EQ(load_ok().chain.get(), cached.chain.get());
}

TEST_F(ExplorerCacheTest, PoisonedCacheMutexRefillsEveryRequestWithoutStoring) {
  commit(1);
  {
    // The guard lives only in this block. It has to be gone before the loads below, which use the
    // same mutex.
    Result<PoisonMutex::Guard> guard = cache_.cache_mutex().lock();
    ASSERT_TRUE(guard.ok());
    guard->poison();
  }
  const ExplorerChainView first = load_ok();
  const ExplorerChainView second = load_ok();
  EXPECT_NE(first.chain.get(), second.chain.get());
  EXPECT_EQ(source_->chain_loads, 2);
}

TEST_F(ExplorerCacheTest, DirectoryIsKeyedAsWrittenInTheConfiguration) {
  commit(1);
  load_ok();
  // A trailing slash, and later a change of case, each make a new key. Paths are not normalised,
  // so three spellings cost three loads, although the source serves the same commit each time.
  config_.node.data_dir = "/srv/orv/data/";
  load_ok();
  config_.node.data_dir = "/srv/orv/DATA";
  load_ok();
  EXPECT_EQ(source_->chain_loads, 3);
}

TEST(ZadIdentityTest, SameCommittedChainIgnoresOnlyTheMempoolSideOfAnIdentity) {
  ZadIdentity base;
  base.schema_version = 2;
  base.magic = "ORV-ZAD";
  base.network = "regtest";
  base.generation = 4;
  base.state_revision = 9;
  base.committed_height = 12;
  base.tip_hash[0] = 1;
  base.mempool_digest[0] = 2;
  base.total_work_hex = "1a";
  base.committed_at_unix = 100;
  base.tip_version = 1;

  struct Change {
    const char* field;
    // A plain function pointer is enough, because the lambdas in the table capture nothing.
    void (*apply)(ZadIdentity&);
    bool same_chain;
  };
  const Change changes[] = {
      {"state_revision", [](ZadIdentity& i) { i.state_revision++; }, true},
      {"mempool_digest", [](ZadIdentity& i) { i.mempool_digest[0]++; }, true},
      {"committed_at_unix", [](ZadIdentity& i) { i.committed_at_unix++; }, true},
      {"tip_version", [](ZadIdentity& i) { i.tip_version++; }, true},
      {"schema_version", [](ZadIdentity& i) { i.schema_version++; }, false},
      {"magic", [](ZadIdentity& i) { i.magic += "x"; }, false},
      {"network", [](ZadIdentity& i) { i.network = "testnet"; }, false},
      {"generation", [](ZadIdentity& i) { i.generation++; }, false},
      {"committed_height", [](ZadIdentity& i) { i.committed_height++; }, false},
      {"tip_hash", [](ZadIdentity& i) { i.tip_hash[31] = 7; }, false},
      {"total_work_hex", [](ZadIdentity& i) { i.total_work_hex = "1b"; }, false},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.field);
    // Each row starts from a new copy, so just one field differs from the base and the result
    // belongs to that field alone.
    ZadIdentity changed = base;
    change.apply(changed);
    EXPECT_FALSE(zad_identity_eq(base, changed));
    EXPECT_EQ(same_committed_chain(base, changed), change.same_chain);
  }
}

// The storage engine's own files behind the same cache: what a commit changed decides what
// is read again.
class ExplorerCacheStorageTest : public CommitTest {};

TEST_F(ExplorerCacheStorageTest, CommitsOfTheEngineDecideWhatIsReadAgain) {
  ExplorerChainCache cache(storage_chain_source());
  auto load = [&] {
    Result<ExplorerChainView> view = cache.load(config_);
    EXPECT_TRUE(view.ok()) << (view.ok() ? "" : view.error().full_text());
    return view.ok() ? *view : ExplorerChainView{};
  };
  // The counter belongs to the whole process and may not start at zero, so the test compares
  // against a value taken after the first save.
  auto& loads = storage::storage_counters().process_loads;

  ASSERT_TRUE(storage::save_chain(config_, grow(3)).ok());
  const uint64_t start = loads.load();
  const ExplorerChainView first = load();
  EXPECT_EQ(loads.load(), start + 1);
  EXPECT_EQ(load().chain.get(), first.chain.get());
  EXPECT_EQ(loads.load(), start + 1);

  // Saves the same blocks and coins with one transaction in the mempool, so the cache must keep
  // its block list and replace only the mempool.
  ASSERT_TRUE(storage::save_chain(config_, chain_of(config_, builder_.blocks(), builder_.utxos(),
                                                    {dummy_transaction(5)}))
                  .ok());
  const ExplorerChainView mempool_only = load();
  EXPECT_EQ(loads.load(), start + 1) << "a mempool-only commit reads no journal";
  EXPECT_EQ(mempool_only.chain->blocks.get(), first.chain->blocks.get());
  ASSERT_EQ(mempool_only.chain->mempool->size(), 1u);

  ASSERT_TRUE(storage::save_chain(config_, grow(1)).ok());
  const ExplorerChainView grown = load();
  EXPECT_EQ(loads.load(), start + 1) << "a new block reads the blocks it appended, not the journal";
  // The first block of the chain, the three from the first save and the one just added.
  EXPECT_EQ(grown.chain->blocks->size(), 5u);
}

}  // namespace
}  // namespace orv::explorer
