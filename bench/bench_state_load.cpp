// The memory a load of the state file costs: a chain of 11 blocks and state.range(0) coins is
// committed once, then loaded by child processes of this program, each of which reports its
// peak resident size while loading (VmHWM) and its resident size once loaded (VmRSS after
// malloc_trim, what the node goes on holding). "streamed" is the engine's load;
// "whole" is the floor of holding the file, its document and a coin list at once (what the
// loader did before it read in pieces). The two alternate round by round so that drift hits
// both; medians of the rounds are reported, with the load's seconds. The target: peak at most
// 2x the loaded size.
//
//     bench_state_load [benchmark flags]

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "platform/file_ops.h"
#include "records/hashing.h"
#include "storage/commit.h"
#include "storage/fast_storage_json.h"
#include "storage/open_engine.h"
#include "storage/zad_files.h"
#include "storage/zad_reader.h"
#include "storage_bench_fixture.h"
#include "support/chain_builder.h"

extern char** environ;

namespace {

using namespace orv;
using namespace orv::storage;

constexpr int kRounds = 3;
constexpr const char* kChildFlag = "--load-child";

// A value in kB from /proc/self/status ("VmRSS", "VmHWM"); 0 when it cannot be read.
long status_kb(const std::string& key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + ":", 0) == 0) return std::atol(line.c_str() + key.size() + 1);
  }
  return 0;
}

config::Config config_of(const std::string& data_dir) {
  config::Config config = test::regtest_test_config();
  config.node.data_dir = data_dir;
  return config;
}

// The load before it read in pieces: the file, its document and the coin list held at once.
Result<chain::ChainState> load_whole(const config::Config& config, const DataDirPaths& paths) {
  ORV_ASSIGN_OR_RETURN(CommittedZadPointer committed, read_zad_pointer_retrying(paths, config));
  const FastStoragePointer& pointer = committed.pointer;
  ORV_ASSIGN_OR_RETURN(auto path, zad_file_path(paths.engine_dir, pointer.state_file));
  ORV_ASSIGN_OR_RETURN(std::string bytes, platform::file_ops().read_file(path, kMaxStateFileBytes));
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  if (chain::hash32_to_hex(chain::sha256_once({data, bytes.size()})) != pointer.state_sha256)
    return Error("checksum mismatch");
  ORV_ASSIGN_OR_RETURN(FastStorageState state, read_fast_storage_state(bytes));
  return chain_from_zad_state({}, std::move(state), config, false);
}

// The child: loads, then prints "peak_kb loaded_kb coins seconds".
int run_child(const std::string& mode, const std::string& data_dir) {
  const config::Config config = config_of(data_dir);
  const DataDirPaths paths = data_dir_paths(data_dir);
  size_t coins = 0;
  std::optional<chain::ChainState> held;
  const auto start = std::chrono::steady_clock::now();
  if (mode == "streamed") {
    Result<OpenedChain> opened = open_fast_chain_engine(config, paths, false);
    if (!opened.ok()) {
      std::fprintf(stderr, "%s\n", opened.error().full_text().c_str());
      return 1;
    }
    held = std::move(opened->chain);
  } else {
    Result<chain::ChainState> loaded = load_whole(config, paths);
    if (!loaded.ok()) {
      std::fprintf(stderr, "%s\n", loaded.error().full_text().c_str());
      return 1;
    }
    held = std::move(loaded).value();
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  coins = held->utxos->size();
  malloc_trim(0);
  std::printf("%ld %ld %zu %f\n", status_kb("VmHWM"), status_kb("VmRSS"), coins, seconds);
  return 0;
}

struct ChildFigures {
  double peak_mb = 0;
  double loaded_mb = 0;
  size_t coins = 0;
  double seconds = 0;
};

// Starts this program again as a child that loads `data_dir` by `mode`.
ChildFigures load_in_child(const std::string& mode, const std::string& data_dir) {
  int out[2];
  if (::pipe(out) != 0) std::abort();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::string self = "/proc/self/exe";
  std::string flag = kChildFlag;
  std::string mode_arg = mode;
  std::string dir_arg = data_dir;
  char* argv[] = {self.data(), flag.data(), mode_arg.data(), dir_arg.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, environ) != 0) std::abort();
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string text;
  char buffer[256];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  long peak = 0, loaded = 0;
  ChildFigures figures;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
      std::sscanf(text.c_str(), "%ld %ld %zu %lf", &peak, &loaded, &figures.coins,
                  &figures.seconds) != 4)
    return figures;
  figures.peak_mb = static_cast<double>(peak) / 1024.0;
  figures.loaded_mb = static_cast<double>(loaded) / 1024.0;
  return figures;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void BM_StateLoadPeakRss(benchmark::State& state) {
  bench::ScratchDir dir;
  const size_t coins = static_cast<size_t>(state.range(0));
  uint64_t file_bytes = 0;
  {
    config::Config config = config_of(dir.path().string());
    const DataDirPaths paths = data_dir_paths(dir.path());
    const chain::ChainState chain = bench::chain_with_synthetic_utxos(config, 10, coins);
    auto written = write_zad_full_generation(config.network.name, paths, chain, false);
    if (!written.ok()) {
      state.SkipWithError(written.error().full_text().c_str());
      return;
    }
    for (const auto& entry : std::filesystem::directory_iterator(paths.engine_dir)) {
      if (entry.path().filename().string().find("state") != std::string::npos)
        file_bytes = std::max<uint64_t>(file_bytes, entry.file_size());
    }
  }
  std::vector<double> peak[2], loaded[2], seconds[2];
  size_t loaded_coins = 0;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      for (int mode = 0; mode < 2; ++mode) {
        // Alternated so that drift hits both, starting with each in turn.
        const int which = (round + mode) % 2;
        const ChildFigures f = load_in_child(which == 0 ? "streamed" : "whole", dir.path().string());
        if (f.coins == 0) {
          state.SkipWithError("a loading child failed");
          return;
        }
        loaded_coins = f.coins;
        peak[which].push_back(f.peak_mb);
        loaded[which].push_back(f.loaded_mb);
        seconds[which].push_back(f.seconds);
      }
    }
  }
  const double per_coin = 1024.0 * 1024.0 / static_cast<double>(loaded_coins);
  state.counters["file_MB"] = static_cast<double>(file_bytes) / (1024.0 * 1024.0);
  state.counters["streamed_peak_MB"] = median(peak[0]);
  state.counters["streamed_loaded_MB"] = median(loaded[0]);
  state.counters["streamed_peak_over_loaded"] = median(peak[0]) / median(loaded[0]);
  state.counters["streamed_peak_B_per_coin"] = median(peak[0]) * per_coin;
  state.counters["loaded_B_per_coin"] = median(loaded[0]) * per_coin;
  state.counters["whole_peak_MB"] = median(peak[1]);
  state.counters["whole_peak_over_loaded"] = median(peak[1]) / median(loaded[1]);
  state.counters["whole_peak_B_per_coin"] = median(peak[1]) * per_coin;
  state.counters["streamed_load_s"] = median(seconds[0]);
  state.counters["whole_load_s"] = median(seconds[1]);
}
BENCHMARK(BM_StateLoadPeakRss)->Arg(1'000'000)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], kChildFlag) == 0) return run_child(argv[2], argv[3]);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
