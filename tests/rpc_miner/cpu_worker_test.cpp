/*
 * Runs the CPU mining loop on the calling thread against hand-built lanes and checks which nonces
 * it hashes, what it reports and what makes it quit. The fixture pins the wall clock, so a lane's
 * expiry is decided by its numbers alone. Its run helper gives the loop a new channel, stop flag
 * and hash counter, then drains the candidates once the loop has returned. Solutions are compared
 * with a digest computed in one go over the same header bytes. A last test covers the channel by
 * itself.
 */
#include "rpc_miner/cpu_worker.h"

#include <gtest/gtest.h>

#include "records/hashing.h"
#include "util/clock.h"
#include "util/environment.h"
#include "util/text.h"

namespace orv::rpc_miner {
namespace {

// One past the largest 32-bit nonce, so it only fits a wider type.
constexpr uint64_t kNonceEnd = uint64_t{1} << 32;
constexpr int64_t kNow = 1'800'000'000;

// A fixed clock for the worker's expiry margin.
class WorkerTest : public ::testing::Test {
 protected:
  // clock_ is declared before scope_ and so is built first; the lambda can then hand a finished
  // clock to the environment.
  WorkerTest()
      : clock_(std::make_shared<ManualClock>(kNow * ManualClock::kNanosPerSec)),
        scope_([this](Environment& env) { env.wall_clock = clock_; }) {}

  // A target filled with 0xFF lets any hash pass, while one filled with 0 asks for an all-zero
  // hash and so keeps a lane running to its end. The expiry lies 90 s ahead, well clear of the
  // margin.
  static LaneWork lane(uint64_t first, uint64_t step, uint8_t target_fill) {
    LaneWork w;
    w.job_id = "job-7";
    w.height = 9;
    w.expires_at_unix = kNow + 90;
    for (size_t i = 0; i < w.header_prefix.size(); ++i) w.header_prefix[i] = static_cast<uint8_t>(i * 7);
    w.target.fill(target_fill);
    w.first_nonce = first;
    w.nonce_step = step;
    return w;
  }

  struct Run {
    uint64_t hashes = 0;
    bool stopped = false;
    std::vector<FoundCandidate> found;
  };
  static Run run(const LaneWork& work, bool stop_first = false) {
    std::shared_ptr<CandidateChannel> channel;
    CandidateChannel::Sender sender = make_candidate_channel(channel);
    std::atomic<bool> stop{stop_first};
    std::atomic<uint64_t> hashes{0};
    cpu_worker_loop(work, stop, hashes, sender);
    // Gives up this function's sender before the drain, since a live sender keeps the channel
    // open. Whatever was sent is still delivered, and the first result other than a candidate ends
    // the loop below.
    sender.reset();
    Run r{hashes.load(), stop.load(), {}};
    FoundCandidate c;
    while (channel->receive(std::chrono::milliseconds(0), c) == CandidateChannel::Received::kCandidate) {
      r.found.push_back(c);
    }
    return r;
  }

  static chain::Hash32 digest_of(const LaneWork& work, uint32_t nonce) {
    std::vector<uint8_t> header(work.header_prefix.begin(), work.header_prefix.end());
    // The nonce goes after the prefix with its low byte first: 5 becomes 05 00 00 00.
    for (int i = 0; i < 4; ++i) header.push_back(static_cast<uint8_t>(nonce >> (8 * i)));
    return chain::double_sha256(header);
  }

  std::shared_ptr<ManualClock> clock_;
  ScopedEnvironment scope_;
};

TEST_F(WorkerTest, AnyHashMeetsAFullTargetSoTheFirstNonceSolves) {
  const LaneWork work = lane(5, 3, 0xFF);
  const Run r = run(work);
  ASSERT_EQ(r.found.size(), 1u);
  const FoundCandidate& c = r.found[0];
  EXPECT_EQ(c.nonce, 5u);
  // The count includes the winning hash itself, so a first-nonce solution reports 1 and not 0.
  EXPECT_EQ(c.worker_hashes, 1u);
  EXPECT_EQ(c.job_id, "job-7");
  EXPECT_EQ(c.height, 9u);
  const chain::Hash32 digest = digest_of(work, 5);
  EXPECT_EQ(c.hash, hex_encode(digest.data(), digest.size()));
  EXPECT_EQ(r.hashes, 1u);
  EXPECT_TRUE(r.stopped);
}

TEST_F(WorkerTest, FindsTheFirstLaneNonceThatMeetsTheTargetAsTheOneShotHashSays) {
  // About one hash in 16 meets a target of 0x0FFF...; lane nonces 2, 5, 8, ...
  LaneWork work = lane(2, 3, 0xFF);
  work.target[0] = 0x0F;
  uint32_t expected = 0;
  uint64_t tried = 0;
  for (uint64_t n = 2;; n += 3) {
    ++tried;
    chain::Hash32 d = digest_of(work, static_cast<uint32_t>(n));
    // The target has its most significant byte first, the digest its least significant. Once the
    // digest is reversed, comparing bytes from the left compares the two as numbers; an equal
    // value also counts as a solution.
    std::reverse(d.begin(), d.end());
    if (std::lexicographical_compare(d.begin(), d.end(), work.target.begin(), work.target.end()) ||
        d == work.target) {
      expected = static_cast<uint32_t>(n);
      break;
    }
  }
  const Run r = run(work);
  ASSERT_EQ(r.found.size(), 1u);
  EXPECT_EQ(r.found[0].nonce, expected);
  EXPECT_EQ(r.found[0].worker_hashes, tried);
  EXPECT_EQ(r.hashes, tried);
}

TEST_F(WorkerTest, ALaneRunsToTheLastNonceAndCountsEveryHash) {
  // Nonces 2^32 - 10, -7, -4, -1: four hashes, then the lane's end.
  Run r = run(lane(kNonceEnd - 10, 3, 0));
  EXPECT_TRUE(r.found.empty());
  EXPECT_EQ(r.hashes, 4u);
  EXPECT_FALSE(r.stopped);
  // A step of 0 counts as 1; a first nonce past the range hashes nothing.
  EXPECT_EQ(run(lane(kNonceEnd - 6, 0, 0)).hashes, 6u);
  EXPECT_EQ(run(lane(kNonceEnd, 1, 0)).hashes, 0u);
  // A step that overflows 64 bits ends the lane after its first nonce.
  EXPECT_EQ(run(lane(3, UINT64_MAX, 0)).hashes, 1u);
  // 2,500,000 hashes reach the shared counter in full.
  EXPECT_EQ(run(lane(kNonceEnd - 2'500'000, 1, 0)).hashes, 2'500'000u);
}

TEST_F(WorkerTest, AStopFlagOrTheExpiryMarginEndsTheWorkerBeforeItsFirstHash) {
  // With a full target the first hash would solve, so a count of 0 shows that the flag is looked
  // at before any hashing.
  EXPECT_EQ(run(lane(0, 1, 0xFF), /*stop_first=*/true).hashes, 0u);
  LaneWork work = lane(0, 1, 0xFF);
  work.expires_at_unix = kNow + 1;
  const Run r = run(work);
  EXPECT_EQ(r.hashes, 0u);
  EXPECT_TRUE(r.found.empty());
  // Before 1970 the clock counts as 0.
  clock_->set_unix_secs(-5);
  // Taken as -5, the clock would leave six seconds and the worker would hash. Counted as 0 it
  // leaves one, which is too little, while an expiry of 2 leaves just enough.
  work.expires_at_unix = 1;
  EXPECT_EQ(run(work).hashes, 0u);
  work.expires_at_unix = 2;
  EXPECT_EQ(run(work).hashes, 1u);
}

TEST(CandidateChannel, ClosesWithItsLastSenderAfterDeliveringWhatWasSent) {
  std::shared_ptr<CandidateChannel> channel;
  CandidateChannel::Sender first = make_candidate_channel(channel);
  // A copy keeps the channel open in its own right, so both senders must be reset before it
  // closes.
  CandidateChannel::Sender second = first;
  FoundCandidate got;
  EXPECT_EQ(channel->receive(std::chrono::milliseconds(1), got), CandidateChannel::Received::kTimedOut);
  second.send(FoundCandidate{"j", "h", 1, 2, 3});
  second.reset();
  first.reset();
  ASSERT_EQ(channel->receive(std::chrono::milliseconds(0), got), CandidateChannel::Received::kCandidate);
  EXPECT_EQ(got.nonce, 3u);
  // Closure has to be reported at once: a receiver that waited out its timeout here would hold the
  // test for an hour.
  EXPECT_EQ(channel->receive(std::chrono::hours(1), got), CandidateChannel::Received::kClosed);
}

}  // namespace
}  // namespace orv::rpc_miner
