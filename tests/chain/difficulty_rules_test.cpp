// The bits rule of the next block: legacy retarget, DAA v2 and ASERT, on synthetic header
// lists (no proof of work). Expected bits were computed with python3 integers from the
// same lists.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chain/difficulty.h"
#include "config/config.h"

namespace orv::chain {
namespace {

constexpr uint32_t kT0 = 1600000000;

config::Config test_config(const std::string& network, uint32_t interval = 10,
                           uint32_t factor = 4) {
  config::Config config;
  config.network.name = network;
  config.consensus.target_spacing_secs = 60;
  config.consensus.difficulty_adjustment_interval = interval;
  config.consensus.difficulty_max_adjustment_factor = factor;
  config.consensus.pow_bits = "0x1e0fffff";
  config.consensus.genesis_bits = "0x1e0ffff0";
  return config;
}

// Block i has time kT0 + step * i + (i * i % jitter) and the given bits.
std::vector<Block> make_chain(size_t n, uint32_t step, uint32_t bits, uint32_t jitter = 0) {
  std::vector<Block> blocks(n);
  for (size_t i = 0; i < n; ++i) {
    uint32_t extra = jitter ? static_cast<uint32_t>(i * i % jitter) : 0;
    blocks[i].header.time = kT0 + step * static_cast<uint32_t>(i) + extra;
    blocks[i].header.bits = bits;
  }
  return blocks;
}

void expect_bits(const Result<uint32_t>& got, uint32_t want) {
  ASSERT_TRUE(got.ok()) << got.error().full_text();
  EXPECT_EQ(*got, want) << std::hex << "got 0x" << *got << " want 0x" << want;
}

void expect_error(const Result<uint32_t>& got, const std::string& text) {
  ASSERT_FALSE(got.ok()) << std::hex << "got 0x" << *got;
  EXPECT_EQ(got.error().full_text(), text);
}

TEST(NextBlockBits, GenesisAndFirstBlockOnEveryNetwork) {
  const auto chain = make_chain(3, 60, 0x1d00ffff);
  for (const char* network : {"mainnet", "testnet", "regtest"}) {
    SCOPED_TRACE(network);
    const auto config = test_config(network);
    expect_bits(next_block_bits(config, chain, 0, 0), 0x1e0ffff0);
    expect_bits(next_block_bits(config, chain, 0, 7), 0x1e0ffff0);  // count 0
    expect_bits(next_block_bits(config, chain, 1, 1), 0x1e0fffff);
  }
  auto config = test_config("regtest");
  config.consensus.genesis_bits = "0X1e0ffff0";
  expect_error(next_block_bits(config, chain, 0, 0), "invalid digit found in string");
  config.consensus.pow_bits = "0x";
  expect_error(next_block_bits(config, chain, 1, 1), "cannot parse integer from empty string");
  // Even a height that only copies the previous bits parses pow_bits.
  expect_error(next_block_bits(config, chain, 2, 2), "cannot parse integer from empty string");
}

TEST(NextBlockBits, LegacyRetargetsOnlyAtOnePlusMultiplesOfTheInterval) {
  // 30 s blocks against a 60 s spacing: each retarget halves the target.
  const auto chain = make_chain(40, 30, 0x1d00ffff);
  const auto config = test_config("regtest");
  struct Case {
    uint32_t height;
    uint32_t bits;
  };
  const Case cases[] = {{2, 0x1d00ffff},  {11, 0x1c7fff80}, {12, 0x1d00ffff},
                        {15, 0x1d00ffff}, {20, 0x1d00ffff}, {21, 0x1c7fff80},
                        {31, 0x1c7fff80}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.height);
    expect_bits(next_block_bits(config, chain, c.height, c.height), c.bits);
  }
  for (uint32_t interval : {0u, 1u}) {
    expect_bits(next_block_bits(test_config("regtest", interval), chain, 11, 11), 0x1d00ffff);
  }
  // A prefix no longer than the interval copies the last bits even at a retarget height.
  expect_bits(next_block_bits(config, chain, 10, 11), 0x1d00ffff);
}

TEST(NextBlockBits, LegacyFactorBelowTwoCountsAsTwo) {
  const auto chain = make_chain(40, 1, 0x1d00ffff);  // far too fast: the clamp decides
  expect_bits(next_block_bits(test_config("regtest", 10, 1), chain, 11, 11), 0x1c7fff80);
  expect_bits(next_block_bits(test_config("regtest", 10, 2), chain, 11, 11), 0x1c7fff80);
  expect_bits(next_block_bits(test_config("regtest", 10, 4), chain, 11, 11), 0x1c3fffc0);
}

TEST(NextBlockBits, DaaV2StartsAtItsNetworkHeights) {
  const auto chain = make_chain(10501, 50, 0x1d00ffff, 97);
  struct Case {
    const char* network;
    uint32_t height;
    uint32_t interval;
    uint32_t bits;
  };
  const Case cases[] = {
      {"mainnet", 10499, 10, 0x1d00ffff},   // legacy, no retarget at this height
      {"mainnet", 10499, 181, 0x1d00d627},  // legacy retarget over 181 blocks
      {"mainnet", 10500, 10, 0x1d00dccb},   // DAA v2 over 20 blocks, whatever the interval
      {"mainnet", 10500, 181, 0x1d00dccb},
      {"regtest", 10500, 10, 0x1d00ffff},
      {"testnet", 3329, 10, 0x1d00ffff},
      {"testnet", 3329, 13, 0x1d00bf03},
      {"testnet", 3330, 13, 0x1d00e2fb},
      {"mainnet", 3330, 10, 0x1d00ffff},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.network) + " " + std::to_string(c.height));
    const auto config = test_config(c.network, c.interval);
    expect_bits(next_block_bits(config, chain, c.height, c.height), c.bits);
  }
}

TEST(NextBlockBits, DaaV2ShortPrefixesUseTheWholeChain) {
  auto chain = make_chain(40, 50, 0x1d00ffff, 97);
  chain[1].header.bits = 0x1d00fff0;
  chain[4].header.bits = 0x1c7fff00;
  const auto config = test_config("testnet");
  struct Case {
    size_t count;
    uint32_t bits;
  };
  const Case cases[] = {
      {1, 0x1d00ffff},  // fewer than 3 blocks: the last bits unchanged
      {2, 0x1d00fff0},
      {3, 0x1d00dddd},  // window of count - 1 intervals from genesis
      {5, 0x1c73324c},
      {21, 0x1d00d7e3},
      {30, 0x1d00d1ea},  // full 20-interval window
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    expect_bits(next_block_bits(config, chain, c.count, 3330), c.bits);
  }
  auto broken = config;
  broken.consensus.pow_bits = "-1";
  expect_error(next_block_bits(broken, chain, 2, 3330), "invalid digit found in string");
}

TEST(NextBlockBits, CountBeyondTheListIsAnError) {
  const auto chain = make_chain(5, 60, 0x1d00ffff);
  expect_error(next_block_bits(test_config("regtest"), chain, 6, 6),
               "block count 6 is outside the chain of 5 blocks");
}

TEST(RetargetBits, ClampsSpanAndTarget) {
  const auto config = test_config("regtest");
  // Last time before the first: span 0, clamped up to expected / 4.
  auto backwards = make_chain(11, 60, 0x1d00ffff);
  backwards[10].header.time = kT0 - 5;
  expect_bits(retarget_bits(config, backwards, 11, 10, 4), 0x1c3fffc0);
  // Slow blocks cannot push the target past pow_bits.
  expect_bits(retarget_bits(config, make_chain(11, 600, 0x1e0fffff), 11, 10, 4), 0x1e0fffff);
  expect_bits(retarget_bits(config, make_chain(11, 600, 0x1e0ff000), 11, 10, 4), 0x1e0fffff);
  // A target of 3 shrunk by 4 is 0 and becomes 1.
  expect_bits(retarget_bits(config, make_chain(11, 1, 0x01030000), 11, 10, 4), 0x01010000);
  // Rounding of old * span / expected, then of the compact encoding.
  std::vector<Block> uneven(4);
  const uint32_t times[] = {kT0, kT0 + 7, kT0 + 19, kT0 + 611};
  for (size_t i = 0; i < 4; ++i) {
    uneven[i].header.time = times[i];
    uneven[i].header.bits = 0x1b0404cb;
  }
  expect_bits(retarget_bits(config, uneven, 4, 3, 4), 0x1b0da42e);
}

TEST(RetargetBits, ExpectedTimesFactorSaturates) {
  // expected = 2^62; times 4 would wrap to 0 without saturation.
  auto config = test_config("regtest");
  config.consensus.target_spacing_secs = 1u << 31;
  expect_bits(retarget_bits(config, make_chain(3, 1, 0x1d00ffff), 3, 1u << 31, 4), 0x1c3fffc0);
}

TEST(RetargetBits, Errors) {
  const auto config = test_config("regtest");
  const auto chain = make_chain(11, 60, 0x1d00ffff);
  auto bad_last = chain;
  bad_last[10].header.bits = 0x04923456;
  expect_error(retarget_bits(config, bad_last, 11, 10, 4), "invalid compact target");
  auto bad_limit = config;
  bad_limit.consensus.pow_bits = "0x21010000";
  expect_error(retarget_bits(bad_limit, chain, 11, 10, 4), "target overflow");
  expect_error(retarget_bits(config, chain, 11, 10, 0), "retarget clamp factor must be at least 1");
  expect_error(retarget_bits(config, chain, 0, 10, 4),
               "block count 0 is outside the chain of 11 blocks");
}

// One chain of 100,011 headers, 60 s apart: the anchor window 99989..99999 has median
// time kAnchorTime; each case rewrites the bits of block 99999 and the times of the 11
// blocks below the height under test.
class AsertTest : public ::testing::Test {
 protected:
  static constexpr size_t kChainLength = 100011;
  static constexpr uint32_t kAnchorTime = kT0 + 60 * 99994;

  static void SetUpTestSuite() { base_ = new std::vector<Block>(make_chain(kChainLength, 60, 0x1c0ffff0)); }
  static void TearDownTestSuite() {
    delete base_;
    base_ = nullptr;
  }

  // The chain with the given anchor bits and, at height 100011, a median time of
  // kAnchorTime + 660 + d (so that the ASERT time offset is d).
  static std::vector<Block> with_offset(uint32_t anchor_bits, int64_t d) {
    return with_window_time(anchor_bits, static_cast<uint32_t>(int64_t{kAnchorTime} + 660 + d));
  }
  static std::vector<Block> with_window_time(uint32_t anchor_bits, uint32_t time) {
    std::vector<Block> chain = *base_;
    chain[99999].header.bits = anchor_bits;
    for (size_t i = kChainLength - 11; i < kChainLength; ++i) chain[i].header.time = time;
    return chain;
  }

  static std::vector<Block>* base_;
};
std::vector<Block>* AsertTest::base_ = nullptr;

TEST_F(AsertTest, FirstHeightReencodesTheAnchorTarget) {
  const auto config = test_config("mainnet");
  expect_bits(next_block_bits(config, *base_, 100000, 100000), 0x1c0ffff0);
  auto chain = *base_;
  chain[99999].header.bits = 0x1d0000ff;  // not canonical
  expect_bits(next_block_bits(config, chain, 100000, 100000), 0x1c00ff00);
  // Blocks on schedule keep the target.
  expect_bits(next_block_bits(config, *base_, 100001, 100001), 0x1c0ffff0);
}

TEST_F(AsertTest, WorkedOffsets) {
  const auto config = test_config("mainnet");
  struct Case {
    uint32_t anchor_bits;
    int64_t d;
    uint32_t bits;
  };
  const Case cases[] = {
      {0x1c0ffff0, 0, 0x1c0ffff0},
      {0x1c0ffff0, 3600, 0x1c1fffe0},   // shifts 1, frac 0: doubles
      {0x1c0ffff0, -3600, 0x1c07fff8},  // halves
      {0x1c0ffff0, -1, 0x1c0fff28},     // exponent -18: shifts -1, frac 65518
      {0x1c0ffff0, 1234, 0x1c144a3b},
      {0x1c0ffff0, -5000, 0x1c061c05},
      {0x1D07FFFF, 3600, 0x1D07FFFF},  // doubling stops at the limit
      {0x1D07FFFF, -3600, 0x1D03FFFF},
      {0x01010000, 200 * 3600, 0x1A010000},  // 1 << 200
      {0x1D07FFFF, -200 * 3600, 0x0407FFFF},
      {0x01010000, 255 * 3600, 0x1D07FFFF},
      {0x1D07FFFF, -255 * 3600, 0x01010000},  // shifted to 0, raised to 1
      {0x1c0ffff0, 255 * 3600 + 3599, 0x1D07FFFF},
      {0x01010000, 256 * 3600, 0x1D07FFFF},  // shifts above 255
      {0x1c0ffff0, -255 * 3600 - 1, 0x01010000},  // shifts below -255
      {0x1c0ffff0, -256 * 3600, 0x01010000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.anchor_bits) + " d=" + std::to_string(c.d));
    expect_bits(next_block_bits(config, with_offset(c.anchor_bits, c.d), kChainLength,
                                kChainLength),
                c.bits);
  }
  // Extreme times stay exact.
  expect_bits(next_block_bits(config, with_window_time(0x1c0ffff0, 0xFFFFFFFF), kChainLength,
                              kChainLength),
              0x1D07FFFF);
  expect_bits(next_block_bits(config, with_window_time(0x1c0ffff0, 0), kChainLength,
                              kChainLength),
              0x01010000);
}

TEST_F(AsertTest, AnchorAndPrefixErrors) {
  const auto config = test_config("mainnet");
  for (uint32_t bits : {0x1D080000u, 0x1E00FFFFu}) {
    expect_error(next_block_bits(config, with_offset(bits, 0), kChainLength, kChainLength),
                 "ASERT anchor target exceeds mainnet proof-of-work limit");
  }
  expect_error(next_block_bits(config, with_offset(0x04923456, 0), kChainLength, kChainLength),
               "invalid compact target");
  const std::string prefix = "ASERT requires the complete branch prefix through its parent";
  expect_error(next_block_bits(config, *base_, 99999, 100000), prefix);
  const auto short_chain = make_chain(10, 60, 0x1c0ffff0);
  expect_error(next_block_bits(config, short_chain, 10, 100000), prefix);
  expect_error(next_block_bits(config, *base_, 200000, 200000), "missing ASERT median-time history");
}

TEST_F(AsertTest, OnlyMainnetFromTheActivationHeight) {
  // A short prefix shows which rule ran: ASERT refuses it, DAA v2 retargets over it.
  const auto chain = make_chain(60, 50, 0x1d00ffff, 97);
  expect_bits(next_block_bits(test_config("mainnet"), chain, 60, 99999), 0x1d00d998);
  expect_error(next_block_bits(test_config("mainnet"), chain, 60, 100000),
               "ASERT requires the complete branch prefix through its parent");
  expect_bits(next_block_bits(test_config("testnet"), chain, 60, 100000), 0x1d00d998);
  expect_bits(next_block_bits(test_config("mainnet"), *base_, 99999, 99999), 0x1c0ffff0);
}

}  // namespace
}  // namespace orv::chain
