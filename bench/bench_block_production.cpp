// Block production costs, each against a floor measured in the same run and alternated with
// it so that drift hits both:
// - assemble_block_template with 2,048 candidates from a 20,000-transaction mempool on chains
//   of 10,000 and 100,000 blocks, against the signature checks of the candidates alone;
// - build_mining_job with a batch of 128 into a full cache of 8,192 jobs;
// - coin selection over 1,000,000 coins with 50 wallet keys, against one plain pass over the
//   coin set;
// - a signature with a fresh randomised context against one with the shared context.

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <openssl/rand.h>
#include <secp256k1.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "seconds_of.h"
#include "records/address.h"
#include "records/hashing.h"
#include "chain/script.h"
#include "chain/signatures.h"
#include "mining/block_template.h"
#include "mining/mining_job.h"
#include "support/chain_builder.h"
#include "util/text.h"
#include "wallet/coin_selection.h"
#include "wallet/signing.h"

namespace {

using namespace orv;
using bench::seconds_of;

config::Config production_config() {
  config::Config c = test::regtest_test_config();
  // The same prefix is passed to address() wherever the benchmarks below render a key's address.
  c.network.address_prefix = "orv";
  c.consensus.max_block_transactions = 4096;  // room for every one of the 2,048 candidates
  return c;
}

// Writes n into the first four bytes of the txid, so different numbers give different outpoints,
// and the tag into the last byte, so that the families 0xAA, 0xBB and 0xCC cannot collide. The
// output index cycles through 0 to 6: n = 10 gives 3.
chain::OutPoint numbered_outpoint(uint32_t n, uint8_t tag) {
  chain::OutPoint op;
  std::memcpy(op.txid.data(), &n, sizeof n);
  op.txid[31] = tag;
  op.vout = n % 7;
  return op;
}

// A chain of `length` placeholder blocks (no proof of work: the assembler reads only its
// headers), one coin per block for other owners, and the spendable coins of the mempool.
struct ProductionFixture {
  config::Config config = production_config();
  std::vector<chain::Transaction> mempool;
  std::vector<std::pair<std::vector<uint8_t>, std::vector<uint8_t>>> signatures;  // key, DER
  std::vector<chain::Hash32> digests;
  chain::UtxoSet spendable;

  ProductionFixture() {
    const uint32_t kTxs = 20000;
    for (uint32_t i = 0; i < kTxs; ++i) {
      // Keys 1 to 50 in turn: i = 0 and i = 50 both use key 1.
      const test::TestKey& key = test::fixed_key(static_cast<uint8_t>(1 + i % 50));
      const chain::OutPoint op = numbered_outpoint(i, 0xAA);
      chain::CoinRecord coin{chain::TxOut{100'000, key.p2pkh()}, 1, false};
      spendable[op] = coin;
      chain::Transaction tx;
      tx.version = 1;
      tx.inputs.push_back(chain::TxIn{op, {}, 0xFFFFFFFF});
      // One input, one output and a fee of 1,000 for every transaction, so no candidate pays more
      // than another.
      tx.outputs.push_back(chain::TxOut{100'000 - 1000, test::fixed_key(200).p2pkh()});
      // Signed last, because the signature covers the outputs set above.
      test::sign_input(tx, 0, key, coin.tx_out.script_pubkey);
      mempool.push_back(std::move(tx));
    }
  }

  // Each call returns an independent state holding its own copy of the fixture's coins and
  // mempool, so a benchmark may change it without touching the shared fixture.
  chain::ChainState chain_of(uint32_t length) const {
    chain::ChainState chain;
    chain.network = config.network.name;
    auto& blocks = chain.mutable_blocks();
    blocks.resize(length);
    for (uint32_t h = 0; h < length; ++h) {
      blocks[h].header.bits = 0x207fffff;
      // Block times rise by 60 seconds per height; at 100,000 blocks the last is 1,705,999,940,
      // which still fits in 32 bits.
      blocks[h].header.time = 1'700'000'000 + 60 * h;
    }
    auto& utxos = chain.mutable_utxos();
    // This replaces the whole set, so it has to come before the loop that adds the per-block
    // coins.
    utxos = spendable;
    for (uint32_t h = 0; h < length; ++h) {
      utxos[numbered_outpoint(h, 0xBB)] =
          chain::CoinRecord{chain::TxOut{50, test::fixed_key(201).p2pkh()}, h, true};
    }
    chain.mutable_mempool() = mempool;
    return chain;
  }
};

// Built on the first call and then shared, so the 20,000 signatures are made once per process.
// Callers reach it before their timed loops.
const ProductionFixture& fixture() {
  static const ProductionFixture f;
  return f;
}

void BM_TemplateAssemblyVsCandidateSignatureChecks(benchmark::State& state) {
  const ProductionFixture& f = fixture();
  const chain::ChainState short_chain = f.chain_of(10000);
  const chain::ChainState long_chain = f.chain_of(100000);
  // The floor: the signature checks of the 2,048 candidates the template considers.
  auto probe = mining::assemble_block_template(short_chain, f.config, std::nullopt, false, std::nullopt);
  // The floor is taken from the probe's own transactions, so the ratios mean something only if the
  // template took exactly 2,048 of them.
  if (!probe.ok() || probe->transactions.size() != 2048) {
    state.SkipWithError("template did not take 2048 candidates");
    return;
  }
  struct Check {
    std::array<uint8_t, 33> key;
    std::vector<uint8_t> der;
    chain::Hash32 digest;
  };
  std::vector<Check> checks;
  for (const chain::Transaction& tx : probe->transactions) {
    const chain::Bytes& s = tx.inputs[0].signature_script;
    Check c;
    // Reads the key from bytes 2 to 34 of the signature script, 33 bytes in all, and the DER
    // signature from byte 37 to the end; the two bytes ahead of each are skipped.
    std::copy(s.begin() + 2, s.begin() + 35, c.key.begin());
    c.der.assign(s.begin() + 37, s.end());
    // at() throws for an outpoint outside the fixture, so every transaction in the probe has to
    // spend one of its coins.
    const chain::CoinRecord& coin = f.spendable.at(tx.inputs[0].previous_output);
    // Digests are computed here, outside the timing, which leaves the floor with signature
    // verification alone.
    c.digest = *chain::signature_hash(tx, 0, coin.tx_out.script_pubkey);
    checks.push_back(std::move(c));
  }
  double floor_s = 0, short_s = 0, long_s = 0;
  for (auto _ : state) {
    floor_s += seconds_of([&] {
      for (const Check& c : checks) benchmark::DoNotOptimize(chain::verify_ecdsa_signature(c.key, c.der, c.digest));
    });
    short_s += seconds_of([&] {
      benchmark::DoNotOptimize(
          mining::assemble_block_template(short_chain, f.config, std::nullopt, false, std::nullopt));
    });
    // Both chains carry the same mempool, so the gap between this time and the previous one comes
    // from the extra 90,000 blocks and their coins.
    long_s += seconds_of([&] {
      benchmark::DoNotOptimize(
          mining::assemble_block_template(long_chain, f.config, std::nullopt, false, std::nullopt));
    });
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["sigchecks_ms"] = 1000 * floor_s / n;
  state.counters["chain10k_ms"] = 1000 * short_s / n;
  state.counters["chain100k_ms"] = 1000 * long_s / n;
  // Near 1 when assembly does not grow with the chain. The iteration count cancels in the ratios,
  // so they divide the plain sums.
  state.counters["long_over_short"] = long_s / short_s;
  state.counters["chain10k_over_sigchecks"] = short_s / floor_s;
  state.counters["chain100k_over_sigchecks"] = long_s / floor_s;
}
BENCHMARK(BM_TemplateAssemblyVsCandidateSignatureChecks)->Unit(benchmark::kMillisecond)->MinTime(3.0);

void BM_MiningJobBatch128IntoFullCache(benchmark::State& state) {
  config::Config config = production_config();
  config.rpc.max_cached_jobs = 8192;
  config.rpc.job_ttl_secs = 3600;
  // An empty mempool: the template is the same for every batch, the cost is the jobs'.
  chain::ChainState chain = fixture().chain_of(10000);
  // Clears only this benchmark's copy; the fixture keeps its transactions.
  chain.mutable_mempool().clear();
  mining::MiningJobState jobs(config);
  mining::MiningJobRequest request;
  request.address = chain::address_to_string(test::fixed_key(3).address("orv"));
  request.count = 128;
  // 64 batches of 128 make exactly the 8,192 jobs of the limit, so each timed batch meets a full
  // cache.
  for (int i = 0; i < 64; ++i) {  // fill the cache to its limit
    if (!mining::build_mining_job(request, jobs, chain).ok()) std::abort();
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(mining::build_mining_job(request, jobs, chain));
  }
  // Read after the loop, so it shows the size the cache ended with.
  state.counters["cached_jobs"] = static_cast<double>(jobs.cache.size());
  // Items are jobs, not batches: the reported rate is jobs per second.
  state.SetItemsProcessed(state.iterations() * 128);
}
BENCHMARK(BM_MiningJobBatch128IntoFullCache)->Unit(benchmark::kMillisecond);

void BM_CoinSelectionVsOnePass(benchmark::State& state) {
  std::vector<wallet::WalletKey> keys;
  for (uint8_t k = 1; k <= 50; ++k) {
    const test::TestKey& key = test::fixed_key(k);
    wallet::WalletKey w;
    w.address = chain::address_to_string(key.address("orv"));
    w.public_key_hex = hex_encode(key.public_key.data(), key.public_key.size());
    w.secret_key_hex = hex_encode(key.secret.data(), key.secret.size());
    keys.push_back(std::move(w));
  }
  chain::ChainState chain;
  chain.mutable_blocks().resize(100);
  auto& utxos = chain.mutable_utxos();
  utxos.reserve(1'000'000);
  uint64_t owned_total = 0;
  for (uint32_t i = 0; i < 1'000'000; ++i) {
    // One coin in ten is the wallet's, spread over its keys; the others belong to strangers.
    const bool ours = i % 10 == 0;
    // Owned coins step through keys 1 to 50: i = 10 gives key 2 and i = 500 key 1 again. Strangers
    // get keys 61 to 159 (i = 7 gives 67), which never overlap the wallet's.
    const uint8_t k = ours ? static_cast<uint8_t>(1 + (i / 10) % 50) : static_cast<uint8_t>(60 + i % 100);
    utxos[numbered_outpoint(i, 0xCC)] =
        chain::CoinRecord{chain::TxOut{1000, test::fixed_key(k).p2pkh()}, 1, false};
    // Ends at 100,000 coins of 1,000 each, or 100,000,000.
    if (ours) owned_total += 1000;
  }
  double floor_s = 0, select_s = 0;
  for (auto _ : state) {
    floor_s += seconds_of([&] {
      uint64_t sum = 0;
      for (const auto& [op, coin] : utxos) {
        // Adding a byte of the extracted hash to the sum makes the result depend on the script
        // parsing, so the compiler cannot drop that work from the floor.
        if (auto h = chain::p2pkh_key_hash(coin.tx_out.script_pubkey)) sum += (*h)[0] + coin.tx_out.value;
      }
      benchmark::DoNotOptimize(sum);
    });
    select_s += seconds_of([&] {
      // The whole owned balance: the selection passes over every coin.
      benchmark::DoNotOptimize(wallet::select_spendable_coins(keys, chain, 10, owned_total, std::nullopt));
    });
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["one_pass_ms"] = 1000 * floor_s / n;
  state.counters["selection_ms"] = 1000 * select_s / n;
  state.counters["ratio"] = select_s / floor_s;
}
BENCHMARK(BM_CoinSelectionVsOnePass)->Unit(benchmark::kMillisecond)->MinTime(3.0);

void BM_FreshSigningContextVsShared(benchmark::State& state) {
  auto secret = wallet::parse_secret_key_hex(
      "69ec59eaa1f4f2e36b639716b7c30ca86d9a5375c7b38d8918bd9c0ebc80ba64");
  if (!secret.ok()) std::abort();
  chain::Hash32 digest{};
  double shared_s = 0, fresh_s = 0;
  // Each timed slice covers 200 signatures, which makes the cost of reading the clock negligible.
  constexpr int kPerSlice = 200;
  for (auto _ : state) {
    shared_s += seconds_of([&] {
      for (int i = 0; i < kPerSlice; ++i) {
        // i stays below 200 and fits in the byte, so a slice signs 200 different digests, and both
        // sides sign the same ones.
        digest[0] = static_cast<uint8_t>(i);
        benchmark::DoNotOptimize(wallet::sign_digest_der(*secret, digest));
      }
    });
    fresh_s += seconds_of([&] {
      for (int i = 0; i < kPerSlice; ++i) {
        digest[0] = static_cast<uint8_t>(i);
        secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
        unsigned char seed[32];
        // Randomising is part of the cost being measured, as are creating and destroying the
        // context.
        if (RAND_bytes(seed, 32) != 1 || secp256k1_context_randomize(ctx, seed) != 1) std::abort();
        secp256k1_ecdsa_signature sig;
        // A null nonce function selects the library's default, which derives the nonce
        // deterministically.
        if (secp256k1_ecdsa_sign(ctx, &sig, digest.data(), secret->bytes().data(), nullptr, nullptr) != 1) std::abort();
        unsigned char der[72];
        // Goes in as the buffer's capacity and comes back as the length written; 72 bytes hold the
        // longest DER signature.
        size_t len = sizeof der;
        secp256k1_ecdsa_signature_serialize_der(ctx, der, &len, &sig);
        benchmark::DoNotOptimize(der);
        secp256k1_context_destroy(ctx);
      }
    });
  }
  // Counts signatures, not iterations: 10 iterations make 2,000.
  const double n = static_cast<double>(state.iterations()) * kPerSlice;
  state.counters["shared_us"] = 1e6 * shared_s / n;
  state.counters["fresh_us"] = 1e6 * fresh_s / n;
  // The fresh context's added cost relative to the shared one: 50 us shared and 75 us fresh would
  // give 50.
  state.counters["fresh_extra_percent"] = 100 * (fresh_s - shared_s) / shared_s;
}
BENCHMARK(BM_FreshSigningContextVsShared)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
