// What ORV-Rure's wallet view costs: the first snapshot load of a committed regtest chain of
// 2,000 and of 10,000 blocks (each with a signed payment to the wallet's key), beside `orvd
// balance` on the same directory, and the re-read after one new block committed by another
// writer, which must take the chain the reader holds and read only the new block from the
// journal's tail (and so grow with the block, not with the chain). The unchanged re-read is
// shown as the floor. Medians of several runs; the new block is committed outside the timing.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "config/load_config.h"
#include "desktop/data/snapshot_parts.h"
#include "desktop/data/snapshot_reader.h"
#include "functional/fixture_wallet.h"
#include "rpc/full_node.h"
#include "seconds_of.h"
#include "storage/commit.h"
#include "support/chain_builder.h"
#include "util/process_mode.h"
#include "util/environment.h"

namespace {

namespace fs = std::filesystem;

constexpr int kRuns = 7;
constexpr int kNewBlocks = 9;

void must(bool ok, const std::string& what) {
  if (!ok) {
    std::fprintf(stderr, "error: %s\n", what.c_str());
    std::exit(1);
  }
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

const orv::test::TestKey& owner() { return orv::test::fixed_key(1); }
const orv::test::TestKey& other() { return orv::test::fixed_key(2); }

struct Chain {
  fs::path config_path;
  orv::config::Config config;
  orv::test::ChainBuilder builder;
};

orv::chain::ChainState state_of(const Chain& c) {
  orv::chain::ChainState chain;
  chain.network = c.config.network.name;
  chain.blocks = std::make_shared<std::vector<orv::chain::Block>>(c.builder.blocks());
  chain.utxos = std::make_shared<orv::chain::UtxoSet>(c.builder.utxos());
  return chain;
}

// A payment from the other key to the wallet's in every block once its coins matured.
void mine_paying_block(Chain& c) {
  if (c.builder.next_height() > c.config.consensus.coinbase_maturity + 2) {
    must(c.builder.add_spend(other(), owner(), 10'000, 1'000).ok(), "payment");
  }
  c.builder.pay_coinbase_to(c.builder.next_height() % 2 == 0 ? owner() : other());
  must(c.builder.mine_block().ok(), "mine");
}

Chain make_chain(const fs::path& root, size_t blocks) {
  const fs::path dir = root / std::to_string(blocks);
  fs::create_directories(dir / "config");
  std::ifstream in(fs::path(ORV_SOURCE_DIR) / "config" / "regtest.toml");
  std::stringstream text;
  text << in.rdbuf();
  const std::string edited = std::regex_replace(text.str(), std::regex("(^|\\n)data_dir = \"[^\"]*\""),
                                                "$1data_dir = \"" + (dir / "data").string() + "\"");
  const fs::path config_path = dir / "config" / "regtest.toml";
  std::ofstream(config_path) << edited;
  auto config = orv::config::load_config(config_path);
  must(config.ok(), "config");
  Chain c{config_path, *config, orv::test::ChainBuilder(*config)};
  while (c.builder.next_height() < blocks) mine_paying_block(c);
  must(orv::storage::save_chain(c.config, state_of(c)).ok(), "save");
  must(orv::test::save_fixture_wallet(c.config, owner()).ok(), "wallet");
  return c;
}

double load(const Chain& c) {
  orv::desktop::SnapshotLoadOptions options;
  options.config_path = c.config_path.string();
  options.include_network_report = false;
  return orv::bench::seconds_of([&] {
    auto snapshot = orv::desktop::load_wallet_snapshot(options);
    must(snapshot.ok(), snapshot.ok() ? "" : snapshot.error().full_text());
  });
}

double orvd_balance(const Chain& c) {
  const std::string command =
      std::string(ORV_ORVD_PATH) + " --config '" + c.config_path.string() + "' balance > /dev/null";
  return orv::bench::seconds_of([&] { must(std::system(command.c_str()) == 0, "orvd balance"); });
}

}  // namespace

int main() {
  orv::set_cli_process_mode();
  orv::install_environment(orv::rpc::full_node_environment());
  const fs::path root = fs::temp_directory_path() / ("orv-bench-wallet-snapshot-" + std::to_string(getpid()));
  std::printf("%-8s %14s %14s %16s %18s\n", "blocks", "first load", "orvd balance", "re-read, same",
              "re-read, +1 block");
  for (size_t blocks : {size_t{2'000}, size_t{10'000}}) {
    Chain c = make_chain(root, blocks);
    std::vector<double> first, balance, same, grown;
    for (int i = 0; i < kRuns; ++i) {
      orv::desktop::forget_reader_chains();
      orv::desktop::forget_derived_protocol_state();
      orv::desktop::forget_held_wallet_coins();
      first.push_back(load(c));
      balance.push_back(orvd_balance(c));
      same.push_back(load(c));
    }
    for (int i = 0; i < kNewBlocks; ++i) {
      mine_paying_block(c);
      must(orv::storage::save_chain(c.config, state_of(c)).ok(), "save new block");
      grown.push_back(load(c));
    }
    std::printf("%-8zu %11.1f ms %11.1f ms %13.2f ms %15.2f ms\n", blocks, median(first) * 1e3,
                median(balance) * 1e3, median(same) * 1e3, median(grown) * 1e3);
  }
  fs::remove_all(root);
  return 0;
}
