// What a new block costs the explorer's index kept per tip, against what connecting that block
// costs the node. One regtest chain of 10,000 blocks carrying about 100,000 signed payments is
// built once, with 60 more blocks of ten payments each held back; each one is connected
// (validation, signatures, the UTXO set, the protocols' state) and the index then extended
// over it, one after the other, so that drift in the machine's load hits both alike. The
// rebuild of the index from nothing over the whole chain is shown beside it.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "chain/transaction_rules.h"
#include "explorer/explorer_index.h"
#include "explorer/explorer_views.h"
#include "protocols/protocol_rules_provider.h"
#include "seconds_of.h"
#include "storage/block_connect.h"
#include "support/chain_builder.h"
#include "util/environment.h"

namespace {

constexpr size_t kBlocks = 10'000;
constexpr size_t kPaymentsPerBlock = 10;
constexpr size_t kHeldBack = 60;
constexpr int kKeys = 40;

const orv::test::TestKey& key(int i) { return orv::test::fixed_key(static_cast<uint8_t>(1 + i)); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void must(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "error: %s\n", what);
    std::exit(1);
  }
}

}  // namespace

int main() {
  orv::Environment env;
  env.protocol_rules = orv::protocols::protocol_rules_provider();
  env.transaction_rules = orv::protocols::protocol_transaction_rules_provider();
  orv::install_environment(env);

  orv::config::Config config = orv::test::regtest_test_config();
  config.p2p.enabled = false;
  orv::test::ChainBuilder builder(config);
  // Coins for every key first, so that each later block can carry its payments.
  must(builder.mine_empty_blocks(config.consensus.coinbase_maturity + 1, key(0)).ok(), "mine");
  for (int i = 0; i < 20; ++i) {
    std::vector<std::pair<const orv::test::TestKey*, uint64_t>> payees;
    for (int k = 0; k < kKeys; ++k) payees.push_back({&key(k), 100'000'000});
    must(builder.add_payments(key(0), payees, 10'000).ok(), "fan out");
    must(builder.mine_block().ok(), "mine fan-out");
  }
  std::vector<orv::chain::Block> held;
  for (size_t h = builder.next_height(); h < kBlocks + kHeldBack; ++h) {
    for (size_t p = 0; p < kPaymentsPerBlock; ++p) {
      const int from = static_cast<int>((h * 7 + p) % kKeys);
      const int to = static_cast<int>((h * 13 + p * 3 + 1) % kKeys);
      must(builder.add_spend(key(from), key(to), 1'000'000, 1'000).ok(), "payment");
    }
    if (h < kBlocks) {
      must(builder.mine_block().ok(), "mine payments");
    } else {
      auto block = builder.assemble();
      must(block.ok(), "assemble");
      held.push_back(*block);
      must(builder.append(*block).ok(), "append");
    }
  }
  // The node's chain at the first held-back height, alone in owning its lists.
  orv::chain::ChainState chain;
  chain.network = config.network.name;
  chain.blocks = std::make_shared<std::vector<orv::chain::Block>>(builder.blocks().begin(),
                                                                  builder.blocks().begin() + kBlocks);
  orv::chain::UtxoSet utxos;
  for (size_t h = 0; h < kBlocks; ++h) {
    const auto& txs = (*chain.blocks)[h].transactions;
    for (size_t i = 0; i < txs.size(); ++i)
      must(orv::chain::connect_transaction_utxos(txs[i], utxos, static_cast<uint32_t>(h), i == 0).ok(),
           "utxos");
  }
  chain.utxos = std::make_shared<orv::chain::UtxoSet>(std::move(utxos));
  must(orv::protocols::keep_tip_protocol_state(chain, config).ok(), "protocol state");

  size_t transactions = 0;
  for (const auto& block : *chain.blocks) transactions += block.transactions.size();
  std::shared_ptr<const orv::explorer::ExplorerIndex> index;
  const double rebuild = orv::bench::seconds_of([&] {
    auto built = orv::explorer::build_explorer_index(chain, config, nullptr);
    must(built.ok(), "index");
    index = *built;
  });

  std::vector<double> connect, extend;
  for (orv::chain::Block& block : held) {
    connect.push_back(orv::bench::seconds_of([&] {
      must(orv::storage::connect_block_to_chain(chain, std::move(block), config).ok(), "connect");
    }));
    extend.push_back(orv::bench::seconds_of([&] {
      auto built = orv::explorer::build_explorer_index(chain, config, index);
      must(built.ok(), "extend");
      index = *built;
    }));
  }
  double connect_sum = 0, extend_sum = 0;
  for (double s : connect) connect_sum += s;
  for (double s : extend) extend_sum += s;
  std::printf("chain: %zu blocks, %zu transactions; index rebuilt from nothing in %.3f s\n", kBlocks,
              transactions, rebuild);
  std::printf("per new block of %zu payments: connect median %.1f us, index median %.1f us "
              "(ratio %.2f); means %.1f us and %.1f us (ratio %.2f); slowest index step %.1f us\n",
              kPaymentsPerBlock, median(connect) * 1e6, median(extend) * 1e6,
              median(extend) / median(connect), connect_sum / held.size() * 1e6,
              extend_sum / held.size() * 1e6, extend_sum / connect_sum,
              *std::max_element(extend.begin(), extend.end()) * 1e6);
  return 0;
}
