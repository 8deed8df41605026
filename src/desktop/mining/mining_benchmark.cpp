/*
 * Times how fast one thread can hash mining headers and hands the rate to the desktop over a
 * channel. The worker loads the node configuration and the chain, starts a steady clock and calls
 * the measuring function, which builds a candidate and hashes it nonce by nonce until the time is
 * up. The clock is passed in as a function, so the measuring loop has no time source of its own.
 */
#include "desktop/mining/mining_benchmark.h"

#include <fmt/format.h>

#include <chrono>
#include <limits>

#include "builders/send_builders.h"
#include "chain/difficulty.h"
#include "desktop/data/node_config.h"
#include "desktop/mining/mining_header.h"
#include "records/address.h"
#include "storage/load_chain.h"

namespace orv::desktop {

namespace {

constexpr uint64_t kClockEvery = 65'536;

// A negative reading counts as not reached, because converting a negative double to an unsigned
// integer is undefined. The cast drops the fraction: with seconds at 10, a reading of 9.99 becomes
// 9 and the run goes on.
bool reached(const BenchmarkClock& elapsed, uint64_t seconds) {
  const double e = elapsed();
  return e >= 0 && static_cast<uint64_t>(e) >= seconds;
}

}  // namespace

Result<BenchmarkResult> measure_mining_benchmark(const config::Config& config, const chain::ChainState& chain,
                                                 const std::string& payout, uint64_t seconds,
                                                 const BenchmarkClock& elapsed) {
  Result<chain::Address> address = chain::parse_address(payout);
  if (!address.ok()) return address.error();
  if (address->hrp != config.network.address_prefix) return Error("address prefix mismatch");
  uint64_t extra_nonce = 0;
  Result<chain::Block> candidate = builders::build_mining_candidate(chain, config, *address, extra_nonce);
  if (!candidate.ok()) return candidate.error();
  Result<chain::TargetBytes> target = chain::compact_to_target_bytes(candidate->header.bits);
  if (!target.ok()) return target.error();
  // With 0 the first check would already hold, since 0 >= 0, and the run would end without a
  // single hash.
  seconds = std::max<uint64_t>(seconds, 1);
  uint64_t hashes = 0;
  for (;;) {
    if (reached(elapsed, seconds)) break;
    chain::BlockHeaderBytes header = write_header80(candidate->header);
    bool done = false;
    // The counter is 64 bits wide because a uint32_t would wrap from 4,294,967,295 to 0 and the
    // loop would never end.
    for (uint64_t nonce = 0; nonce <= std::numeric_limits<uint32_t>::max(); ++nonce) {
      // The nonce goes in lowest byte first: 0x01020304 is written as 04 03 02 01.
      for (int i = 0; i < 4; ++i) header[76 + i] = static_cast<uint8_t>(nonce >> (8 * i));
      static_cast<void>(fast_pow_check(header, *target));
      if (hashes != std::numeric_limits<uint64_t>::max()) ++hashes;
      if (hashes % kClockEvery == 0 && reached(elapsed, seconds)) {
        done = true;
        break;
      }
    }
    if (done) break;
    // A full nonce range: the next extra-nonce gives a new coinbase and merkle root.
    candidate = builders::build_mining_candidate(chain, config, *address, ++extra_nonce);
    if (!candidate.ok()) return candidate.error();
  }
  const double took = std::max(elapsed(), 0.001);
  return BenchmarkResult{static_cast<double>(hashes) / took, took};
}

void run_mining_benchmark(Sender<WorkerOutcome<BenchmarkResult>> sender, std::string config_path,
                          std::string installed_daemon_data_dir, std::string payout, uint64_t seconds) {
  const auto measured = [&]() -> Result<BenchmarkResult> {
    Result<config::Config> config = load_gui_node_config(config_path, installed_daemon_data_dir);
    if (!config.ok()) return config.error();
    Result<chain::ChainState> chain = storage::load_chain(*config);
    if (!chain.ok()) return chain.error();
    // The clock starts after the chain is loaded, so loading does not lower the rate; building the
    // candidates does count.
    const auto start = std::chrono::steady_clock::now();
    return measure_mining_benchmark(*config, *chain, payout, seconds, [start] {
      return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    });
  }();
  if (measured.ok()) {
    sender.send(*measured);
  } else {
    sender.send(WorkerFailure{fmt::format("Benchmark failed: {}", measured.error().full_text())});
  }
}

}  // namespace orv::desktop
