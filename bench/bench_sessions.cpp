// What a peer session costs the node:
// - ack_submitted_block (a block already held, a stale parent, a new tip; and a new tip while
//   a reader holds a snapshot of the live chain, which makes the shared collections be copied) and
//   handle_submit_tx_message (a confirmed txid, a new spend) on chains of 10,000 and
//   100,000 blocks, the two lengths alternated in every iteration so that drift hits both;
//   the counters give each length's mean and their ratio;
// - a ChainState copy and try_snapshot_live_chain against chain length;
// - one session flooded with inv and ping over loopback: messages handled per second.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <thread>
#include <vector>

#include "chain/chain_state.h"
#include "loopback_session.h"
#include "mempool/rebuild.h"
#include "p2p/session/intake.h"
#include "p2p/session/session.h"
#include "p2p/transport/framing.h"
#include "protocols/protocol_rules_provider.h"
#include "records/hashing.h"
#include "storage/live_registry.h"
#include "support/chain_builder.h"
#include "sync/session/chain_sync_service.h"
#include "util/environment.h"

namespace {

using namespace orv;
using Clock = std::chrono::steady_clock;

constexpr size_t kSpendPool = 256;
// New tips mined ahead on each chain: the live chain takes them one per iteration and starts
// again from a private copy of the base chain when they run out.
constexpr size_t kNewTips = 256;

Status save_nothing(const config::Config&, const chain::ChainState&) { return {}; }

struct BenchChain {
  explicit BenchChain(size_t length) : builder(config) {
    if (!builder.mine_empty_blocks(length - 1, test::fixed_key(1)).ok()) std::abort();
    chain = test::in_memory_chain(builder);
    test::ChainBuilder ahead = builder;
    if (!ahead.mine_empty_blocks(kNewTips, test::fixed_key(1)).ok()) std::abort();
    next = ahead.blocks()[length];
    new_tips.assign(ahead.blocks().begin() + static_cast<std::ptrdiff_t>(length), ahead.blocks().end());
    test::ChainBuilder fork(config);
    if (!fork.mine_empty_blocks(2, test::fixed_key(2)).ok()) std::abort();
    stale = fork.blocks().back();
    known = builder.blocks()[length / 2];
    confirmed_txid_source = known.transactions.front();
    test::ChainBuilder scratch = builder;
    for (size_t i = 0; i < kSpendPool; ++i) {
      auto tx = scratch.add_spend(test::fixed_key(1), test::fixed_key(3), 10'000 + i, 1'000'000);
      if (!tx.ok()) std::abort();
      spends.push_back(*tx);
    }
    // The lookups are built once per chain, as a running node's are.
    (void)chain::find_block_height(chain.lookup, *chain.blocks, chain::chain_tip_hash(chain));
  }

  config::Config config = test::regtest_test_config();
  test::ChainBuilder builder;
  chain::ChainState chain;
  chain::Block next;
  std::vector<chain::Block> new_tips;
  chain::Block stale;
  chain::Block known;
  chain::Transaction confirmed_txid_source;
  std::vector<chain::Transaction> spends;
};

BenchChain& chain_of(size_t length) {
  static std::map<size_t, std::unique_ptr<BenchChain>> chains;
  auto& slot = chains[length];
  if (!slot) slot = std::make_unique<BenchChain>(length);
  return *slot;
}

// A chain that shares none of its collections with `base`, as a node's live chain is once
// no reader holds a snapshot. The block list has room for the new tips: a live list grows by
// doubling, so moving it is one rare step per doubling, not one per restart of this bench.
chain::ChainState private_copy(const chain::ChainState& base) {
  chain::ChainState copy = base;
  copy.blocks = std::make_shared<std::vector<chain::Block>>();
  copy.blocks->reserve(base.blocks->size() + kNewTips);
  copy.blocks->insert(copy.blocks->end(), base.blocks->begin(), base.blocks->end());
  copy.utxos = std::make_shared<chain::UtxoSet>(*base.utxos);
  copy.mempool = std::make_shared<std::vector<chain::Transaction>>(*base.mempool);
  copy.mempool_index.reset();
  return copy;
}

using ChainOp = std::function<void(BenchChain&, size_t)>;

// Runs `op` on the 10,000- and the 100,000-block chain in turn, timing each separately;
// `prepare` runs before each, untimed.
void alternate(benchmark::State& state, const ChainOp& op, const ChainOp& prepare = {}) {
  BenchChain* chains[2] = {&chain_of(10'000), &chain_of(100'000)};
  double spent[2] = {0, 0};
  size_t i = 0;
  for (auto _ : state) {
    double both = 0;
    for (int which = 0; which < 2; ++which) {
      if (prepare) prepare(*chains[which], i);
      const auto t0 = Clock::now();
      op(*chains[which], i);
      const double s = std::chrono::duration<double>(Clock::now() - t0).count();
      spent[which] += s;
      both += s;
    }
    state.SetIterationTime(both);
    ++i;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["us_10k"] = spent[0] / n * 1e6;
  state.counters["us_100k"] = spent[1] / n * 1e6;
  state.counters["ratio_100k_10k"] = spent[0] > 0 ? spent[1] / spent[0] : 0;
}

// A live entry per chain, reset to the base chain before each acceptance.
struct LiveChains {
  std::map<BenchChain*, std::shared_ptr<storage::LiveChainEntry>> entries;
  std::atomic<bool> dirty{false};
  storage::LiveChainEntry& of(BenchChain& c) {
    auto& e = entries[&c];
    if (!e) e = std::make_shared<storage::LiveChainEntry>(c.chain);
    return *e;
  }
};

// Kinds: 0 a block already held, 1 a stale parent, 2 a new tip on a live chain nobody else
// refers to, 3 a new tip while a reader holds a snapshot of the live chain; with a second
// argument of 1, under the daemon's protocol rules and mempool rebuild.
void BM_AckSubmittedBlock(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  std::optional<ScopedEnvironment> daemon_rules;
  if (state.range(1) == 1) {
    daemon_rules.emplace([](Environment& env) {
      env.protocol_rules = protocols::protocol_rules_provider();
      env.mempool_rebuild = mempool::mempool_rebuild_fn();
    });
  }
  LiveChains live;
  std::map<BenchChain*, chain::ChainState> snapshots;
  auto prepare = [&](BenchChain& c, size_t i) {
    if (kind < 2) return;
    storage::LiveChainEntry& entry = live.of(c);
    auto guard = entry.mutex.lock();
    if (kind == 2 && i % kNewTips == 0) entry.chain = private_copy(c.chain);
    if (kind == 3) {
      // The new tip lands on the base chain each time, which the snapshot shares.
      entry.chain = c.chain;
      snapshots[&c] = entry.chain;
    }
  };
  alternate(
      state,
      [&](BenchChain& c, size_t i) {
        storage::LiveChainEntry& entry = live.of(c);
        const chain::Block& block = kind == 0   ? c.known
                                    : kind == 1 ? c.stale
                                    : kind == 2 ? c.new_tips[i % kNewTips]
                                                : c.next;
        p2p::AckOutcome out =
            p2p::ack_submitted_block(c.config, entry, live.dirty, block, save_nothing);
        if (kind >= 2 && out.status != "accepted") state.SkipWithError(out.reason.c_str());
        benchmark::DoNotOptimize(out);
      },
      prepare);
  static constexpr const char* kLabels[] = {"already_known", "stale_parent", "accepted",
                                            "accepted_with_snapshot_held"};
  state.SetLabel(std::string(kLabels[kind]) + (daemon_rules ? ", daemon rules" : ""));
}
BENCHMARK(BM_AckSubmittedBlock)
    ->ArgsProduct({{0, 1, 2, 3}, {0}})
    ->Args({2, 1})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

void BM_HandleSubmitTx(benchmark::State& state) {
  const bool confirmed = state.range(0) == 0;
  alternate(state, [&](BenchChain& c, size_t i) {
    chain::ChainState snapshot = c.chain;
    chain::Transaction tx = confirmed ? c.confirmed_txid_source : c.spends[i % kSpendPool];
    p2p::AckOutcome out = p2p::handle_submit_tx_message(c.config, snapshot, std::move(tx), save_nothing);
    benchmark::DoNotOptimize(out);
  });
  state.SetLabel(confirmed ? "already_confirmed" : "accepted");
}
BENCHMARK(BM_HandleSubmitTx)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_ChainStateCopy(benchmark::State& state) {
  const chain::ChainState& base = chain_of(static_cast<size_t>(state.range(0))).chain;
  for (auto _ : state) {
    chain::ChainState copy = base;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_ChainStateCopy)->Arg(1'000)->Arg(10'000)->Arg(100'000);

void BM_TrySnapshotLiveChain(benchmark::State& state) {
  BenchChain& c = chain_of(static_cast<size_t>(state.range(0)));
  const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                    ("orv-bench-snapshot-" + std::to_string(::getpid()) + "-" +
                                     std::to_string(state.range(0)));
  std::filesystem::create_directories(dir);
  auto entry = std::make_shared<storage::LiveChainEntry>(c.chain);
  if (!storage::LiveChainRegistry::instance().register_entry(dir, entry).ok()) std::abort();
  for (auto _ : state) {
    auto snapshot = storage::try_snapshot_live_chain(dir);
    if (!snapshot.ok() || !*snapshot) state.SkipWithError("no snapshot");
    benchmark::DoNotOptimize(snapshot);
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_TrySnapshotLiveChain)->Arg(1'000)->Arg(10'000)->Arg(100'000);

// One normal session on loopback; each iteration sends 2,000 messages, inv of the local tip
// and ping in turn, and reads the pongs up to the last.
void BM_SessionFloodInvPing(benchmark::State& state) {
  constexpr uint64_t kMessages = 2000;
  BenchChain& c = chain_of(1'000);
  config::Config config = c.config;
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("orv-bench-session-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  config.node.data_dir = dir.string();
  {
    bench::LoopbackSession session(config, c.chain, std::make_shared<bench::NoPeerFiles>(), std::nullopt);
    for (auto _ : state) {
      if (!session.round(kMessages)) {
        state.SkipWithError("the session stopped answering");
        break;
      }
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kMessages));
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_SessionFloodInvPing)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
