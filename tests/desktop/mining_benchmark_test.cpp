/*
 * Checks the mining benchmark on a small regtest chain with a clock that the test drives, so that
 * hash counts and rates are exact and do not depend on the machine. The fixture's clock counts its
 * own reads, which shows how often the measuring loop looks at the time. The worker is tested
 * apart from the fixture, by what it leaves in its channel once it has returned.
 */
#include "desktop/mining/mining_benchmark.h"

#include <gtest/gtest.h>

#include "../support/chain_builder.h"
#include "records/address.h"

namespace orv::desktop {
namespace {

struct Benchmark : ::testing::Test {
  Benchmark() : builder(test::regtest_test_config()) {
    EXPECT_TRUE(builder.mine_empty_blocks(2, test::fixed_key(1)).ok());
    chain = test::in_memory_chain(builder);
    payout = chain::address_to_string(test::fixed_key(2).address(builder.config().network.address_prefix));
  }
  // A clock that moves one second each time it is read.
  BenchmarkClock ticking() {
    return [this] { return static_cast<double>(reads++); };
  }
  test::ChainBuilder builder;
  chain::ChainState chain;
  std::string payout;
  int reads = 0;
};

TEST_F(Benchmark, TheClockIsReadOncePer65536HashesAndZeroSecondsRunOne) {
  for (uint64_t seconds : {uint64_t(0), uint64_t(1), uint64_t(3)}) {
    reads = 0;
    Result<BenchmarkResult> r = measure_mining_benchmark(builder.config(), chain, payout, seconds, ticking());
    ASSERT_TRUE(r.ok()) << r.error().full_text();
    // Zero is raised to one second. For one second the clock reads 0, 1 and 2: the run lasts 2
    // seconds, covers 65,536 hashes and gives 32,768 per second.
    const uint64_t s = std::max<uint64_t>(seconds, 1);
    // One read before the first hash, one per 65,536 hashes, one for the elapsed time.
    EXPECT_EQ(reads, int(s) + 2);
    EXPECT_DOUBLE_EQ(r->seconds, double(s + 1));
    EXPECT_DOUBLE_EQ(r->hash_rate, double(65'536 * s) / double(s + 1));
  }
}

TEST_F(Benchmark, PayoutsOfAnotherNetworkOrNamesFail) {
  struct Case {
    std::string payout;
    std::string error;
  };
  const std::vector<Case> cases{
      {chain::address_to_string(test::fixed_key(2).address("zzz")), "address prefix mismatch"},
      {"miner.orv", ""},
  };
  for (const Case& c : cases) {
    Result<BenchmarkResult> r = measure_mining_benchmark(builder.config(), chain, c.payout, 1, ticking());
    ASSERT_FALSE(r.ok()) << c.payout;
    // A name is not resolved here: the decoder's own text.
    EXPECT_EQ(r.error().full_text(), c.error.empty() ? chain::parse_address(c.payout).error().full_text() : c.error);
  }
}

TEST(BenchmarkWorker, AnUnreadableConfigurationIsOneFailureText) {
  auto [tx, rx] = make_channel<WorkerOutcome<BenchmarkResult>>();
  run_mining_benchmark(std::move(tx), "/nonexistent/orv-config.toml", "", "orv1x", 1);
  std::optional<WorkerOutcome<BenchmarkResult>> outcome;
  ASSERT_EQ(rx.try_recv(outcome), PollState::kValue);
  const auto* failure = std::get_if<WorkerFailure>(&*outcome);
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->text.rfind("Benchmark failed: ", 0), 0u) << failure->text;
  // The worker owned the moved sender, so after its single outcome the channel is closed and no
  // second answer can follow.
  EXPECT_EQ(rx.try_recv(outcome), PollState::kDisconnected);
}

}  // namespace
}  // namespace orv::desktop
