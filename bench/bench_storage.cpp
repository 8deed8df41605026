// Commit and open latency of the chain storage engine, and where a commit's time goes.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>

#include "records/hashing.h"
#include "storage/atomic_file.h"
#include "storage/commit.h"
#include "storage/fast_storage_json.h"
#include "storage/open_engine.h"
#include "storage/zad_files.h"
#include "storage/zad_reader.h"
#include "storage_bench_fixture.h"
#include "support/chain_builder.h"

namespace {

using namespace orv;
using namespace orv::storage;

using orv::bench::add_synthetic_utxos;
using orv::bench::ScratchDir;

// A regtest chain of `blocks` blocks plus `extra_utxos` synthetic coins, optionally committed
// as the first generation of a scratch data directory.
struct BenchChain {
  BenchChain(size_t blocks, size_t extra_utxos, bool commit)
      : config(test::regtest_test_config()), paths(data_dir_paths(dir.path())), builder(config) {
    config.node.data_dir = dir.path().string();
    (void)builder.mine_empty_blocks(blocks - 1, test::fixed_key(1));
    chain.network = config.network.name;
    chain.blocks = std::make_shared<std::vector<chain::Block>>(builder.blocks());
    chain.utxos = std::make_shared<chain::UtxoSet>(builder.utxos());
    add_synthetic_utxos(*chain.utxos, extra_utxos);
    if (commit) (void)write_zad_full_generation(config.network.name, paths, chain, false);
  }

  ScratchDir dir;
  config::Config config;
  DataDirPaths paths;
  test::ChainBuilder builder;
  chain::ChainState chain;
};

size_t arg(const benchmark::State& state) { return static_cast<size_t>(state.range(0)); }

// Appending one block to a committed chain whose UTXO set holds state.range(0) coins.
void BM_CommitAppendOneBlock(benchmark::State& state) {
  BenchChain bench(11, arg(state), true);
  for (auto _ : state) {
    state.PauseTiming();
    (void)bench.builder.mine_empty_blocks(1, test::fixed_key(1));
    bench.chain.blocks = std::make_shared<std::vector<chain::Block>>(bench.builder.blocks());
    state.ResumeTiming();
    auto committed = commit_chain_to_zad(bench.config, bench.paths, bench.chain, false);
    if (!committed.ok()) state.SkipWithError(committed.error().full_text().c_str());
  }
}
BENCHMARK(BM_CommitAppendOneBlock)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

// The parts of such a commit: building and serialising the state, and its SHA-256.
void BM_CommitStateSerialise(benchmark::State& state) {
  BenchChain bench(11, arg(state), false);
  size_t bytes = 0;
  for (auto _ : state) {
    auto built = build_fast_storage_state(bench.chain, 1, 2, 1000);
    std::string text = serialize_fast_storage_state(built.value());
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_CommitStateSerialise)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

void BM_CommitStateSha256(benchmark::State& state) {
  BenchChain bench(11, arg(state), false);
  std::string text =
      serialize_fast_storage_state(build_fast_storage_state(bench.chain, 1, 2, 1000).value());
  for (auto _ : state) {
    benchmark::DoNotOptimize(chain::sha256_once(
        chain::ByteSpan(reinterpret_cast<const uint8_t*>(text.data()), text.size())));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_CommitStateSha256)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

// A commit first reads back and proves the committed pointer and state it compares against.
void BM_CommitReadCommittedState(benchmark::State& state) {
  BenchChain bench(11, arg(state), true);
  for (auto _ : state) {
    auto loaded = load_zad_state_with_fallback(bench.paths, bench.config);
    if (!loaded.ok()) state.SkipWithError(loaded.error().full_text().c_str());
    benchmark::DoNotOptimize(loaded);
  }
}
BENCHMARK(BM_CommitReadCommittedState)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

// One atomic replacement (write, fsync, rename, directory fsync) of state.range(0) bytes.
void BM_FsyncFile(benchmark::State& state) {
  ScratchDir dir;
  const std::string bytes(arg(state), 'x');
  for (auto _ : state) {
    auto written = write_storage_file_atomic(dir.path() / "f.json", bytes);
    if (!written.ok()) state.SkipWithError(written.error().full_text().c_str());
  }
}
BENCHMARK(BM_FsyncFile)->Arg(4'096)->Arg(8'000'000)->Unit(benchmark::kMillisecond);

// Opening a committed chain of state.range(0) blocks without replay.
void BM_OpenWithoutReplay(benchmark::State& state) {
  BenchChain bench(arg(state), 0, true);
  uint64_t journal_bytes = 0;
  for (const auto& entry : std::filesystem::directory_iterator(bench.paths.engine_dir)) {
    if (entry.path().extension() == ".jsonl") journal_bytes = entry.file_size();
  }
  for (auto _ : state) {
    auto opened = open_fast_chain_engine(bench.config, bench.paths, false);
    if (!opened.ok()) state.SkipWithError(opened.error().full_text().c_str());
    benchmark::DoNotOptimize(opened);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * journal_bytes));
}
BENCHMARK(BM_OpenWithoutReplay)->Arg(1'000)->Arg(10'000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
