// A commit appending one block, against the same run's floor: writing, flushing and hashing
// the same number of bytes with a plain loop. The two alternate inside every iteration, so
// that drift (page cache, disk) hits both; the counters give each one's time and their ratio.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "records/hashing.h"
#include "storage/commit.h"
#include "storage_bench_fixture.h"
#include "support/chain_builder.h"

namespace {

using namespace orv;
using namespace orv::storage;
using Clock = std::chrono::steady_clock;

using orv::bench::add_synthetic_utxos;
using orv::bench::ScratchDir;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The floor: a fresh file receives `bytes` in 1 MiB pieces, each hashed on the way, then is
// flushed to disk and closed.
double floor_seconds(const std::filesystem::path& path, const std::string& bytes) {
  ::unlink(path.c_str());
  const auto start = Clock::now();
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  EVP_MD_CTX* sha = EVP_MD_CTX_new();
  EVP_DigestInit_ex(sha, EVP_sha256(), nullptr);
  constexpr size_t kPiece = 1 << 20;
  bool ok = true;
  for (size_t at = 0; at < bytes.size() && ok; at += kPiece) {
    const size_t n = std::min(kPiece, bytes.size() - at);
    ok = ::write(fd, bytes.data() + at, n) == static_cast<ssize_t>(n);
    EVP_DigestUpdate(sha, bytes.data() + at, n);
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(sha, digest, &length);
  EVP_MD_CTX_free(sha);
  ok = ok && ::fsync(fd) == 0;
  ::close(fd);
  benchmark::DoNotOptimize(digest);
  return ok ? seconds_since(start) : -1;
}

std::filesystem::path newest_state_file(const std::filesystem::path& engine_dir) {
  std::filesystem::path newest;
  for (const auto& entry : std::filesystem::directory_iterator(engine_dir)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("state-") && name.ends_with(".json") && entry.path() > newest)
      newest = entry.path();
  }
  return newest;
}

// State files no pointer can name any more; each is as large as the state.
void remove_old_state_files(const std::filesystem::path& engine_dir) {
  std::vector<std::filesystem::path> states;
  for (const auto& entry : std::filesystem::directory_iterator(engine_dir)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("state-") && name.ends_with(".json")) states.push_back(entry.path());
  }
  std::sort(states.begin(), states.end());
  for (size_t i = 0; i + 2 < states.size(); ++i) std::filesystem::remove(states[i]);
}

std::string read_whole(const std::filesystem::path& path) {
  std::string out(std::filesystem::file_size(path), '\0');
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  size_t at = 0;
  while (fd >= 0 && at < out.size()) {
    const ssize_t n = ::read(fd, out.data() + at, out.size() - at);
    if (n <= 0) break;
    at += static_cast<size_t>(n);
  }
  if (fd >= 0) ::close(fd);
  out.resize(at);
  return out;
}

// Appending one block to a committed chain whose UTXO set holds state.range(0) coins. The
// reported time is the commit's; "floor_ms" is the floor's and "ratio" commit over floor,
// both summed over the same iterations.
void BM_CommitOneBlockVsFloor(benchmark::State& state) {
  ScratchDir dir;
  config::Config config = test::regtest_test_config();
  config.node.data_dir = dir.path().string();
  const DataDirPaths paths = data_dir_paths(dir.path());
  test::ChainBuilder builder(config);
  (void)builder.mine_empty_blocks(10, test::fixed_key(1));
  chain::ChainState chain;
  chain.network = config.network.name;
  chain.blocks = std::make_shared<std::vector<chain::Block>>(builder.blocks());
  chain.utxos = std::make_shared<chain::UtxoSet>(builder.utxos());
  add_synthetic_utxos(*chain.utxos, static_cast<size_t>(state.range(0)));
  if (auto first = write_zad_full_generation(config.network.name, paths, chain, false);
      !first.ok()) {
    state.SkipWithError(first.error().full_text().c_str());
    return;
  }
  // A first commit on top, as a running node's would be, before measuring.
  if (auto warm = commit_chain_to_zad(config, paths, chain, false); !warm.ok()) {
    state.SkipWithError(warm.error().full_text().c_str());
    return;
  }
  const std::string floor_bytes = read_whole(newest_state_file(paths.engine_dir));
  const std::filesystem::path floor_path = dir.path() / "floor.bin";

  double commit_total = 0;
  double floor_total = 0;
  bool floor_first = false;
  for (auto _ : state) {
    (void)builder.mine_empty_blocks(1, test::fixed_key(1));
    chain.blocks = std::make_shared<std::vector<chain::Block>>(builder.blocks());
    const chain::Block& tip = chain.blocks->back();
    const chain::Hash32 txid = chain::compute_txid(tip.transactions[0]);
    chain.utxos = std::make_shared<chain::UtxoSet>(*chain.utxos);
    chain.utxos->emplace(chain::OutPoint{txid, 0},
                         chain::CoinRecord{tip.transactions[0].outputs[0],
                                           static_cast<uint32_t>(chain.blocks->size() - 1), true});
    remove_old_state_files(paths.engine_dir);

    double floor_time = 0;
    if (floor_first) floor_time = floor_seconds(floor_path, floor_bytes);
    const auto start = Clock::now();
    auto committed = commit_chain_to_zad(config, paths, chain, false);
    const double commit_time = seconds_since(start);
    if (!floor_first) floor_time = floor_seconds(floor_path, floor_bytes);
    floor_first = !floor_first;
    if (!committed.ok()) {
      state.SkipWithError(committed.error().full_text().c_str());
      return;
    }
    if (floor_time < 0) {
      state.SkipWithError("floor write failed");
      return;
    }
    state.SetIterationTime(commit_time);
    commit_total += commit_time;
    floor_total += floor_time;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["state_MB"] = static_cast<double>(floor_bytes.size()) / 1e6;
  state.counters["floor_ms"] = floor_total / n * 1e3;
  state.counters["ratio"] = floor_total > 0 ? commit_total / floor_total : 0;
}
BENCHMARK(BM_CommitOneBlockVsFloor)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Arg(300'000)
    ->Arg(1'000'000)
    ->UseManualTime()
    ->Iterations(6)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
