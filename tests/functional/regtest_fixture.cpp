// Prepares a regtest data directory for the end-to-end tests: a chain of mined blocks whose
// coinbases pay one fixed key, committed through the storage engine, and a wallet holding
// that key. Prints the wallet's address and a second fixed key's address.
//
// With <coins>, two more blocks fan matured coinbases out until the coin set holds at least
// that many coins (a chain as large in coins as in blocks costs far longer to build); the
// blocks must then reach past the coinbase maturity.
//
// usage: orv-regtest-fixture <config.toml> <blocks> [<coins>]

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "chain/transaction_rules.h"
#include "config/load_config.h"
#include "fixture_wallet.h"
#include "rpc/full_node.h"
#include "storage/commit.h"
#include "support/chain_builder.h"
#include "util/process_mode.h"

namespace {

int fail(const std::string& text) {
  std::fprintf(stderr, "error: %s\n", text.c_str());
  return 1;
}

// One room of every fan-out is left for the change.
constexpr uint64_t kFanOut = orv::chain::kMaxTransactionOutputs - 1;

// Spends coins of `from` of at least `coin_value` each, one a transaction, into `outputs`
// coins of `each` atoms paid to `to`, then mines the block.
orv::Status fan_out(orv::test::ChainBuilder& builder, const orv::test::TestKey& from,
                    const orv::test::TestKey& to, uint64_t outputs, uint64_t each) {
  for (uint64_t left = outputs; left > 0;) {
    const uint64_t chunk = std::min(left, kFanOut);
    std::vector<std::pair<const orv::test::TestKey*, uint64_t>> payees(chunk, {&to, each});
    ORV_TRY(builder.add_payments(from, payees));
    left -= chunk;
  }
  return builder.mine_block();
}

orv::Status add_coins(orv::test::ChainBuilder& builder, const orv::test::TestKey& owner,
                      uint64_t coins) {
  const orv::test::TestKey& middle = orv::test::fixed_key(3);
  const orv::test::TestKey& holder = orv::test::fixed_key(4);
  const uint64_t spenders = (coins + kFanOut - 1) / kFanOut;
  const uint64_t middle_value = builder.config().consensus.initial_subsidy_atoms / kFanOut;
  const uint64_t holder_value = middle_value / kFanOut;
  if (holder_value == 0) return orv::Error("the subsidy is too small to fan out");
  ORV_TRY(fan_out(builder, owner, middle, spenders, middle_value));
  return fan_out(builder, middle, holder, coins, holder_value);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4)
    return fail("usage: orv-regtest-fixture <config.toml> <blocks> [<coins>]");
  // A short-lived process: the storage engine's post-commit work runs inline.
  orv::set_cli_process_mode();
  // The chain is saved under the rules the daemon that opens it runs with.
  orv::install_environment(orv::rpc::full_node_environment());
  auto config = orv::config::load_config(argv[1]);
  if (!config.ok()) return fail(config.error().full_text());
  const orv::test::TestKey& owner = orv::test::fixed_key(1);
  orv::test::ChainBuilder builder(*config);
  builder.pay_coinbase_to(owner);
  if (auto mined = builder.mine_empty_blocks(std::strtoul(argv[2], nullptr, 10), owner); !mined.ok())
    return fail(mined.error().full_text());
  if (argc == 4) {
    if (auto added = add_coins(builder, owner, std::strtoull(argv[3], nullptr, 10)); !added.ok())
      return fail("fan out coins: " + added.error().full_text());
  }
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
