// Whole-chain replay cost against its floor, the signature checks it must make. One chain of
// 4,000 regtest blocks with 50 signed pay-to-public-key-hash spends per block is built once;
// its first 2,000 blocks (with the UTXO set at that height) are the shorter case.

#include <benchmark/benchmark.h>
#include <secp256k1.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <vector>

#include "chain/validation.h"
#include "support/chain_builder.h"

namespace {

using orv::chain::Block;
using orv::chain::UtxoSet;

constexpr int kSpendsPerBlock = 50;

struct BenchChain {
  std::vector<Block> blocks;
  UtxoSet utxos;
  size_t signatures = 0;
};

struct Chains {
  orv::config::Config config;
  std::map<size_t, BenchChain> by_length;
};

size_t count_signatures(const std::vector<Block>& blocks) {
  size_t n = 0;
  for (const Block& b : blocks) {
    for (size_t i = 1; i < b.transactions.size(); ++i) n += b.transactions[i].inputs.size();
  }
  return n;
}

const Chains& chains() {
  static const Chains built = [] {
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
      BenchChain chain{b.blocks(), b.utxos(), 0};
      chain.signatures = count_signatures(chain.blocks);
      c.by_length.emplace(length, std::move(chain));
    }
    return c;
  }();
  return built;
}

// Fastest mean seconds per iteration seen for each benchmark, for the summary printed at
// the end (the minimum of the repetitions is the least disturbed by other load).
std::map<std::string, double>& figures() {
  static std::map<std::string, double> f;
  return f;
}

void record(const std::string& name, double seconds) {
  auto [it, added] = figures().emplace(name, seconds);
  if (!added && seconds < it->second) it->second = seconds;
}

struct VerifyFixture {
  secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_VERIFY);
  secp256k1_pubkey key{};
  secp256k1_ecdsa_signature sig{};
  orv::chain::Hash32 digest{};
  VerifyFixture() {
    const auto& k = orv::test::fixed_key(7);
    digest[0] = 0x5a;
    auto der = k.sign_der(digest);
    if (secp256k1_ec_pubkey_parse(ctx, &key, k.public_key.data(), k.public_key.size()) != 1 ||
        secp256k1_ecdsa_signature_parse_der(ctx, &sig, der.data(), der.size()) != 1) {
      std::abort();
    }
  }
  ~VerifyFixture() { secp256k1_context_destroy(ctx); }
};

void BM_Secp256k1Verify(benchmark::State& state) {
  VerifyFixture f;
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    benchmark::DoNotOptimize(secp256k1_ecdsa_verify(f.ctx, &f.sig, f.digest.data(), &f.key));
  }
  std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
  record("verify", spent.count() / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_Secp256k1Verify)->Repetitions(3);

void BM_ValidateChainFromGenesis(benchmark::State& state) {
  const Chains& c = chains();
  const BenchChain& chain = c.by_length.at(static_cast<size_t>(state.range(0)));
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto status = orv::chain::validate_chain_from_genesis(chain.blocks, chain.utxos, c.config);
    if (!status.ok()) {
      state.SkipWithError(status.error().full_text().c_str());
      return;
    }
  }
  std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
  record("replay" + std::to_string(state.range(0)),
         spent.count() / static_cast<double>(state.iterations()));
  state.counters["signatures"] = static_cast<double>(chain.signatures);
}
BENCHMARK(BM_ValidateChainFromGenesis)->Arg(2000)->Arg(4000)->Unit(benchmark::kMillisecond)
    ->Repetitions(3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  chains();  // built before any timing
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  const auto& f = figures();
  if (f.count("verify") && f.count("replay2000") && f.count("replay4000")) {
    const double verify = f.at("verify");
    for (size_t length : {size_t{2000}, size_t{4000}}) {
      const size_t sigs = chains().by_length.at(length).signatures;
      const double replay = f.at("replay" + std::to_string(length));
      std::printf(
          "replay of %zu blocks: %.1f ms for %zu signatures = %.3f x (signatures x %.1f us)\n",
          length, replay * 1e3, sigs, replay / (static_cast<double>(sigs) * verify), verify * 1e6);
    }
    std::printf("4000 / 2000 blocks: %.3f x\n", f.at("replay4000") / f.at("replay2000"));
  }
  return 0;
}
