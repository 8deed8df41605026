// One `orvd mine 1` against the floor of one `orvd init` on the same data directory, both as
// real processes of the build's orvd: a regtest chain (the source tree's configuration, with
// a larger block subsidy) of 2,000 blocks of 50 signed spends each, whose blocks also pay 55
// new coins each to a key that never spends them, so that the chain holds over 100,000
// coins, committed through the storage engine. `init` loads the chain once (one replay from
// genesis); `mine 1` loads it for the command, its guard and its commit, mines one block and
// commits it, and must not cost much more than that one load: what grows with the coin set
// (the state file's text, its hash, the copies of the set) shows on a set of this size. The
// two alternate, their order flipping round by round, so that drift hits both; the median
// round of each is compared ("ratio", target at most 1.3), with the machine's load average
// at the start and the end. Each mined block stays: the chain grows by one block a round.
//
//     bench_mine_command [--orvd=PATH] [benchmark flags]   (default: the build's orvd)

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "config/load_config.h"
#include "records/address.h"
#include "protocols/protocol_rules_provider.h"
#include "seconds_of.h"
#include "spend_chain.h"
#include "storage/commit.h"
#include "storage_bench_fixture.h"
#include "util/environment.h"
#include "util/process_mode.h"

namespace {

using orv::bench::load_average;

constexpr size_t kBlocks = 2000;
constexpr int kSpendsPerBlock = 50;
constexpr int kKeptCoinsPerBlock = 55;
constexpr int kRounds = 7;

struct Setup {
  orv::bench::ScratchDir dir;
  std::string orvd = ORV_ORVD_PATH;
  std::string config_path;
  std::string payout;
  size_t coins = 0;
};
Setup* g_setup = nullptr;

struct Figures {
  std::vector<double> init;
  std::vector<double> mine;
};
Figures& figures() {
  static Figures f;
  return f;
}

double median(std::vector<double> seconds) {
  std::sort(seconds.begin(), seconds.end());
  return seconds.empty() ? std::numeric_limits<double>::infinity() : seconds[seconds.size() / 2];
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The regtest configuration of the source tree with its data directory in the scratch
// directory, and the chain committed there.
void prepare(Setup& setup) {
  const std::string data_dir = (setup.dir.path() / "node").string();
  std::string text = read_file(std::string(ORV_SOURCE_DIR) + "/config/regtest.toml");
  text = std::regex_replace(text, std::regex("(^|\n)data_dir = \"[^\"]*\""), "$1data_dir = \"" + data_dir + "\"");
  // Coinbases large enough to fund the chain's 50 spenders once the first ones mature.
  text = std::regex_replace(text, std::regex("\ninitial_subsidy_atoms = [0-9]+"), "\ninitial_subsidy_atoms = 5000000000");
  setup.config_path = (setup.dir.path() / "regtest.toml").string();
  std::ofstream(setup.config_path, std::ios::binary) << text;
  auto config = orv::config::load_config(setup.config_path);
  if (!config.ok() || config->node.data_dir != data_dir) {
    std::fprintf(stderr, "config: %s\n", config.ok() ? "data_dir not replaced" : config.error().full_text().c_str());
    std::abort();
  }
  const orv::test::ChainBuilder built =
      orv::bench::spend_chain(*config, kBlocks, kSpendsPerBlock, kKeptCoinsPerBlock);
  setup.coins = built.utxos().size();
  if (auto saved = orv::storage::save_chain(*config, orv::test::in_memory_chain(built)); !saved.ok()) {
    std::fprintf(stderr, "save: %s\n", saved.error().full_text().c_str());
    std::abort();
  }
  setup.payout = orv::chain::address_to_string(
      orv::chain::Address{config->network.address_prefix, orv::test::fixed_key(3).key_hash});
}

void run_orvd(const std::string& arguments) {
  const std::string command = "'" + g_setup->orvd + "' --config '" + g_setup->config_path +
                              "' " + arguments + " > /dev/null";
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "failed: %s\n", command.c_str());
    std::abort();
  }
}

void BM_OrvdInitFloor(benchmark::State& state) {
  for (auto _ : state) {
    const double seconds = orv::bench::seconds_of([] { run_orvd("init"); });
    figures().init.push_back(seconds);
    state.SetIterationTime(seconds);
  }
}

void BM_OrvdMineOne(benchmark::State& state) {
  for (auto _ : state) {
    const double seconds = orv::bench::seconds_of([] { run_orvd("mine 1 " + g_setup->payout); });
    figures().mine.push_back(seconds);
    state.SetIterationTime(seconds);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // The shipped regtest runs the on-chain protocols, so the chain is saved under their rules,
  // as the daemon that loads it runs them.
  {
    orv::Environment env;
    env.protocol_rules = orv::protocols::protocol_rules_provider();
    env.transaction_rules = orv::protocols::protocol_transaction_rules_provider();
    orv::install_environment(std::move(env));
  }
  Setup setup;
  g_setup = &setup;
  const std::string orvd_flag = "--orvd=";
  if (argc > 1 && std::string(argv[1]).starts_with(orvd_flag)) {
    setup.orvd = std::string(argv[1]).substr(orvd_flag.size());
    argv[1] = argv[0];
    --argc;
    ++argv;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  orv::set_cli_process_mode();  // commits finish their maintenance inline
  prepare(setup);  // before any timing
  const std::string load_at_start = load_average();
  for (int round = 0; round < kRounds; ++round) {
    // The order flips every other round, so that drift hits both cases alike.
    auto register_floor = [] {
      return benchmark::RegisterBenchmark("BM_OrvdInitFloor/2000", BM_OrvdInitFloor);
    };
    auto register_measured = [] {
      return benchmark::RegisterBenchmark("BM_OrvdMineOne/2000", BM_OrvdMineOne);
    };
    benchmark::internal::Benchmark* first = round % 2 == 0 ? register_floor() : register_measured();
    benchmark::internal::Benchmark* second = round % 2 == 0 ? register_measured() : register_floor();
    for (auto* b : {first, second}) b->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const double init = median(figures().init);
  const double mine = median(figures().mine);
  std::printf("median of %d alternated rounds on %zu blocks of %d spends holding %zu coins: orvd init "
              "%.0f ms; orvd mine 1 %.0f ms; ratio %.2fx (target <= 1.30x); load average %s at the "
              "start, %s at the end\n",
              kRounds, kBlocks, kSpendsPerBlock, setup.coins, init * 1e3, mine * 1e3, mine / init,
              load_at_start.c_str(), load_average().c_str());
  return 0;
}
