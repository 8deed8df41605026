// Pooled mining's costs, each against a floor in the same run, alternated in short slices so
// that clock drift hits both sides:
// - pool block validation with the most shares a block may hold against half as many
//   ("ratio" = full / half, linear when at most about 2);
// - the PPLNS payout over a full share window against half a window (same ratio);
// - pool-mine's nonce search on a pool block against the header kernel's own find_nonce
//   ("ratio" = pool-mine / kernel);
// - the share producer's work hash with the fixed text hashed once against hashing the whole
//   message per nonce ("ratio" = fast / plain rate).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "../tests/chain/test_keys.h"
#include "chain/difficulty.h"
#include "chain/epochs.h"
#include "mining/block_template.h"
#include "mining/header_hasher.h"
#include "mining/mining_job.h"
#include "orvd/mine_command.h"
#include "protocols/pools/pool_share_target.h"
#include "protocols/pools/pool_block.h"
#include "protocols/pools/pool_share.h"
#include "protocols/pools/pplns.h"
#include "seconds_of.h"
#include "support/chain_builder.h"
#include "util/text.h"

namespace {

using namespace orv;
using bench::seconds_of;

// Number of distinct miners the shares are dealt to, and the pool's slot capacity in
// bench_registry. Miner indexes 0 to 7 use fixed keys 1 to 8, which keeps them apart from the
// manager's key 101 and the chain miner's key 200.
constexpr uint32_t kMiners = 8;

// The limits on shares and window vary per benchmark; the rest is fixed. The share target is the
// easiest regtest one, about half of the hash range, so a nonce search ends after about two tries
// and the setup stays cheap.
config::Config pool_config(uint64_t max_shares, uint32_t window) {
  config::Config config = test::regtest_test_config();
  config.features.pooled_mining_enabled = true;
  config.pools.enabled = true;
  config.pools.activation_height = 1;
  config.pools.share_target_bits = "0x207fffff";
  config.pools.share_stale_blocks = 6;
  config.pools.share_window_blocks = window;
  config.pools.max_share_txs_per_block = max_shares;
  return config;
}

chain::Hash32 bench_pool_id() {
  chain::Hash32 id{};
  id.fill(0x5A);
  return id;
}

// Maps a miner index to the address of fixed key index + 1, the same shift bench_share uses to
// pick its signing key; the two must stay in step. The cast to uint8_t means an index of 255 would
// wrap to key 0.
std::string miner_text(uint32_t miner, const config::Config& config) {
  return chain::address_to_string(test::fixed_key(static_cast<uint8_t>(miner + 1))
                                      .address(config.network.address_prefix));
}

std::shared_ptr<const protocols::PoolRegistry> bench_registry(const config::Config& config) {
  auto registry = std::make_shared<protocols::PoolRegistry>();
  protocols::PoolEntry entry;
  entry.pool_id = bench_pool_id();
  // Index 100 lies outside the range of kMiners, so the manager never appears as the miner of a
  // share.
  entry.manager_address = miner_text(100, config);
  // 100 basis points, a commission of 1%.
  entry.commission_bps = 100;
  entry.capacity_slots = kMiners;
  entry.created_height = 1;
  registry->pools[bench_pool_id()] = entry;
  return registry;
}

// A share of miner `miner` on blocks[parent], searched from `first`.
chain::Transaction bench_share(const config::Config& config, const std::vector<chain::Block>& blocks,
                               uint32_t miner, uint32_t parent, uint64_t first, uint64_t& found) {
  const test::TestKey& key = test::fixed_key(static_cast<uint8_t>(miner + 1));
  const std::string address = miner_text(miner, config);
  const chain::Hash32 parent_hash = chain::block_header_hash(blocks[parent].header);
  const uint32_t bits = *protocols::parse_share_target_bits(config.pools.share_target_bits);
  // The pool, address, parent height and parent hash are bound here, so the search below varies
  // the nonce alone.
  const protocols::ShareWorkHasher hasher(bench_pool_id(), address, parent, parent_hash);
  found = *protocols::search_pool_share_nonce(hasher, bits, first);
  // The signed digest covers the nonce, so signing has to come after the search. The work hash and
  // this digest must be given the same pool, address and parent as the marker text below.
  const chain::Hash32 digest =
      protocols::pool_share_signing_hash(bench_pool_id(), address, parent, parent_hash, found);
  return protocols::build_pool_share_transaction(protocols::pool_share_marker_text(
      bench_pool_id(), address, parent, parent_hash, found, hex_encode(key.public_key.data(), 33),
      hex_encode(key.sign_der(digest))));
}

// `count` distinct shares on the chain's tip, spread over the miners.
std::vector<chain::Transaction> bench_shares(const config::Config& config,
                                             const std::vector<chain::Block>& blocks,
                                             uint64_t count) {
  std::vector<chain::Transaction> shares;
  // The next nonce to try for each miner. Two miners may land on the same nonce, as their
  // addresses already set their shares apart; one miner's shares differ only by nonce.
  std::vector<uint64_t> next(kMiners, 0);
  // The chain must hold at least one block, since an empty one would wrap this index round. The
  // searches start again from nonce 0 on every call, so two calls on the same tip give the same
  // nonces; new shares need a new tip.
  const uint32_t parent = static_cast<uint32_t>(blocks.size() - 1);
  for (uint64_t i = 0; i < count; ++i) {
    // Round robin: with 8 miners, shares 0, 8 and 16 all belong to miner 0, and a count of 128
    // gives each miner 16.
    const uint32_t miner = static_cast<uint32_t>(i % kMiners);
    uint64_t found = 0;
    shares.push_back(bench_share(config, blocks, miner, parent, next[miner], found));
    // Resuming one past the last hit keeps the miner's next search from finding the same nonce
    // again.
    next[miner] = found + 1;
  }
  return shares;
}


// A pool block over `below` carrying `shares` and paying the exact split.
std::vector<chain::Transaction> pool_block_txs(const config::Config& config,
                                               const std::vector<chain::Block>& below,
                                               const protocols::PoolRegistry& registry,
                                               std::vector<chain::Transaction> shares) {
  // Blocks are indexed by height from 0, so the count of blocks below is the new block's height.
  const uint32_t height = static_cast<uint32_t>(below.size());
  // The split is computed from the blocks below alone. The shares carried by the new block do not
  // affect it, so the half and full blocks pay the same outputs.
  auto outputs = protocols::compute_pool_coinbase_outputs(
      config, registry, below, bench_pool_id(), chain::block_subsidy(config, height));
  std::vector<chain::Transaction> txs;
  // The coinbase has to be the first transaction, ahead of the shares.
  txs.push_back(mining::build_pool_coinbase_transaction(height, *outputs, bench_pool_id(), 0, 0));
  for (auto& s : shares) txs.push_back(std::move(s));
  return txs;
}

void BM_PoolBlockValidationLinear(benchmark::State& state) {
  // Also passed as max_share_txs_per_block, so the full block sits exactly at the limit.
  const uint64_t full = 128;
  const config::Config config = pool_config(full, 360);
  test::ChainBuilder builder(config);
  if (!builder.mine_empty_blocks(3, test::fixed_key(200)).ok()) std::abort();
  // The window holds one share per miner, so a payout exists.
  for (auto& s : bench_shares(config, builder.blocks(), kMiners)) builder.add_transaction(s);
  if (!builder.mine_block().ok()) std::abort();
  const std::vector<chain::Block> below = builder.blocks();
  const auto registry = bench_registry(config);
  // Searched on the tip mined just above, so these shares name a different parent from the eight
  // already in the chain.
  std::vector<chain::Transaction> all = bench_shares(config, below, full);
  const auto full_txs = pool_block_txs(config, below, *registry, all);
  // The first 64 shares. Because of the round robin they still cover all eight miners, 8 shares
  // each against 16 in the full block, so only the number of shares differs.
  const auto half_txs = pool_block_txs(
      config, below, *registry, std::vector<chain::Transaction>(all.begin(), all.begin() + full / 2));
  const uint32_t height = static_cast<uint32_t>(below.size());
  double half_s = 0, full_s = 0;
  for (auto _ : state) {
    half_s += seconds_of([&] {
      auto verdict = protocols::validate_block_pool_rules(half_txs, below, registry, builder.utxos(), height, config);
      // A rejected block could return early and make the timing meaningless, so a failed verdict
      // ends the run.
      if (!verdict.ok()) std::abort();
    });
    full_s += seconds_of([&] {
      auto verdict = protocols::validate_block_pool_rules(full_txs, below, registry, builder.utxos(), height, config);
      if (!verdict.ok()) std::abort();
    });
  }
  state.counters["half_ms"] = 1000 * half_s / static_cast<double>(state.iterations());
  state.counters["full_ms"] = 1000 * full_s / static_cast<double>(state.iterations());
  // Both sums cover the same number of iterations, so the count cancels out.
  state.counters["ratio"] = full_s / half_s;
}
// The time the library prints covers both sides of an iteration together; the counters are what
// tell them apart.
BENCHMARK(BM_PoolBlockValidationLinear)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_PplnsWindowLinear(benchmark::State& state) {
  const uint32_t window = 360;
  const config::Config config = pool_config(128, window);
  test::ChainBuilder builder(config);
  if (!builder.mine_empty_blocks(1, test::fixed_key(200)).ok()) std::abort();
  // Every window block holds a block's worth of shares (a few per miner).
  const std::vector<chain::Transaction> per_block = bench_shares(config, builder.blocks(), 32);
  // The same 32 transactions go into every block, so 360 blocks carry 11,520 share transactions
  // while only 32 are searched and signed.
  for (uint32_t h = 0; h < window; ++h) {
    for (const auto& s : per_block) builder.add_transaction(s);
    if (!builder.mine_block().ok()) std::abort();
  }
  const std::vector<chain::Block>& blocks = builder.blocks();
  const auto registry = bench_registry(config);
  // Differs from the full configuration only in its window, 180 blocks instead of 360. Both sides
  // read the same chain, registry and reward.
  const config::Config half = pool_config(128, window / 2);
  double half_s = 0, full_s = 0;
  for (auto _ : state) {
    half_s += seconds_of([&] {
      benchmark::DoNotOptimize(protocols::compute_pool_coinbase_outputs(half, *registry, blocks, bench_pool_id(), 5'000'000'000));
    });
    full_s += seconds_of([&] {
      benchmark::DoNotOptimize(protocols::compute_pool_coinbase_outputs(config, *registry, blocks, bench_pool_id(), 5'000'000'000));
    });
  }
  state.counters["half_ms"] = 1000 * half_s / static_cast<double>(state.iterations());
  state.counters["full_ms"] = 1000 * full_s / static_cast<double>(state.iterations());
  state.counters["ratio"] = full_s / half_s;
}
BENCHMARK(BM_PplnsWindowLinear)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Nonces tried by each side per iteration, short enough for the two sides to alternate often.
constexpr uint64_t kSlice = 200000;

void BM_PoolMineSearchAgainstKernel(benchmark::State& state) {
  const config::Config config = pool_config(128, 360);
  // Has to match the template's bits below, so that both sides search against the same difficulty.
  const chain::TargetBytes target = *chain::compact_to_target_bytes(0x1d00ffff);
  std::vector<chain::TxOut> payout = {chain::TxOut{5'000'000'000, test::fixed_key(3).p2pkh()}};
  double kernel_s = 0, pool_s = 0, kernel_n = 0, pool_n = 0;
  uint32_t salt = 0;
  for (auto _ : state) {
    mining::BlockTemplate t;
    t.height = 1000 + ++salt;  // a distinct coinbase, so a distinct header, each slice
    t.bits = 0x1d00ffff;       // nothing in the searched range meets it
    t.version = 3;
    t.time = 1'765'000'000;
    chain::Block block = mining::build_candidate_block(
        t, mining::build_pool_coinbase_transaction(t.height, payout, bench_pool_id(), salt, 0));
    // The hasher is built inside the timed part, so the kernel's setup for each header counts
    // towards its rate.
    kernel_s += seconds_of([&] {
      const mining::HeaderHasher hasher(block.header);
      benchmark::DoNotOptimize(hasher.find_nonce(0, kSlice, target));
    });
    // Filled in by search_block_nonces and reset for each slice, so pool_n adds up the hashes the
    // search reports.
    uint64_t hashes = 0;
    pool_s += seconds_of([&] {
      benchmark::DoNotOptimize(orvd::search_block_nonces(block, 100, hashes, kSlice));
    });
    // The kernel side is credited with the whole slice, which relies on no nonce meeting the
    // target and ending the search early.
    kernel_n += kSlice;
    pool_n += static_cast<double>(hashes);
  }
  state.counters["kernel_hps"] = kernel_n / kernel_s;
  state.counters["pool_mine_hps"] = pool_n / pool_s;
  // A ratio of rates, not times: 1 means pool-mine keeps pace with the kernel, and 0.9 means it
  // runs 10% slower.
  state.counters["ratio"] = (pool_n / pool_s) / (kernel_n / kernel_s);
}
BENCHMARK(BM_PoolMineSearchAgainstKernel)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_ShareWorkHashPaths(benchmark::State& state) {
  const config::Config config = pool_config(128, 360);
  const std::string miner = miner_text(1, config);
  chain::Hash32 parent{};
  parent.fill(0x11);
  // Built once, outside the timed parts, so the fast side pays only for the work done per nonce.
  // The height and parent hash are only hashed here and need not belong to a chain.
  const protocols::ShareWorkHasher hasher(bench_pool_id(), miner, 12345, parent);
  constexpr uint64_t kShareSlice = 20000;
  double plain_s = 0, fast_s = 0;
  uint64_t nonce = 1'000'000'000;
  for (auto _ : state) {
    plain_s += seconds_of([&] {
      for (uint64_t i = 0; i < kShareSlice; ++i) {
        benchmark::DoNotOptimize(protocols::pool_share_work_hash(bench_pool_id(), miner, 12345, parent, nonce + i));
      }
    });
    fast_s += seconds_of([&] {
      for (uint64_t i = 0; i < kShareSlice; ++i) benchmark::DoNotOptimize(hasher.hash(nonce + i));
    });
    // Advanced only after both sides have run, so they hash the same nonces within an iteration
    // and fresh ones in the next.
    nonce += kShareSlice;
  }
  const double n = static_cast<double>(state.iterations()) * kShareSlice;
  state.counters["plain_hps"] = n / plain_s;
  state.counters["fast_hps"] = n / fast_s;
  // With equal hash counts on both sides, plain time over fast time equals fast rate over plain
  // rate, so above 1 the prepared hasher wins.
  state.counters["ratio"] = plain_s / fast_s;
}
BENCHMARK(BM_ShareWorkHashPaths)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
