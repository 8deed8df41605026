// The real kernel on the machine's OpenCL runtime (PoCL's CPU device in CI), checked against
// the consensus proof-of-work rule. Skips only where no OpenCL runtime or platform exists.

#include <gtest/gtest.h>

#include <optional>

#include "chain/difficulty.h"
#include "desktop/gpu/gpu_miner.h"
#include "mining/header_hasher.h"
#include "records/hashing.h"
#include "support/opencl_absence.h"

namespace orv::desktop {
namespace {

class OpenClKernelTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    set_opencl_cpu_devices_admitted(true);
    Result<GpuMiner> made = init_opencl_miner("all");
    set_opencl_cpu_devices_admitted(false);
    if (made.ok()) {
      miner_ = new GpuMiner(std::move(made).value());
    } else {
      setup_error_ = new std::string(made.error().full_text());
    }
  }
  static void TearDownTestSuite() {
    delete miner_;
    miner_ = nullptr;
    delete setup_error_;
    setup_error_ = nullptr;
  }
  void SetUp() override {
    if (miner_ != nullptr) return;
    if (test::no_opencl_platform(*setup_error_)) {
      GTEST_SKIP() << "no OpenCL runtime on this machine: " << *setup_error_;
    }
    FAIL() << "OpenCL set-up failed: " << *setup_error_;
  }

  // Scans [first, first + count) in dispatches of at most `batch` nonces; the first hit.
  static std::optional<uint32_t> scan(const chain::BlockHeader& header, const chain::TargetBytes& target,
                                      uint64_t first, uint64_t count, uint64_t batch = 1 << 16) {
    chain::BlockHeaderBytes bytes = chain::serialize_block_header(header);
    for (uint64_t start = first; start < first + count;) {
      Result<ScanOutcome> outcome =
          dispatch_opencl_scan(*miner_, bytes, target, start, std::min(batch, first + count - start));
      EXPECT_TRUE(outcome.ok()) << outcome.error().full_text();
      if (!outcome.ok() || outcome->covered == 0) return std::nullopt;
      if (outcome->nonce) return outcome->nonce;
      start += outcome->covered;
    }
    return std::nullopt;
  }

  static GpuMiner* miner_;
  static std::string* setup_error_;
};
GpuMiner* OpenClKernelTest::miner_ = nullptr;
std::string* OpenClKernelTest::setup_error_ = nullptr;

chain::BlockHeader known_header(uint32_t bits) {
  chain::BlockHeader header;
  header.version = 1;
  for (size_t i = 0; i < 32; ++i) {
    header.prev_block_hash[i] = static_cast<uint8_t>(0xa0 + i);
    header.merkle_root[i] = static_cast<uint8_t>(0x5c ^ (i * 13));
  }
  header.time = 1'700'000'600;
  header.bits = bits;
  return header;
}

chain::TargetBytes target_of(uint32_t bits) {
  Result<chain::TargetBytes> target = chain::compact_to_target_bytes(bits);
  EXPECT_TRUE(target.ok());
  return *target;
}

// The digest reversed: the number the proof-of-work rule compares with the target.
chain::TargetBytes reversed_digest(const chain::BlockHeader& header) {
  chain::Hash32 digest = chain::block_header_hash(header);
  chain::TargetBytes out;
  for (size_t k = 0; k < 32; ++k) out[k] = digest[31 - k];
  return out;
}

TEST_F(OpenClKernelTest, FindsTheKnownNonceAroundIt) {
  // About one nonce in a million meets 0x1e0fffff.
  chain::BlockHeader header = known_header(0x1e0fffff);
  const chain::TargetBytes target = target_of(header.bits);
  std::optional<uint32_t> known = mining::HeaderHasher(header).find_nonce(0, uint64_t{1} << 28, target);
  ASSERT_TRUE(known);
  header.nonce = *known;
  ASSERT_TRUE(*chain::check_proof_of_work(header));
  ASSERT_GE(*known, 3000u);
  // The range holds this one nonce only.
  const uint64_t first = *known - 3000, count = 6144;
  ASSERT_FALSE(mining::HeaderHasher(header).find_nonce(*known + 1, first + count - *known - 1, target));

  EXPECT_EQ(scan(header, target, first, count), known);
  EXPECT_EQ(scan(header, target, first, count, 256), known);
  // The nonce sits at the start, at the end and in the middle of a launch.
  EXPECT_EQ(scan(header, target, *known, 1024), known);
  EXPECT_EQ(scan(header, target, *known - 1023, 1024), known);
  EXPECT_FALSE(scan(header, target, first, *known - first));
}

TEST_F(OpenClKernelTest, ATargetEqualToTheHashMeetsItAndOneBelowDoesNot) {
  chain::BlockHeader header = known_header(0x1e0fffff);
  std::optional<uint32_t> known =
      mining::HeaderHasher(header).find_nonce(0, uint64_t{1} << 28, target_of(header.bits));
  ASSERT_TRUE(known);
  header.nonce = *known;
  chain::TargetBytes exact = reversed_digest(header);
  chain::TargetBytes below = exact;
  for (size_t k = 32; k-- > 0;) {  // exact - 1, big-endian
    if (below[k]-- != 0) break;
  }
  ASSERT_FALSE(mining::HeaderHasher(header).find_nonce(*known - 512, 1024, below));
  EXPECT_EQ(scan(header, exact, *known - 512, 1024), known);
  EXPECT_FALSE(scan(header, below, *known - 512, 1024));
}

TEST_F(OpenClKernelTest, NoNonceOfTheRangeMeetsAHardTarget) {
  chain::BlockHeader header = known_header(0x1d00ffff);
  const chain::TargetBytes target = target_of(header.bits);
  const uint64_t first = 123'456, count = uint64_t{1} << 20;
  ASSERT_FALSE(mining::HeaderHasher(header).find_nonce(first, count, target));
  EXPECT_FALSE(scan(header, target, first, count, 1 << 18));
}

TEST_F(OpenClKernelTest, EveryHitOfAnEasyTargetPassesTheConsensusCheck) {
  // Half the nonces meet 0x207fffff: any hit of a launch must be one of them, including the
  // launches cut short at the top of the nonce range.
  chain::BlockHeader header = known_header(0x207fffff);
  const chain::TargetBytes target = target_of(header.bits);
  chain::BlockHeaderBytes bytes = chain::serialize_block_header(header);
  struct Case {
    uint64_t start;
    uint64_t covered;
  };
  const uint64_t top = uint64_t{1} << 32;
  for (const Case& c : {Case{0, 512}, Case{512, 512}, Case{77'777, 512}, Case{3'000'000'001, 512},
                        Case{top - 256, 256}, Case{top - 3, 3}}) {
    Result<ScanOutcome> outcome = dispatch_opencl_scan(*miner_, bytes, target, c.start, 512);
    ASSERT_TRUE(outcome.ok()) << outcome.error().full_text();
    EXPECT_EQ(outcome->covered, c.covered);
    ASSERT_TRUE(outcome->nonce) << c.start;
    EXPECT_GE(*outcome->nonce, c.start);
    header.nonce = *outcome->nonce;
    EXPECT_TRUE(*chain::check_proof_of_work(header)) << header.nonce;
  }
}

}  // namespace
}  // namespace orv::desktop
