// Prepares a regtest data directory for the end-to-end tests: a chain of mined blocks whose
// coinbases pay one fixed key, committed through the storage engine, and a wallet holding
// that key. Prints the wallet's address and a second fixed key's address.
//
// usage: orv-regtest-fixture <config.toml> <blocks>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "config/load_config.h"
#include "fixture_wallet.h"
#include "orvd/daemon_environment.h"
#include "storage/commit.h"
#include "support/chain_builder.h"
#include "util/process_mode.h"

namespace {

int fail(const std::string& text) {
  std::fprintf(stderr, "error: %s\n", text.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return fail("usage: orv-regtest-fixture <config.toml> <blocks>");
  // A short-lived process: the storage engine's post-commit work runs inline.
  orv::set_cli_process_mode();
  // The chain is saved under the rules the daemon that opens it runs with.
  orv::install_environment(orv::orvd::daemon_environment());
  auto config = orv::config::load_config(argv[1]);
  if (!config.ok()) return fail(config.error().full_text());
  const orv::test::TestKey& owner = orv::test::fixed_key(1);
  orv::test::ChainBuilder builder(*config);
  builder.pay_coinbase_to(owner);
  if (auto mined = builder.mine_empty_blocks(std::strtoul(argv[2], nullptr, 10), owner); !mined.ok())
    return fail(mined.error().full_text());
  orv::chain::ChainState chain;
  chain.network = config->network.name;
  chain.blocks = std::make_shared<std::vector<orv::chain::Block>>(builder.blocks());
  chain.utxos = std::make_shared<orv::chain::UtxoSet>(builder.utxos());
  if (auto saved = orv::storage::save_chain(*config, chain); !saved.ok())
    return fail(saved.error().full_text());
  if (auto saved = orv::test::save_fixture_wallet(*config, owner); !saved.ok())
    return fail(saved.error().full_text());
  std::printf("%s\n%s\n", orv::test::fixture_address(*config, owner).c_str(),
              orv::test::fixture_address(*config, orv::test::fixed_key(2)).c_str());
  return 0;
}
