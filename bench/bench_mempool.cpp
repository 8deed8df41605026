// Mempool costs, each against a floor measured in the same run and alternated with it so that
// drift hits both; every transaction is distinct (its own coin, so its own signature):
// - one admission into mempools of 0, 10,000 and 19,999 ordinary transactions (the last one
//   that fits under the 20,000 cap), the empty pool being the floor;
// - one admission of a VUK transfer into mempools of 0 and 10,000 pooled VUK transfers, which
//   its check projects onto the tip's ledger, the empty pool being the floor;
// - a rebuild of a full 20,000-transaction mempool against verifying those transactions'
//   signatures alone;
// - relayed acceptance into a committed live chain with pools of 0 and 10,000, with the part
//   spent in the commit (which includes publishing to the live chain) and the live-chain swap
//   of the committed candidate measured on its own.

#include <benchmark/benchmark.h>

#include <array>
#include <cstdio>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "seconds_of.h"
#include "chain/signatures.h"
#include "chain/transaction_rules.h"
#include "mempool/admission.h"
#include "mempool/rebuild.h"
#include "mempool/relayed_accept.h"
#include "protocols/protocol_rules_provider.h"
#include "records/address.h"
#include "records/hashing.h"
#include "storage/commit.h"
#include "storage/data_dir_fixture.h"
#include "storage/legacy_export.h"
#include "storage/live_registry.h"
#include "storage/mempool_rebuild.h"
#include "support/chain_builder.h"
#include "util/environment.h"

namespace {

using namespace orv;
using bench::seconds_of;

constexpr uint64_t kFee = 1000;
constexpr uint64_t kCoinValue = 100'000;

config::Config bench_config() {
  config::Config c = test::regtest_test_config();
  c.mempool.min_relay_fee_atoms = kFee;
  c.mempool.max_transactions = 20000;
  return c;
}

const test::TestKey& coin_owner(uint32_t n) { return test::fixed_key(static_cast<uint8_t>(1 + n % 50)); }

// A regtest chain whose last block fans coins of 100,000 atoms out to 50 keys (commits replay
// the chain, so the coins must be real), and a signed spend of each coin paying the relay fee.
struct Coins {
  using Owner = const test::TestKey& (*)(uint32_t);
  // What the spend of a coin of `key` pays (the rest is the relay fee).
  using Outputs = std::vector<chain::TxOut> (*)(const config::Config&, const test::TestKey& key);

  config::Config config;
  std::vector<chain::Block> blocks;
  chain::UtxoSet utxos;
  std::vector<chain::Transaction> spends;

  Coins(uint32_t coins, config::Config settings, Owner owner, Outputs outputs)
      : config(std::move(settings)) {
    constexpr uint32_t kPerFanOut = 250;  // under the 256-output limit
    test::ChainBuilder builder(config);
    builder.pay_coinbase_to(test::fixed_key(1));
    // One mature coinbase per fan-out.
    if (!builder.mine_empty_blocks(coins / kPerFanOut + 12, test::fixed_key(1)).ok()) std::abort();
    std::vector<chain::Transaction> fan_outs;
    for (uint32_t first = 0; first < coins; first += kPerFanOut) {
      std::vector<std::pair<const test::TestKey*, uint64_t>> payees;
      for (uint32_t n = first; n < first + kPerFanOut; ++n) payees.emplace_back(&owner(n), kCoinValue);
      auto fan_out = builder.add_payments(test::fixed_key(1), payees, 10'000);
      if (!fan_out.ok()) {
        std::fprintf(stderr, "%s\n", fan_out.error().full_text().c_str());
        std::abort();
      }
      fan_outs.push_back(*fan_out);
    }
    if (!builder.mine_block().ok()) std::abort();
    blocks = builder.blocks();
    utxos = builder.utxos();
    spends.reserve(coins);
    for (uint32_t n = 0; n < coins; ++n) {
      const test::TestKey& key = owner(n);
      chain::Transaction tx;
      tx.version = 1;
      tx.inputs.push_back(chain::TxIn{
          chain::OutPoint{chain::compute_txid(fan_outs[n / kPerFanOut]), n % kPerFanOut}, {}, 0xFFFFFFFF});
      tx.outputs = outputs(config, key);
      test::sign_input(tx, 0, key, key.p2pkh());
      spends.push_back(std::move(tx));
    }
  }

  // The chain with spends [0, pooled) admitted in order.
  chain::ChainState chain_with_pool(size_t pooled) const {
    chain::ChainState chain;
    chain.network = config.network.name;
    chain.blocks = std::make_shared<std::vector<chain::Block>>(blocks);
    chain.utxos = std::make_shared<chain::UtxoSet>(utxos);
    for (size_t i = 0; i < pooled; ++i) {
      auto admitted = mempool::admit_transaction_to_mempool(chain, spends[i], config);
      if (!admitted.ok()) {
        std::fprintf(stderr, "%s\n", admitted.error().full_text().c_str());
        std::abort();
      }
    }
    return chain;
  }
};

const Coins& coins() {
  static const Coins c(21000, bench_config(), coin_owner,
                       [](const config::Config&, const test::TestKey&) {
                         return std::vector<chain::TxOut>{
                             chain::TxOut{kCoinValue - kFee, test::fixed_key(200).p2pkh()}};
                       });
  return c;
}

// Takes back the last admission so the pool keeps its size between iterations.
void undo_last_admission(chain::ChainState& chain) {
  const chain::Transaction tx = chain.mempool->back();
  chain::MempoolIndex& index = *chain.mempool_index;
  index.txid_set.erase(index.txids.back());
  index.txids.pop_back();
  for (const chain::TxIn& in : tx.inputs) index.spent.erase(in.previous_output);
  chain.mempool->pop_back();
}

// Seconds spent admitting one newcomer into a mempool of each size, summed over the
// iterations; newcomers come from coins no pool holds (`first_fresh` on), a ring of them keeps
// the signatures distinct, and the order of the sizes turns each round so that drift hits all.
template <size_t N>
std::array<double, N> admission_seconds(benchmark::State& state, const Coins& c,
                                        const std::array<size_t, N>& sizes, size_t first_fresh) {
  std::array<chain::ChainState, N> chains;
  for (size_t k = 0; k < N; ++k) chains[k] = c.chain_with_pool(sizes[k]);
  constexpr size_t kFresh = 512;
  std::array<double, N> seconds{};
  size_t round = 0;
  for (auto _ : state) {
    const chain::Transaction& tx = c.spends[first_fresh + round++ % kFresh];
    for (size_t i = 0; i < N; ++i) {
      const size_t k = round % 2 == 0 ? i : N - 1 - i;
      seconds[k] += seconds_of([&] {
        if (!mempool::admit_transaction_to_mempool(chains[k], tx, c.config).ok()) std::abort();
      });
      undo_last_admission(chains[k]);
    }
  }
  return seconds;
}

void BM_AdmissionByPoolSize(benchmark::State& state) {
  const std::array<double, 3> seconds =
      admission_seconds<3>(state, coins(), {0, 10000, 19999}, 20000);
  const double n = static_cast<double>(state.iterations());
  state.counters["pool0_us"] = 1e6 * seconds[0] / n;
  state.counters["pool10k_us"] = 1e6 * seconds[1] / n;
  state.counters["pool20k_us"] = 1e6 * seconds[2] / n;
  state.counters["pool10k_over_pool0"] = seconds[1] / seconds[0];
  state.counters["pool20k_over_pool0"] = seconds[2] / seconds[0];
}
BENCHMARK(BM_AdmissionByPoolSize)->MinTime(2.0);

// The node's protocol rules, which a chain with VUK active needs for its blocks and admission.
void install_protocol_rules(Environment& e) {
  e.protocol_rules = protocols::protocol_rules_provider();
  e.transaction_rules = protocols::protocol_transaction_rules_provider();
}

const test::TestKey& vuk_holder(uint32_t) { return test::fixed_key(60); }

// A regtest chain with VUK active from block 1 whose supply sits with one key, that key's
// coins fanned out, and a signed VUK transfer of 1 VUK from it spending each coin.
const Coins& vuk_transfers() {
  static const Coins c = [] {
    ScopedEnvironment env(install_protocol_rules);
    config::Config config = bench_config();
    config.features.vuk_native_coin_enabled = true;
    config.vuk.enabled = true;
    config.vuk.activation_height = 1;
    config.vuk.marker_output_atoms = 1;
    config.vuk.protocol_address = chain::address_to_string(
        chain::Address{config.network.address_prefix, vuk_holder(0).key_hash});
    return Coins(10000 + 512, config, vuk_holder,
                 [](const config::Config& c, const test::TestKey& key) {
                   const std::string marker =
                       "VUK1|transfer|" + c.vuk.protocol_address + "|" +
                       chain::address_to_string(chain::Address{c.network.address_prefix,
                                                               test::fixed_key(61).key_hash}) +
                       "|1000000000000000000|0|ORV";
                   return std::vector<chain::TxOut>{
                       chain::TxOut{1, chain::Bytes(marker.begin(), marker.end())},
                       chain::TxOut{kCoinValue - kFee - 1, key.p2pkh()}};
                 });
  }();
  return c;
}

void BM_VukTransferAdmissionByPoolSize(benchmark::State& state) {
  const Coins& c = vuk_transfers();
  ScopedEnvironment env(install_protocol_rules);
  const std::array<double, 2> seconds = admission_seconds<2>(state, c, {0, 10000}, 10000);
  const double n = static_cast<double>(state.iterations());
  state.counters["pool0_us"] = 1e6 * seconds[0] / n;
  state.counters["pool10k_us"] = 1e6 * seconds[1] / n;
  state.counters["pool10k_over_pool0"] = seconds[1] / seconds[0];
}
BENCHMARK(BM_VukTransferAdmissionByPoolSize)->MinTime(2.0);

void BM_RebuildVsSignatureChecks(benchmark::State& state) {
  const Coins& c = coins();
  const std::vector<chain::Transaction> pool(c.spends.begin(), c.spends.begin() + 20000);
  // The floor: each pooled transaction's one signature check, from its bytes.
  struct Check {
    std::array<uint8_t, 33> key;
    std::vector<uint8_t> der;
    chain::Hash32 digest;
  };
  std::vector<Check> checks;
  checks.reserve(pool.size());
  for (uint32_t n = 0; n < pool.size(); ++n) {
    const chain::Bytes& script = pool[n].inputs[0].signature_script;
    Check check;
    // u16 33, the key, u16 length, the DER signature
    std::copy(script.begin() + 2, script.begin() + 35, check.key.begin());
    check.der.assign(script.begin() + 37, script.end());
    check.digest = *chain::signature_hash(pool[n], 0, coin_owner(n).p2pkh());
    if (!chain::verify_ecdsa_signature(check.key, check.der, check.digest)) std::abort();
    checks.push_back(std::move(check));
  }
  const chain::ChainState base = c.chain_with_pool(0);
  double floor_s = 0, rebuild_s = 0;
  for (auto _ : state) {
    floor_s += seconds_of([&] {
      for (const Check& check : checks) {
        benchmark::DoNotOptimize(chain::verify_ecdsa_signature(check.key, check.der, check.digest));
      }
    });
    chain::ChainState chain = base;
    std::vector<chain::Transaction> input = pool;
    uint64_t admitted = 0;
    rebuild_s += seconds_of([&] { admitted = mempool::rebuild_mempool(chain, std::move(input), c.config); });
    if (admitted != pool.size()) std::abort();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["sigchecks_ms"] = 1000 * floor_s / n;
  state.counters["rebuild_ms"] = 1000 * rebuild_s / n;
  state.counters["rebuild_over_sigchecks"] = rebuild_s / floor_s;
}
BENCHMARK(BM_RebuildVsSignatureChecks)->Unit(benchmark::kMillisecond)->MinTime(5.0);

// A committed chain with `pooled` transactions, registered as the live chain of its directory.
struct LiveNode {
  storage::testing::TempDir dir;
  config::Config config = coins().config;
  std::shared_ptr<storage::LiveChainEntry> entry;

  explicit LiveNode(size_t pooled) {
    config.node.data_dir = dir.path().string();
    chain::ChainState chain = coins().chain_with_pool(pooled);
    if (Status saved = storage::save_chain(config, chain); !saved.ok()) {
      std::fprintf(stderr, "%s\n", saved.error().full_text().c_str());
      std::abort();
    }
    entry = std::make_shared<storage::LiveChainEntry>(chain);
    if (!storage::LiveChainRegistry::instance().register_entry(config.node.data_dir, entry).ok()) {
      std::abort();
    }
  }
  ~LiveNode() {
    storage::wait_for_storage_workers(std::chrono::seconds(60));
    storage::wait_for_live_chain_publishers(std::chrono::seconds(60));
  }
};

// Each iteration accepts one new transaction into the live pool of state.range(0) entries
// (the pool grows by one per iteration).
void BM_RelayedAcceptance(benchmark::State& state) {
  ScopedEnvironment env([](Environment& e) { e.mempool_rebuild = mempool::mempool_rebuild_fn(); });
  const Coins& c = coins();
  LiveNode node(static_cast<size_t>(state.range(0)));
  size_t next = 20000;
  double total_s = 0, commit_s = 0, swap_s = 0;
  const storage::ChainSaver timed_save = [&](const config::Config& config, const chain::ChainState& chain) {
    Status saved;
    commit_s += seconds_of([&] { saved = storage::save_chain(config, chain); });
    return saved;
  };
  for (auto _ : state) {
    chain::ChainState before;
    {
      auto guard = node.entry->mutex.lock();
      before = node.entry->chain;
    }
    mempool::TxAcceptOutcome out;
    total_s += seconds_of([&] {
      out = mempool::accept_relayed_transaction(node.config, *node.entry, c.spends[next++], timed_save,
                                                mempool::transaction_acceptance_mutex());
    });
    if (out.status != "accepted") {
      state.SkipWithError(out.reason.c_str());
      break;
    }
    // What publishing the committed candidate costs on its own, on the chain it replaced.
    chain::ChainState after;
    {
      auto guard = node.entry->mutex.lock();
      after = node.entry->chain;
    }
    swap_s += seconds_of([&] { storage::swap_live_chain(node.config, before, after); });
    if (before.mempool->size() != after.mempool->size()) std::abort();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["accept_ms"] = 1000 * total_s / n;
  state.counters["commit_ms"] = 1000 * commit_s / n;
  state.counters["swap_ms"] = 1000 * swap_s / n;
  state.counters["commit_share"] = commit_s / total_s;
}
BENCHMARK(BM_RelayedAcceptance)->Arg(0)->Arg(10000)->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
