// What a relayed transaction costs the node that takes it: bytes written and wall time per
// admitted transaction, beside the transaction's own size, for a committed chain of 10k,
// 100k and 1M coins (or the counts given as arguments).
//
// "grouped": 20 peers submit one transaction each at the same moment, as the diffusion
// threads of a neighbour that took them do; submissions that wait together share a commit.
// "alone": submissions that each wait for the one before, as a lone wallet's delivery does:
// one commit each, which is also what every submission cost before they were grouped, so it
// is the reference. The two alternate, in flipped order every other round. Bytes are the
// process's write(2) bytes (/proc/self/io "wchar") while the submissions run and until the
// maintenance after them is done; the legacy export is kept out of the way, as it is on a
// node whose "chain.json" is recent. "state_files" counts the engine's state files after.
//
//     bench_relayed_admission [--rounds N] [coins ...]

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "mempool/relayed_accept.h"
#include "records/hashing.h"
#include "storage/commit.h"
#include "storage/data_dir.h"
#include "storage/legacy_export.h"
#include "storage/live_registry.h"
#include "storage/storage_counters.h"
#include "storage/storage_mutex.h"
#include "storage_bench_fixture.h"
#include "support/chain_builder.h"

namespace {

using namespace orv;
using Clock = std::chrono::steady_clock;

constexpr size_t kBurst = 20;
constexpr size_t kAlone = 5;

uint64_t written_bytes() {
  std::ifstream in("/proc/self/io");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("wchar:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10);
  return 0;
}

size_t state_file_count(const std::filesystem::path& engine_dir) {
  size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator(engine_dir)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("state-") && name.ends_with(".json")) ++n;
  }
  return n;
}

struct Figures {
  size_t admitted = 0;
  uint64_t bytes = 0;
  uint64_t commits = 0;
  double seconds = 0;
  size_t state_files = 0;
};

// A node's data directory: a committed chain with `coins` coins besides the builder's, its live
// entry registered, and one signed spend per submission to come.
class Node {
 public:
  Node(size_t coins, int rounds) : spends_(rounds * (kBurst + kAlone)) {
    config_ = test::regtest_test_config();
    config_.node.data_dir = dir_.path().string();
    config_.mempool.min_relay_fee_atoms = 1000;
    config_.mempool.max_transactions = 5000;
    test::ChainBuilder builder(config_);
    (void)builder.mine_empty_blocks(10 + spends_, test::fixed_key(1));
    for (size_t i = 0; i < spends_; ++i) {
      Result<chain::Transaction> tx =
          builder.add_spend(test::fixed_key(1), test::fixed_key(2), 1'000'000 + i, 1000);
      if (tx.ok()) txs_.push_back(*tx);
    }
    chain::ChainState chain = test::in_memory_chain(builder);
    bench::add_synthetic_utxos(*chain.utxos, coins);
    const storage::DataDirPaths paths = storage::data_dir_paths(dir_.path());
    {
      Result<storage::StorageGuard> guard = storage::lock_storage_mutex();
      // Recorded as exported, with a "chain.json" beside it: no export during the run.
      ok_ = guard.ok() &&
            storage::write_zad_full_generation(config_.network.name, paths, chain, true).ok();
    }
    std::ofstream(paths.chain_json) << "{}";
    live_ = std::make_shared<storage::LiveChainEntry>(chain);
    ok_ = ok_ && storage::LiveChainRegistry::instance()
                     .register_entry(config_.node.data_dir, live_)
                     .ok();
    engine_dir_ = paths.engine_dir;
  }
  ~Node() {
    live_.reset();
    (void)storage::wait_for_storage_workers(std::chrono::seconds(60));
  }

  bool ok() const { return ok_ && txs_.size() == spends_; }
  size_t tx_bytes() const { return chain::serialize_transaction_canonical(txs_[0]).size(); }
  uint64_t state_bytes() const {
    uint64_t largest = 0;
    for (const auto& entry : std::filesystem::directory_iterator(engine_dir_)) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with("state-")) largest = std::max<uint64_t>(largest, entry.file_size());
    }
    return largest;
  }

  Figures grouped() {
    std::latch start(kBurst + 1);
    std::vector<std::thread> peers;
    std::vector<int> accepted(kBurst, 0);
    const size_t first = next_;
    next_ += kBurst;
    for (size_t i = 0; i < kBurst; ++i) {
      peers.emplace_back([&, i] {
        start.arrive_and_wait();
        accepted[i] = mempool::accept_relayed_transaction(config_, *live_, txs_[first + i])
                          .status == "accepted";
      });
    }
    return measure([&] {
      start.arrive_and_wait();
      for (std::thread& peer : peers) peer.join();
      size_t n = 0;
      for (int a : accepted) n += a;
      return n;
    });
  }

  Figures alone() {
    const size_t first = next_;
    next_ += kAlone;
    return measure([&] {
      size_t n = 0;
      for (size_t i = first; i < first + kAlone; ++i)
        n += mempool::accept_relayed_transaction(config_, *live_, txs_[i]).status == "accepted";
      return n;
    });
  }

 private:
  template <typename Run>
  Figures measure(Run&& run) {
    (void)storage::wait_for_storage_workers(std::chrono::seconds(60));
    Figures f;
    const uint64_t bytes = written_bytes();
    const uint64_t commits = storage::storage_counters().process_commits.load();
    const auto t0 = Clock::now();
    f.admitted = run();
    f.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    f.commits = storage::storage_counters().process_commits.load() - commits;
    // The maintenance that follows the commits is part of what they cost.
    (void)storage::wait_for_storage_workers(std::chrono::seconds(60));
    f.bytes = written_bytes() - bytes;
    f.state_files = state_file_count(engine_dir_);
    return f;
  }

  size_t spends_;
  size_t next_ = 0;
  bench::ScratchDir dir_;
  config::Config config_;
  std::vector<chain::Transaction> txs_;
  std::shared_ptr<storage::LiveChainEntry> live_;
  std::filesystem::path engine_dir_;
  bool ok_ = false;
};

void print_row(size_t coins, uint64_t state_bytes, size_t tx_bytes, const char* scenario,
               const Figures& f) {
  const double per_tx = f.admitted ? static_cast<double>(f.bytes) / f.admitted : 0;
  std::printf("%9zu %11.1f %8zu  %-10s %8zu %7llu %13.1f %12.0f %10.1f %11zu\n", coins,
              state_bytes / 1e6, tx_bytes, scenario, f.admitted,
              static_cast<unsigned long long>(f.commits), per_tx / 1e3,
              tx_bytes ? per_tx / tx_bytes : 0, f.admitted ? 1e3 * f.seconds / f.admitted : 0,
              f.state_files);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 2;
  std::vector<size_t> counts;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--rounds" && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
      continue;
    }
    counts.push_back(std::strtoull(argv[i], nullptr, 10));
  }
  if (counts.empty()) counts = {10'000, 100'000, 1'000'000};
  std::printf("%9s %11s %8s  %-10s %8s %7s %13s %12s %10s %11s\n", "coins", "state_MB",
              "tx_bytes", "scenario", "admitted", "commits", "kB_per_tx", "x_tx_size",
              "ms_per_tx", "state_files");
  for (size_t coins : counts) {
    Node node(coins, rounds);
    if (!node.ok()) {
      std::fprintf(stderr, "setup failed for %zu coins\n", coins);
      return 1;
    }
    const auto row = [&](const char* scenario, const Figures& f) {
      print_row(coins, node.state_bytes(), node.tx_bytes(), scenario, f);
    };
    for (int round = 0; round < rounds; ++round) {
      if (round % 2 == 0) {
        row("grouped", node.grouped());
        row("alone", node.alone());
      } else {
        row("alone", node.alone());
        row("grouped", node.grouped());
      }
    }
  }
  return 0;
}
