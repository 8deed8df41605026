// Peak memory of the streaming scan of a large legacy "chain.json": the scan reads one block
// at a time, so the resident set must not grow with the file.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "chain/genesis.h"
#include "chain/records_json.h"
#include "storage/chain_status_reader.h"
#include "support/chain_builder.h"

namespace {

using namespace orv;

long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Writes a chain file of about `megabytes` MB block by block, never holding it whole.
std::filesystem::path write_large_chain_file(size_t megabytes) {
  const config::Config config = test::regtest_test_config();
  chain::Block block = chain::build_genesis_block(config).value();
  // Fatter blocks: the coinbase repeated, as a block of many transactions would look.
  for (int i = 0; i < 40; ++i) block.transactions.push_back(block.transactions.front());
  const std::string block_json = chain::to_json_string(block);
  const auto path = std::filesystem::temp_directory_path() / "orv-bench-chain.json";
  std::FILE* f = std::fopen(path.c_str(), "wb");
  std::fputs("{\"network\":\"regtest\",\"blocks\":[", f);
  const size_t count = megabytes * 1'000'000 / block_json.size();
  for (size_t i = 0; i < count; ++i) {
    if (i) std::fputc(',', f);
    std::fwrite(block_json.data(), 1, block_json.size(), f);
  }
  std::fputs("],\"utxos\":[],\"mempool\":[]}", f);
  std::fclose(f);
  return path;
}

void BM_StreamScanLargeChainFile(benchmark::State& state) {
  const auto path = write_large_chain_file(static_cast<size_t>(state.range(0)));
  const long rss_before = peak_rss_kib();
  uint64_t blocks = 0;
  for (auto _ : state) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    auto summary = storage::scan_legacy_chain_fd(fd, path);
    ::close(fd);
    if (!summary.ok()) {
      state.SkipWithError(summary.error().full_text().c_str());
      break;
    }
    blocks = summary->block_count;
  }
  const uint64_t bytes = std::filesystem::file_size(path);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["file_MB"] = static_cast<double>(bytes) / 1e6;
  state.counters["blocks"] = static_cast<double>(blocks);
  state.counters["peak_rss_growth_MB"] = static_cast<double>(peak_rss_kib() - rss_before) / 1024.0;
  std::filesystem::remove(path);
}
BENCHMARK(BM_StreamScanLargeChainFile)->Arg(50)->Arg(400)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
