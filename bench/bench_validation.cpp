// Whole-chain replay cost against its floor, the signature checks it must make. One chain of
// 4,000 regtest blocks with 50 signed pay-to-public-key-hash spends per block is built once;
// its first 2,000 blocks (with the UTXO set at that height) are the shorter case.
//
// The floor parses and verifies every distinct signature of the 2,000-block chain, each over
// its own digest, on one thread with the library's calls alone. The cases run in rounds, the
// order reversed every other round so that drift in the machine's load hits all of them; the
// summary takes each case's fastest round.

#include <benchmark/benchmark.h>
#include <secp256k1.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "records/hashing.h"
#include "chain/signature_check_queue.h"
#include "chain/validation.h"
#include "support/chain_builder.h"
#include "util/clock.h"

namespace {

using orv::chain::Block;
using orv::chain::UtxoSet;

constexpr int kSpendsPerBlock = 50;
constexpr int kRounds = 3;

struct BenchChain {
  std::vector<Block> blocks;
  UtxoSet utxos;
  std::vector<orv::chain::SignatureCheck> signatures;  // views into `blocks`
};

struct Chains {
  orv::config::Config config;
  std::map<size_t, BenchChain> by_length;
};

// Every input signature of the chain with the digest it signs.
std::vector<orv::chain::SignatureCheck> collect_signatures(const std::vector<Block>& blocks) {
  std::unordered_map<orv::chain::OutPoint, const orv::chain::Bytes*, orv::chain::OutPointHasher>
      scripts;
  std::vector<orv::chain::SignatureCheck> checks;
  for (const Block& block : blocks) {
    for (size_t t = 0; t < block.transactions.size(); ++t) {
      const auto& tx = block.transactions[t];
      for (size_t i = 0; t > 0 && i < tx.inputs.size(); ++i) {
        const orv::chain::Bytes& s = tx.inputs[i].signature_script;
        const size_t k = s[0] | (s[1] << 8);
        const size_t m = s[k + 2] | (s[k + 3] << 8);
        auto digest =
            orv::chain::signature_hash(tx, i, *scripts.at(tx.inputs[i].previous_output));
        if (!digest.ok()) std::abort();
        checks.push_back({{s.data() + 2, k}, {s.data() + k + 4, m}, *digest});
      }
      const auto txid = orv::chain::compute_txid(tx);
      for (size_t o = 0; o < tx.outputs.size(); ++o) {
        scripts[{txid, static_cast<uint32_t>(o)}] = &tx.outputs[o].script_pubkey;
      }
    }
  }
  return checks;
}

Chains& chains() {
  static Chains built = [] {
    Chains c;
    c.config = orv::test::regtest_test_config();
    orv::test::ChainBuilder b(c.config);
    const auto& miner = orv::test::fixed_key(1);
    if (!b.mine_empty_blocks(c.config.consensus.coinbase_maturity + 1, miner).ok()) std::abort();
    // Fan one matured coinbase out to 50 keys, one coin each; every later block moves each
    // coin on to its own key again: 50 signatures per block.
    std::vector<std::pair<const orv::test::TestKey*, uint64_t>> payees;
    for (int i = 0; i < kSpendsPerBlock; ++i) {
      payees.push_back({&orv::test::fixed_key(static_cast<uint8_t>(10 + i)), 100'000'000});
    }
    if (!b.add_payments(miner, payees).ok()) std::abort();
    if (!b.mine_block().ok()) std::abort();
    for (size_t length : {size_t{2000}, size_t{4000}}) {
      while (b.blocks().size() < length) {
        for (int i = 0; i < kSpendsPerBlock; ++i) {
          const auto& key = orv::test::fixed_key(static_cast<uint8_t>(10 + i));
          if (!b.add_spend(key, key, b.balance(key)).ok()) std::abort();
        }
        if (!b.mine_block().ok()) std::abort();
      }
      c.by_length.emplace(length, BenchChain{b.blocks(), b.utxos(), {}});
    }
    for (auto& [length, chain] : c.by_length) chain.signatures = collect_signatures(chain.blocks);
    return c;
  }();
  return built;
}

// Fastest wall and process CPU seconds of each case over the rounds. On a shared machine
// the CPU figure of the one-thread cases is the steadier of the two.
struct Figure {
  double wall = 0;
  double cpu = 0;
};

std::map<std::string, Figure>& figures() {
  static std::map<std::string, Figure> f;
  return f;
}

double process_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

Figure figure_of(const std::function<void()>& body) {
  const double cpu_start = process_cpu_seconds();
  const auto start = std::chrono::steady_clock::now();
  body();
  return {std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
          process_cpu_seconds() - cpu_start};
}

double record(const std::string& name, const Figure& seen) {
  auto [it, added] = figures().emplace(name, seen);
  if (!added) {
    it->second.wall = std::min(it->second.wall, seen.wall);
    it->second.cpu = std::min(it->second.cpu, seen.cpu);
  }
  return seen.wall;
}

// What a replay cannot avoid: parse each key and strict-DER signature, verify.
void BM_ParseAndVerifyFloor(benchmark::State& state) {
  const BenchChain& chain = chains().by_length.at(2000);
  secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_VERIFY);
  for (auto _ : state) {
    const Figure spent = figure_of([&] {
      for (const auto& check : chain.signatures) {
        secp256k1_pubkey key;
        secp256k1_ecdsa_signature sig;
        if (secp256k1_ec_pubkey_parse(secp256k1_context_static, &key, check.public_key.data(),
                                      check.public_key.size()) != 1 ||
            secp256k1_ecdsa_signature_parse_der(secp256k1_context_static, &sig,
                                                check.signature.data(),
                                                check.signature.size()) != 1 ||
            secp256k1_ecdsa_verify(ctx, &sig, check.message_hash.data(), &key) != 1) {
          std::abort();
        }
      }
    });
    state.SetIterationTime(record("floor", spent));
  }
  state.counters["signatures"] = static_cast<double>(chain.signatures.size());
  secp256k1_context_destroy(ctx);
}

void BM_ValidateChainFromGenesis(benchmark::State& state) {
  const Chains& c = chains();
  const size_t length = static_cast<size_t>(state.range(0));
  const unsigned threads = static_cast<unsigned>(state.range(1));
  const BenchChain& chain = c.by_length.at(length);
  orv::chain::set_signature_check_threads(threads);
  for (auto _ : state) {
    orv::Status status;
    const Figure spent = figure_of([&] {
      status = orv::chain::validate_chain_from_genesis(chain.blocks, chain.utxos, c.config,
                                                       orv::unix_time_now());
    });
    if (!status.ok()) {
      state.SkipWithError(status.error().full_text().c_str());
      return;
    }
    state.SetIterationTime(
        record("replay" + std::to_string(length) + "x" + std::to_string(threads), spent));
  }
  state.counters["signatures"] = static_cast<double>(chain.signatures.size());
}

void register_rounds() {
  struct Case {
    std::string name;
    std::function<void(benchmark::internal::Benchmark*)> args;
    void (*fn)(benchmark::State&);
  };
  const std::vector<Case> cases = {
      {"BM_ParseAndVerifyFloor/2000", [](auto*) {}, BM_ParseAndVerifyFloor},
      {"BM_ValidateChainFromGenesis", [](auto* b) { b->ArgNames({"blocks", "threads"})->Args({2000, 1}); },
       BM_ValidateChainFromGenesis},
      {"BM_ValidateChainFromGenesis", [](auto* b) { b->ArgNames({"blocks", "threads"})->Args({4000, 1}); },
       BM_ValidateChainFromGenesis},
      {"BM_ValidateChainFromGenesis", [](auto* b) { b->ArgNames({"blocks", "threads"})->Args({2000, 4}); },
       BM_ValidateChainFromGenesis},
  };
  for (int round = 0; round < kRounds; ++round) {
    std::vector<const Case*> order;
    for (const Case& c : cases) order.push_back(&c);
    if (round % 2 == 1) std::reverse(order.begin(), order.end());
    for (const Case* c : order) {
      auto* b = benchmark::RegisterBenchmark(c->name.c_str(), c->fn);
      c->args(b);
      b->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  chains();  // built before any timing
  register_rounds();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  const auto& f = figures();
  auto has = [&](const char* name) { return f.count(name) != 0; };
  if (has("floor") && has("replay2000x1")) {
    const size_t sigs = chains().by_length.at(2000).signatures.size();
    const Figure floor = f.at("floor");
    const Figure one = f.at("replay2000x1");
    std::printf("floor, parse + verify of %zu distinct signatures: %.1f ms wall, %.1f ms cpu "
                "(%.2f us each)\n",
                sigs, floor.wall * 1e3, floor.cpu * 1e3, floor.cpu * 1e6 / static_cast<double>(sigs));
    std::printf("replay of 2000 blocks, 1 thread: %.3f x floor wall, %.3f x cpu (at most 1.3)\n",
                one.wall / floor.wall, one.cpu / floor.cpu);
    if (has("replay4000x1")) {
      const Figure four = f.at("replay4000x1");
      std::printf("replay of 4000 blocks, 1 thread: %.3f x 2000 blocks wall, %.3f x cpu (at most "
                  "2.1)\n",
                  four.wall / one.wall, four.cpu / one.cpu);
    }
    if (has("replay2000x4")) {
      std::printf("replay of 2000 blocks, 4 threads: %.1f ms wall, %.2f x faster than 1 thread "
                  "(at least 3)\n",
                  f.at("replay2000x4").wall * 1e3, one.wall / f.at("replay2000x4").wall);
    }
  }
  return 0;
}
