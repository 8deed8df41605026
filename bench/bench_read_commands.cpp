// What the commands that only read cost as the chain grows: `orvd balance`, `info`,
// `pool-list` and `ons-list` on committed regtest chains of 1,000, 5,000 and 20,000 blocks
// (ten signed spends a block), each beside its floor, a process of this program that reads
// the committed state file alone. "cold" is `balance` with the signature results file
// removed first (outside the timing); "decode" is a process that opens the chain without a
// replay (the state file and the whole journal decoded), what the commands cannot go below. Rounds alternate their order so that drift in the
// machine's load hits every case; medians. The machine's load is printed before and after.
//
//     bench_read_commands [--orvd PATH] [--compare PATH] [--chains DIR] [--rounds N]
//                         [--heights 1000,5000,20000]
//
// With --chains the chains are kept in DIR and taken again by a later run (another orvd,
// the same chains); without it they are built in a temporary folder and removed. With
// --compare a second orvd runs the same commands in the same rounds, its row marked "*"
// beside the first one's: two builds measured under the same load.

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "alternated_medians.h"
#include "config/load_config.h"
#include "functional/fixture_wallet.h"
#include "rpc/full_node.h"
#include "platform/file_ops.h"
#include "seconds_of.h"
#include "storage/commit.h"
#include "storage/data_dir.h"
#include "storage/open_engine.h"
#include "storage/zad_reader.h"
#include "support/chain_builder.h"
#include "util/environment.h"
#include "util/process_mode.h"

namespace {

namespace fs = std::filesystem;
using namespace orv;

constexpr int kSpenders = 10;
constexpr const char* kFloorFlag = "--floor";
constexpr const char* kDecodeFlag = "--decode";

void must(bool ok, const std::string& what) {
  if (!ok) {
    std::fprintf(stderr, "error: %s\n", what.c_str());
    std::exit(1);
  }
}

fs::path write_config(const fs::path& dir) {
  fs::create_directories(dir / "config");
  std::ifstream in(fs::path(ORV_SOURCE_DIR) / "config" / "regtest.toml");
  std::stringstream text;
  text << in.rdbuf();
  const std::string edited =
      std::regex_replace(text.str(), std::regex("(^|\\n)data_dir = \"[^\"]*\""),
                         "$1data_dir = \"" + (dir / "data").string() + "\"");
  const fs::path path = dir / "config" / "regtest.toml";
  std::ofstream(path) << edited;
  return path;
}

const test::TestKey& spender(int i) { return test::fixed_key(static_cast<uint8_t>(10 + i)); }

// The chains of every height, grown once: each height's prefix is committed into its own
// directory as a first generation.
std::vector<fs::path> make_chains(const fs::path& root, const std::vector<size_t>& heights) {
  std::vector<fs::path> configs;
  bool all_there = true;
  for (size_t h : heights) {
    const fs::path dir = root / std::to_string(h);
    configs.push_back(dir / "config" / "regtest.toml");
    all_there = all_there && fs::exists(dir / "complete");
  }
  if (all_there) return configs;
  fs::remove_all(root);
  std::vector<config::Config> loaded;
  for (size_t h : heights) {
    auto config = config::load_config(write_config(root / std::to_string(h)));
    must(config.ok(), config.ok() ? "" : config.error().full_text());
    loaded.push_back(*config);
  }
  test::ChainBuilder b(loaded.front());
  const auto& miner = test::fixed_key(1);
  must(b.mine_empty_blocks(b.config().consensus.coinbase_maturity + 1, miner).ok(), "mine");
  std::vector<std::pair<const test::TestKey*, uint64_t>> payees;
  for (int i = 0; i < kSpenders; ++i) payees.push_back({&spender(i), 100'000'000});
  must(b.add_payments(miner, payees).ok(), "fund");
  must(b.mine_block().ok(), "mine");
  for (size_t i = 0; i < heights.size(); ++i) {
    while (b.blocks().size() < heights[i]) {
      for (int s = 0; s < kSpenders; ++s) {
        must(b.add_spend(spender(s), spender(s), b.balance(spender(s))).ok(), "spend");
      }
      must(b.mine_block().ok(), "mine");
    }
    chain::ChainState state;
    state.network = loaded[i].network.name;
    state.blocks = std::make_shared<std::vector<chain::Block>>(b.blocks());
    state.utxos = std::make_shared<chain::UtxoSet>(b.utxos());
    const Status saved = storage::save_chain(loaded[i], state);
    must(saved.ok(), saved.ok() ? "" : "save: " + saved.error().full_text());
    must(test::save_fixture_wallet(loaded[i], spender(0)).ok(), "wallet");
    std::ofstream(root / std::to_string(heights[i]) / "complete") << "\n";
  }
  return configs;
}

// The floor: the committed pointer and the state file it names, read and checked.
int run_floor(const std::string& config_path) {
  auto config = config::load_config(config_path);
  if (!config.ok()) return 2;
  const storage::DataDirPaths paths = storage::data_dir_paths(config->node.data_dir);
  auto committed = storage::read_zad_pointer_retrying(paths, *config);
  if (!committed.ok()) return 3;
  auto coins = storage::load_zad_state_coins(paths.engine_dir, config->network.name,
                                             committed->pointer);
  return coins.ok() && !coins->utxos->empty() ? 0 : 4;
}

// The journal's decode: the committed chain opened without a replay, its journal read whole.
int run_decode(const std::string& config_path) {
  auto config = config::load_config(config_path);
  if (!config.ok()) return 2;
  auto opened = storage::open_fast_chain_engine(
      *config, storage::data_dir_paths(config->node.data_dir), false);
  const int code = opened.ok() && !opened->chain.blocks->empty() ? 0 : 3;
  // Kept to the exit, as a command's chain is (the live chain registry holds it): freeing the
  // blocks took a third of this process's time, and no command pays it.
  [[maybe_unused]] static const auto* kept = new auto(std::move(opened));
  return code;
}

double run_process(const std::vector<std::string>& args) {
  // The child must not write out what this process has not yet.
  std::fflush(stdout);
  return bench::seconds_of([&] {
    const pid_t pid = fork();
    must(pid >= 0, "fork");
    if (pid == 0) {
      std::vector<char*> argv;
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      if (freopen("/dev/null", "w", stdout) == nullptr) _exit(126);
      execv(argv[0], argv.data());
      _exit(127);
    }
    int status = 0;
    must(waitpid(pid, &status, 0) == pid, "wait");
    must(WIFEXITED(status) && WEXITSTATUS(status) == 0, "command failed: " + args[1] + " " + args.back());
  });
}

std::vector<size_t> parse_heights(const std::string& text) {
  std::vector<size_t> heights;
  std::stringstream in(text);
  for (std::string part; std::getline(in, part, ',');) heights.push_back(std::stoul(part));
  std::sort(heights.begin(), heights.end());
  return heights;
}

}  // namespace

int main(int argc, char** argv) {
  orv::set_cli_process_mode();
  orv::install_environment(orv::rpc::full_node_environment());
  if (argc == 3 && std::string(argv[1]) == kFloorFlag) return run_floor(argv[2]);
  if (argc == 3 && std::string(argv[1]) == kDecodeFlag) return run_decode(argv[2]);
  std::string orvd = ORV_ORVD_PATH;
  std::string compared;
  std::string chains;
  int rounds = 7;
  std::vector<size_t> heights{1'000, 5'000, 20'000};
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--orvd") orvd = argv[i + 1];
    else if (flag == "--compare") compared = argv[i + 1];
    else if (flag == "--chains") chains = argv[i + 1];
    else if (flag == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
    else if (flag == "--heights") heights = parse_heights(argv[i + 1]);
    else must(false, "unknown flag " + flag);
  }
  const fs::path self = fs::canonical("/proc/self/exe");
  const fs::path root = chains.empty() ? fs::temp_directory_path() /
                                             ("orv-bench-read-commands-" + std::to_string(getpid()))
                                       : fs::path(chains);
  std::printf("load average before: %s\n", bench::load_average().c_str());
  std::fflush(stdout);
  const std::vector<fs::path> configs = make_chains(root, heights);
  std::printf("load average after building: %s\n", bench::load_average().c_str());
  std::printf("%-7s %9s %9s %9s %9s %9s %9s %9s   %s\n", "blocks", "floor", "balance", "info",
              "pool-list", "ons-list", "cold", "decode", "worst/floor");
  if (!compared.empty()) std::printf("* %s\n", compared.c_str());
  std::vector<std::string> binaries{orvd};
  if (!compared.empty()) binaries.push_back(compared);
  constexpr const char* kCommands[] = {"balance", "info", "pool-list", "ons-list"};
  for (size_t i = 0; i < heights.size(); ++i) {
    const std::string config = configs[i].string();
    const fs::path cache_file =
        storage::data_dir_paths(configs[i].parent_path().parent_path() / "data").signature_cache;
    // The floor and the decode first, then per binary its warm commands and "cold".
    std::vector<std::function<double()>> cases = {
        [&] { return run_process({self.string(), kFloorFlag, config}); },
        [&] { return run_process({self.string(), kDecodeFlag, config}); },
    };
    for (const std::string& binary : binaries) {
      for (const char* name : kCommands) {
        cases.push_back([&, name] { return run_process({binary, "--config", config, name}); });
      }
      cases.push_back([&] {
        // A copy aside keeps the results for the warm cases that follow.
        const fs::path aside = cache_file.string() + ".bench";
        const bool had = fs::exists(cache_file);
        if (had) fs::rename(cache_file, aside);
        const double seconds = run_process({binary, "--config", config, "balance"});
        if (had) fs::rename(aside, cache_file);
        return seconds;
      });
    }
    for (const auto& c : cases) c();  // warm the page cache and the results file
    const bench::MachineTicks rounds_start = bench::machine_ticks();
    std::vector<std::vector<double>> samples(cases.size());
    for (int round = 0; round < rounds; ++round) {
      for (size_t k = 0; k < cases.size(); ++k) {
        const size_t index = round % 2 == 0 ? k : cases.size() - 1 - k;
        samples[index].push_back(cases[index]());
      }
    }
    std::vector<double> medians;
    for (auto& s : samples) medians.push_back(bench::median_of(s));
    for (size_t b = 0; b < binaries.size(); ++b) {
      const auto own = medians.begin() + 2 + static_cast<long>(b) * 5;
      // The warm commands: balance to ons-list.
      const double worst = *std::max_element(own, own + 4);
      const std::string label = std::to_string(heights[i]) + (b == 0 ? "" : "*");
      std::printf("%-7s %7.1fms %7.1fms %7.1fms %7.1fms %7.1fms %7.1fms %7.1fms   %.2fx\n",
                  label.c_str(), medians[0] * 1e3, own[0] * 1e3, own[1] * 1e3, own[2] * 1e3,
                  own[3] * 1e3, own[4] * 1e3, medians[1] * 1e3, worst / medians[0]);
    }
    std::printf("        processor time the host took back during these rounds: %s\n",
                bench::stolen_share(rounds_start, bench::machine_ticks()).c_str());
    std::fflush(stdout);
  }
  std::printf("load average after: %s\n", bench::load_average().c_str());
  if (chains.empty()) fs::remove_all(root);
  return 0;
}
