// Reading and writing blocks as JSON, and the identifier hashes.
// The nlohmann parse of the same journal is the reference for the reading figure.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <nlohmann/json.hpp>

#include <random>
#include <string>
#include <vector>

#include "chain/records_json.h"
#include "random_blocks.h"
#include "records/hashing.h"

namespace {

using namespace orv::chain;

using orv::bench::random_bytes;
using orv::bench::random_hash;
using orv::bench::random_p2pkh;

// A spend: two inputs with a DER signature and a compressed key each, two outputs.
Transaction spend_tx(std::mt19937_64& rng, size_t outputs = 2) {
  Transaction tx;
  tx.version = 1;
  // The 106 random bytes only have the length of a real unlocking script, so such a transaction
  // can be written, read and hashed but would not pass a signature check. Braced initialisers are
  // evaluated left to right, so the draws from rng keep one order and a seed gives the same
  // transaction again.
  for (int i = 0; i < 2; ++i)
    tx.inputs.push_back(TxIn{OutPoint{random_hash(rng), static_cast<uint32_t>(rng() % 4)},
                             random_bytes(rng, 106), 0xFFFFFFFF});
  for (size_t i = 0; i < outputs; ++i)
    tx.outputs.push_back(TxOut{rng() % 5'000'000'000ull, random_p2pkh(rng)});
  return tx;
}

// Neither hash in the header is computed from the transactions, so the block serves for
// serialising and not for validation. txs counts the spends beside the coinbase: 200 gives 201
// transactions.
Block synthetic_block(std::mt19937_64& rng, size_t txs) {
  Block b;
  b.header = BlockHeader{1, random_hash(rng), random_hash(rng), 1700000000, 0x1d00ffff,
                         static_cast<uint32_t>(rng())};
  Transaction coinbase;
  coinbase.version = 1;
  coinbase.inputs.push_back(TxIn{OutPoint::null(), random_bytes(rng, 8), 0xFFFFFFFF});
  coinbase.outputs.push_back(TxOut{5'000'000'000ull, random_p2pkh(rng)});
  b.transactions.push_back(coinbase);
  for (size_t i = 0; i < txs; ++i) b.transactions.push_back(spend_tx(rng));
  return b;
}

// blocks[i] and lines[i] are the same block in its two forms. bytes is the sum of the line lengths
// without newlines, and the JSON benchmarks below all base their throughput on it.
struct Journal {
  std::vector<Block> blocks;
  std::vector<std::string> lines;
  size_t bytes = 0;
};

// The journal is built once, on the first call, and shared read-only afterwards. The benchmarks
// call this before their timed loop so that the building is not measured. The fixed seed gives
// each run the same random draws: 64 blocks of 201 transactions, 12,864 in all.
const Journal& journal() {
  static const Journal j = [] {
    Journal out;
    std::mt19937_64 rng(7);
    for (int i = 0; i < 64; ++i) {
      out.blocks.push_back(synthetic_block(rng, 200));
      out.lines.push_back(to_json_string(out.blocks.back()));
      out.bytes += out.lines.back().size();
    }
    return out;
  }();
  return j;
}

void BM_ReadBlocksJson(benchmark::State& state) {
  const Journal& j = journal();
  // One iteration reads the whole journal, so the reported time is for 64 blocks and not for one.
  for (auto _ : state) {
    for (const std::string& line : j.lines) {
      auto block = record_from_json_text<Block>(line);
      if (!block.ok()) state.SkipWithError("read failed");
      benchmark::DoNotOptimize(block);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * j.bytes));
}
BENCHMARK(BM_ReadBlocksJson)->Unit(benchmark::kMillisecond);

// This builds only the generic value tree and no Block, so it does less than a typed read through
// such a tree would. The tree dies inside the loop, which puts its freeing into the time as well.
void BM_ParseBlocksNlohmannReference(benchmark::State& state) {
  const Journal& j = journal();
  for (auto _ : state) {
    for (const std::string& line : j.lines) {
      nlohmann::json v = nlohmann::json::parse(line);
      benchmark::DoNotOptimize(v);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * j.bytes));
}
BENCHMARK(BM_ParseBlocksNlohmannReference)->Unit(benchmark::kMillisecond);

void BM_WriteBlocksCompactJson(benchmark::State& state) {
  const Journal& j = journal();
  std::string out;
  // Room for the journal's text plus one newline per block. clear() leaves the capacity in place,
  // so the iterations write into the same buffer instead of growing a new one. The newlines are
  // not counted in the bytes reported.
  out.reserve(j.bytes + j.lines.size());
  for (auto _ : state) {
    out.clear();
    for (const Block& b : j.blocks) {
      append_json(out, b);
      out += '\n';
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * j.bytes));
}
BENCHMARK(BM_WriteBlocksCompactJson)->Unit(benchmark::kMillisecond);

// The value tree of a block, as a mining job answer embeds it.
void BM_BlockValueTree(benchmark::State& state) {
  const Journal& j = journal();
  for (auto _ : state) {
    for (const Block& b : j.blocks) {
      nlohmann::json tree = to_json_value(b);
      benchmark::DoNotOptimize(tree);
    }
  }
  // No text is produced here; the journal's text size is used so that the rate can be set beside
  // those of the other JSON benchmarks.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * j.bytes));
}
BENCHMARK(BM_BlockValueTree)->Unit(benchmark::kMillisecond);

// The argument is the number of outputs (1, 10 or 260) while the inputs stay at two, which shows
// how the cost grows with the transaction's size. The transaction is built once, outside the
// timing.
void BM_ComputeTxid(benchmark::State& state) {
  std::mt19937_64 rng(1);
  Transaction tx = spend_tx(rng, static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(compute_txid(tx));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ComputeTxid)->Arg(1)->Arg(10)->Arg(260);

void BM_BlockHeaderHash(benchmark::State& state) {
  BlockHeader h{1, Hash32{}, Hash32{}, 1700000000, 0x1d00ffff, 0};
  for (auto _ : state) {
    // A new nonce makes each pass hash a different header, as a search for a block would.
    ++h.nonce;
    benchmark::DoNotOptimize(block_header_hash(h));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BlockHeaderHash);

// The SHA-256 entry points of libcrypto on an 80-byte header, double hashed.
void BM_Sha256dOneShot(benchmark::State& state) {
  uint8_t data[80] = {};
  uint8_t a[32], b[32];
  for (auto _ : state) {
    // Changes the first of the header's last four bytes so that the input differs from the pass
    // before. The byte wraps from 255 to 0, so the inputs repeat after 256 passes.
    ++data[76];
    SHA256(data, sizeof data, a);
    SHA256(a, 32, b);
    benchmark::DoNotOptimize(b);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Sha256dOneShot);

void BM_Sha256dEvpFetched(benchmark::State& state) {
  // The algorithm is fetched and the context allocated once, before the loop, so only
  // initialising, updating and finishing are timed. Both are owned here and released after the
  // loop.
  EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  uint8_t data[80] = {};
  uint8_t a[32], b[32];
  unsigned len = 0;
  for (auto _ : state) {
    ++data[76];
    EVP_DigestInit_ex(ctx, md, nullptr);
    EVP_DigestUpdate(ctx, data, sizeof data);
    EVP_DigestFinal_ex(ctx, a, &len);
    // A finished context must be initialised again before it takes new data; the second hash runs
    // over the 32-byte digest of the first.
    EVP_DigestInit_ex(ctx, md, nullptr);
    EVP_DigestUpdate(ctx, a, 32);
    EVP_DigestFinal_ex(ctx, b, &len);
    benchmark::DoNotOptimize(b);
  }
  EVP_MD_CTX_free(ctx);
  EVP_MD_free(md);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Sha256dEvpFetched);

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
void BM_Sha256dLowLevelContext(benchmark::State& state) {
  uint8_t data[80] = {};
  uint8_t a[32], b[32];
  SHA256_CTX ctx;
  for (auto _ : state) {
    ++data[76];
    SHA256_Init(&ctx);
    SHA256_Update(&ctx, data, sizeof data);
    SHA256_Final(a, &ctx);
    SHA256_Init(&ctx);
    SHA256_Update(&ctx, a, 32);
    SHA256_Final(b, &ctx);
    benchmark::DoNotOptimize(b);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Sha256dLowLevelContext);
#pragma GCC diagnostic pop

}  // namespace

BENCHMARK_MAIN();
