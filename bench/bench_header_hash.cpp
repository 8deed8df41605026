// Nonce search speed of the header-hash kernel against this machine's raw SHA-256 rate in
// the same run: OpenSSL's SHA-256 over a large buffer, counted in 64-byte blocks per second,
// and the SHA extensions' own limit with four streams side by side (four independent
// compressions a step, nothing around them). A nonce costs two compressions after the
// midstate, so "ratio" = nonces/s ÷ (compressions/s ÷ 2). The floor and the kernel
// alternate in short slices so that clock drift hits both.

#include <benchmark/benchmark.h>
#include <openssl/sha.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "chain/difficulty.h"
#include "records/hashing.h"
#include "mining/header_hasher.h"

namespace {

using namespace orv;
using Clock = std::chrono::steady_clock;

chain::BlockHeader bench_header() {
  chain::BlockHeader h;
  h.version = 3;
  for (size_t i = 0; i < 32; ++i) h.prev_block_hash[i] = static_cast<uint8_t>(i);
  h.time = 1'765'000'000;
  h.bits = 0x1d00ffff;  // nothing in the searched range meets it
  return h;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
double sha_blocks_slice(const std::vector<uint8_t>& buffer) {
  unsigned char digest[32];
  SHA256_CTX ctx;
  SHA256_Init(&ctx);
  SHA256_Update(&ctx, buffer.data(), buffer.size());
  SHA256_Final(digest, &ctx);
  benchmark::DoNotOptimize(digest);
  return static_cast<double>(buffer.size() / 64);
}
#pragma GCC diagnostic pop

// `floor` runs one slice of the reference and gives the compressions it did; `name` is the
// counter of their rate.
template <typename Floor>
void run_ratio(benchmark::State& state, mining::HeaderHashKernel kernel, const char* name,
               Floor floor) {
  const mining::HeaderHasher hasher(bench_header(), kernel);
  const auto target = chain::compact_to_target_bytes(0x1d00ffff).value();
  constexpr uint64_t kNoncesPerSlice = 1 << 15;  // about as long as a floor slice
  double floor_blocks = 0, floor_secs = 0, nonces = 0, kernel_secs = 0;
  uint32_t next = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    floor_blocks += floor(kNoncesPerSlice);
    auto t1 = Clock::now();
    auto found = hasher.find_nonce(next, kNoncesPerSlice, target);
    benchmark::DoNotOptimize(found);
    auto t2 = Clock::now();
    next += kNoncesPerSlice;
    nonces += kNoncesPerSlice;
    floor_secs += std::chrono::duration<double>(t1 - t0).count();
    kernel_secs += std::chrono::duration<double>(t2 - t1).count();
  }
  const double blocks_per_s = floor_blocks / floor_secs;
  const double nonces_per_s = nonces / kernel_secs;
  state.counters[name] = blocks_per_s;
  state.counters["nonces_per_s"] = nonces_per_s;
  state.counters["ratio"] = nonces_per_s / (blocks_per_s / 2);
}

void run_ratio(benchmark::State& state, mining::HeaderHashKernel kernel) {
  const std::vector<uint8_t> buffer(1 << 20, 0x5A);
  run_ratio(state, kernel, "sha256_blocks_per_s",
            [&](uint64_t) { return sha_blocks_slice(buffer); });
}

void BM_NonceSearchVsRawSha256(benchmark::State& state) {
  run_ratio(state, mining::best_header_hash_kernel());
}
BENCHMARK(BM_NonceSearchVsRawSha256)->MinTime(2.0);

void BM_NonceSearchPortableVsRawSha256(benchmark::State& state) {
  run_ratio(state, mining::HeaderHashKernel::kPortable);
}
BENCHMARK(BM_NonceSearchPortableVsRawSha256)->MinTime(1.0);

// The kernel against the four-stream limit of the SHA extensions (target at least 0.95).
void BM_NonceSearchVsFourStreamLimit(benchmark::State& state) {
  if (!mining::sha_extensions_supported()) {
    state.SkipWithError("this CPU has no SHA extensions");
    return;
  }
  run_ratio(state, mining::HeaderHashKernel::kShaExtensions, "four_stream_compressions_per_s",
            [](uint64_t nonces) {
              return static_cast<double>(mining::four_stream_compressions(nonces / 2));
            });
}
BENCHMARK(BM_NonceSearchVsFourStreamLimit)->MinTime(2.0);

// The one-shot form every nonce used to cost: serialise, then two SHA-256 calls.
void BM_PlainHeaderHashPerNonce(benchmark::State& state) {
  chain::BlockHeader h = bench_header();
  for (auto _ : state) {
    benchmark::DoNotOptimize(chain::block_header_hash(h));
    ++h.nonce;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PlainHeaderHashPerNonce);

}  // namespace

BENCHMARK_MAIN();
