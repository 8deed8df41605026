// The outbox's confirmation lookup: 512 records on a 100,000-block chain, one pass that
// builds one txid map per call, against the floor of one plain pass over the chain's txids.
// The two alternate in every iteration so that drift hits both; distinct transactions
// throughout, a quarter of the records found near the tip and the rest not in the chain.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "seconds_of.h"
#include "p2p/delivery/delivery_outbox.h"
#include "records/hashing.h"

namespace {

using namespace orv;
using bench::seconds_of;

chain::Transaction numbered_tx(uint32_t n, uint32_t salt) {
  chain::Transaction tx;
  tx.version = 1;
  tx.locktime = n;
  chain::TxIn in;
  in.previous_output.vout = salt;
  in.previous_output.txid[0] = static_cast<uint8_t>(n);
  tx.inputs.push_back(in);
  tx.outputs.push_back({5000 + n, {0x76, 0xa9, 0x14, 1, 2, 3}});
  return tx;
}

// Blocks of two transactions each; the header is never hashed by the lookup.
struct OutboxFixture {
  chain::ChainState chain;
  std::vector<chain::Hash32> records;

  OutboxFixture() {
    auto& blocks = chain.mutable_blocks();
    blocks.resize(100'000);
    for (uint32_t h = 0; h < blocks.size(); ++h) {
      blocks[h].header.time = h;
      blocks[h].transactions = {numbered_tx(h, 0), numbered_tx(h, 1)};
    }
    for (uint32_t i = 0; i < 512; ++i) {
      records.push_back(i % 4 == 0 ? chain::compute_txid(numbered_tx(99'000 + i, 1))
                                   : chain::compute_txid(numbered_tx(i, 7)));
    }
  }
};

void BM_FindConfirmations512VsOneTxidPass(benchmark::State& state) {
  static const OutboxFixture fixture;
  double floor_s = 0, lookup_s = 0;
  size_t n = 0;
  for (auto _ : state) {
    floor_s += seconds_of([&] {
      for (const chain::Block& block : *fixture.chain.blocks)
        for (const chain::Transaction& tx : block.transactions)
          benchmark::DoNotOptimize(chain::compute_txid(tx));
    });
    lookup_s += seconds_of([&] {
      benchmark::DoNotOptimize(p2p::find_transaction_confirmations(fixture.chain, fixture.records));
    });
    ++n;
  }
  state.counters["txid_pass_ms"] = 1000 * floor_s / n;
  state.counters["lookup_ms"] = 1000 * lookup_s / n;
  state.counters["ratio"] = lookup_s / floor_s;
}
BENCHMARK(BM_FindConfirmations512VsOneTxidPass)->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
