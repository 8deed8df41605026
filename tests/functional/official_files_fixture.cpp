// Prepares a lagging node and the official files it can catch up from, for the end-to-end
// sync tests: mines `published` blocks under the given configuration, commits the first
// `local` of them (genesis counted) as the node's chain, and writes the tip record and the
// 64-block tail of the whole chain where the fake curl serves them
// (<root>/files/<network>/snapshots/). With "--wallet" it also leaves the wallet of the key the
// coinbases pay. Prints the published height and tip hash.
//
// usage: orv-official-fixture <config.toml> <local blocks> <published blocks> <root> [--wallet]

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "../sync/official_fixture.h"
#include "fixture_wallet.h"
#include "config/load_config.h"
#include "rpc/full_node.h"
#include "storage/commit.h"
#include "support/chain_builder.h"
#include "util/process_mode.h"

namespace {

int fail(const std::string& text) {
  std::fprintf(stderr, "error: %s\n", text.c_str());
  return 1;
}

bool write_file(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << text;
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  const bool with_wallet = argc == 6 && std::string(argv[5]) == "--wallet";
  if (argc != 5 && !with_wallet) {
    return fail(
        "usage: orv-official-fixture <config.toml> <local blocks> <published blocks> <root> [--wallet]");
  }
  orv::set_cli_process_mode();
  // The chain is saved under the rules the daemon that opens it runs with.
  orv::install_environment(orv::rpc::full_node_environment());
  auto config = orv::config::load_config(argv[1]);
  if (!config.ok()) return fail(config.error().full_text());
  const size_t local = std::strtoul(argv[2], nullptr, 10);
  const size_t published = std::strtoul(argv[3], nullptr, 10);
  if (local == 0 || local > published + 1) return fail("need 0 < local blocks <= published blocks + 1");

  orv::test::ChainBuilder builder(*config);
  if (auto mined = builder.mine_empty_blocks(published, orv::test::fixed_key(1)); !mined.ok())
    return fail(mined.error().full_text());
  const std::vector<orv::chain::Block>& blocks = builder.blocks();

  orv::test::ChainBuilder lagging(*config);
  for (size_t h = 1; h < local; ++h) {
    if (auto appended = lagging.append(blocks[h]); !appended.ok())
      return fail(appended.error().full_text());
  }
  orv::chain::ChainState chain = orv::test::in_memory_chain(lagging);
  chain.network = config->network.name;
  if (auto saved = orv::storage::save_chain(*config, chain); !saved.ok())
    return fail(saved.error().full_text());
  if (with_wallet) {
    if (auto saved = orv::test::save_fixture_wallet(*config, orv::test::fixed_key(1)); !saved.ok())
      return fail(saved.error().full_text());
  }

  const std::string& network = config->network.name;
  const std::filesystem::path dir =
      std::filesystem::path(argv[4]) / "files" / network / "snapshots";
  const size_t from = blocks.size() > 64 ? blocks.size() - 64 : 0;
  if (!write_file(dir / "tip.json", orv::test::tip_json(orv::test::tip_of(network, blocks))) ||
      !write_file(dir / "tail-64.json", orv::test::tail_json(network, blocks, from))) {
    return fail("cannot write the official files");
  }
  std::printf("%zu\n%s\n", blocks.size() - 1, orv::test::tip_hex(blocks).c_str());
  return 0;
}
