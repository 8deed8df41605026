// The chain of the explorer benchmark (bench_explorer.sh), and what a new block costs the
// explorer's chain cache beside what connecting that block costs the node.
//
//   explorer_bench_chain <config.toml> <blocks> <spenders>
//     commits a chain of <blocks> blocks whose every block after the first funded one carries
//     <spenders> signed spends, and prints a spend's txid, a spender's address and a height
//     in the middle of the chain (one a line).
//   explorer_bench_chain <config.toml> --block-cost <rounds> <spenders>
//     on that committed chain, <rounds> times: connect and commit one more block of
//     <spenders> spends (validation, connection and the durable save, as a node does), then
//     ask the explorer's cache for the new view; prints both times per round and the medians.

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/load_config.h"
#include "explorer/explorer_cache.h"
#include "rpc/full_node.h"
#include "records/address.h"
#include "records/hashing.h"
#include "storage/block_connect.h"
#include "storage/commit.h"
#include "storage/load_chain.h"
#include "storage/storage_counters.h"
#include "support/chain_builder.h"
#include "util/process_mode.h"

namespace {

using namespace orv;
using Clock = std::chrono::steady_clock;

int fail(const std::string& text) {
  std::fprintf(stderr, "error: %s\n", text.c_str());
  return 1;
}

const test::TestKey& spender(int i) { return test::fixed_key(static_cast<uint8_t>(10 + i)); }

// Each spender pays its whole balance to itself: one signed input and one output a spend.
bool add_spends(test::ChainBuilder& builder, int spenders) {
  for (int i = 0; i < spenders; ++i) {
    if (!builder.add_spend(spender(i), spender(i), builder.balance(spender(i))).ok()) return false;
  }
  return true;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double millis_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

int build_chain(const config::Config& config, size_t blocks, int spenders) {
  test::ChainBuilder builder(config);
  const test::TestKey& miner = test::fixed_key(1);
  builder.pay_coinbase_to(miner);
  if (!builder.mine_empty_blocks(config.consensus.coinbase_maturity + 1, miner).ok()) {
    return fail("cannot mine the first blocks");
  }
  std::vector<std::pair<const test::TestKey*, uint64_t>> payees;
  for (int i = 0; i < spenders; ++i) payees.push_back({&spender(i), 100'000'000});
  if (!builder.add_payments(miner, payees).ok()) return fail("cannot fund the spenders");
  if (!builder.mine_block().ok()) return fail("cannot mine the funding block");
  std::string middle_txid;
  const size_t middle = blocks / 2;
  while (builder.blocks().size() < blocks) {
    if (!add_spends(builder, spenders)) return fail("cannot build the spends");
    if (!builder.mine_block().ok()) return fail("cannot mine a block");
    if (builder.blocks().size() == middle + 1) {
      middle_txid = chain::hash32_to_hex(chain::compute_txid(builder.blocks().back().transactions[1]));
    }
  }
  chain::ChainState chain;
  chain.network = config.network.name;
  chain.blocks = std::make_shared<std::vector<chain::Block>>(builder.blocks());
  chain.utxos = std::make_shared<chain::UtxoSet>(builder.utxos());
  if (Status saved = storage::save_chain(config, chain); !saved.ok()) {
    return fail(saved.error().full_text());
  }
  std::printf("%s\n%s\n%zu\n", middle_txid.c_str(),
              chain::address_to_string(
                  chain::Address{config.network.address_prefix, spender(0).key_hash})
                  .c_str(),
              middle);
  return 0;
}

// The explorer runs in a process of its own, as `orvd explorer-api` does beside a node: the
// storage engine keeps the chains a process committed in memory, and a cache in the
// committing process would find them there instead of reading the files.
struct CacheProcess {
  pid_t pid = -1;
  int ask = -1;
  int answer = -1;

  // The child's whole life: one load of the view per byte it is sent; its time, the view's
  // block count and whether it read the whole journal sent back.
  static void serve(const config::Config& config, int ask, int answer) {
    explorer::ExplorerChainCache cache(explorer::storage_chain_source());
    char command = 0;
    while (::read(ask, &command, 1) == 1 && command == 'l') {
      const uint64_t loads = storage::storage_counters().process_loads.load();
      const auto start = Clock::now();
      Result<explorer::ExplorerChainView> view = cache.load(config);
      double ms = millis_since(start);
      const bool whole = storage::storage_counters().process_loads.load() != loads;
      if (!view.ok()) {
        std::fprintf(stderr, "error: %s\n", view.error().full_text().c_str());
        ms = -1;
      }
      const double reply[3] = {ms, view.ok() ? double(view->chain->blocks->size()) : 0.0,
                               whole ? 1.0 : 0.0};
      if (::write(answer, reply, sizeof reply) != sizeof reply) break;
    }
    std::_Exit(0);
  }

  static CacheProcess start(const config::Config& config) {
    int to_child[2];
    int from_child[2];
    if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) std::abort();
    CacheProcess process;
    process.pid = ::fork();
    if (process.pid < 0) std::abort();
    if (process.pid == 0) {
      ::close(to_child[1]);
      ::close(from_child[0]);
      serve(config, to_child[0], from_child[1]);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    process.ask = to_child[1];
    process.answer = from_child[0];
    return process;
  }

  struct Load {
    double ms = 0;
    size_t blocks = 0;
    bool whole = false;  // the journal was read whole
  };

  // One load; nothing when it failed.
  std::optional<Load> load() {
    const char command = 'l';
    double reply[3];
    if (::write(ask, &command, 1) != 1 || ::read(answer, reply, sizeof reply) != sizeof reply ||
        reply[0] < 0) {
      return std::nullopt;
    }
    return Load{reply[0], static_cast<size_t>(reply[1]), reply[2] != 0};
  }

  ~CacheProcess() {
    if (pid <= 0) return;
    ::close(ask);
    ::close(answer);
    ::waitpid(pid, nullptr, 0);
  }
};

int block_cost(const config::Config& config, int rounds, int spenders) {
  // Forked before this process loads or commits anything.
  CacheProcess explorer_process = CacheProcess::start(config);
  if (!explorer_process.load()) return fail("the explorer's first load failed");

  Result<chain::ChainState> loaded = storage::load_chain(config);
  if (!loaded.ok()) return fail(loaded.error().full_text());
  chain::ChainState chain = std::move(loaded).value();
  // The builder continues the committed chain: it takes its blocks and coins as they are.
  test::ChainBuilder builder(config);
  builder.pay_coinbase_to(test::fixed_key(1));
  for (size_t h = 1; h < chain.blocks->size(); ++h) {
    if (!builder.append((*chain.blocks)[h]).ok()) return fail("cannot follow the chain");
  }
  std::vector<double> connects;
  std::vector<double> refills;
  for (int round = 0; round < rounds; ++round) {
    if (!add_spends(builder, spenders)) return fail("cannot build the spends");
    Result<chain::Block> block = builder.assemble();
    if (!block.ok()) return fail(block.error().full_text());
    if (!builder.append(*block).ok()) return fail("cannot append");

    const auto connect_start = Clock::now();
    Result<chain::Hash32> accepted =
        storage::accept_block_and_save(config, chain, *block, storage::save_chain);
    const double connect_ms = millis_since(connect_start);
    if (!accepted.ok()) return fail(accepted.error().full_text());

    std::optional<CacheProcess::Load> refill = explorer_process.load();
    if (!refill) return fail("the explorer's load failed");
    if (refill->blocks != chain.blocks->size()) return fail("stale explorer view");
    connects.push_back(connect_ms);
    refills.push_back(refill->ms);
    std::printf("round %d: connect %.3f ms, explorer %.3f ms%s\n", round + 1, connect_ms,
                refill->ms, refill->whole ? " (read the whole journal)" : "");
  }
  const double connect = median(connects);
  const double refill = median(refills);
  std::printf("median: connect %.3f ms, explorer %.3f ms, explorer over connect %.3f\n", connect,
              refill, refill / connect);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    return fail("usage: explorer_bench_chain <config.toml> <blocks> <spenders> | <config.toml> "
                "--block-cost <rounds> <spenders>");
  }
  set_cli_process_mode();
  install_environment(rpc::full_node_environment());
  auto config = config::load_config(argv[1]);
  if (!config.ok()) return fail(config.error().full_text());
  if (std::string(argv[2]) == "--block-cost") {
    return block_cost(*config, std::atoi(argv[3]), std::atoi(argv[4]));
  }
  return build_chain(*config, std::strtoul(argv[2], nullptr, 10), std::atoi(argv[3]));
}
