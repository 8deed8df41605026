// Protocol epochs and block versions, the subsidy schedule and the fork-safety checkpoint.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "chain/epochs.h"
#include "config/config.h"
#include "util/environment.h"
#include "util/text.h"

namespace orv::chain {
namespace {

// Version 7 differs from the 2 and 3 that later mainnet epochs demand, so a result of 7 in a test
// can only have come from the configuration.
config::Config epoch_config(const std::string& network) {
  config::Config config;
  config.network.name = network;
  config.consensus.version = 7;
  config.consensus.initial_subsidy_atoms = 5000000000;
  config.consensus.subsidy_halving_interval = 210000;
  return config;
}

TEST(ProtocolEpochs, NameAndVersionByNetworkAndHeight) {
  struct Case {
    const char* network;
    uint32_t height;
    const char* epoch;
    uint32_t version;
  };
  // Each limit is tried from both sides: 24000 is the first height of the second epoch and 100000
  // the first of the third. The other networks stay in the first epoch at any height listed, and
  // so does a name that differs from "mainnet" by case, a trailing space or a lost letter, because
  // the match is exact.
  const Case cases[] = {
      {"mainnet", 0, "Protocol Epoch 1", 7},
      {"mainnet", 23999, "Protocol Epoch 1", 7},
      {"mainnet", 24000, "Protocol Epoch 2", 2},
      {"mainnet", 99999, "Protocol Epoch 2", 2},
      {"mainnet", 100000, "Protocol Epoch 3", 3},
      {"mainnet", 4294967295u, "Protocol Epoch 3", 3},
      {"testnet", 24000, "Protocol Epoch 1", 7},
      {"testnet", 200000, "Protocol Epoch 1", 7},
      {"regtest", 100000, "Protocol Epoch 1", 7},
      {"Mainnet", 100000, "Protocol Epoch 1", 7},
      {"mainnet ", 100000, "Protocol Epoch 1", 7},
      {"mainne", 100000, "Protocol Epoch 1", 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.network) + " " + std::to_string(c.height));
    EXPECT_EQ(protocol_epoch_name(c.network, c.height), c.epoch);
    // In the first epoch the expected version is the configured one, while in later epochs it is
    // fixed and the configuration is ignored.
    EXPECT_EQ(expected_block_version(epoch_config(c.network), c.height), c.version);
  }
}

TEST(BlockSubsidy, HalvesEveryIntervalFromBlockOne) {
  const auto config = epoch_config("mainnet");
  struct Case {
    uint32_t height;
    uint64_t atoms;
  };
  // The halving count is (height - 1) / interval, so block 210000 still gives 209999 / 210000 = 0
  // halvings and block 210001 gives the first. Height 0 pays nothing.
  const Case cases[] = {
      {0, 0},
      {1, 5000000000},
      {210000, 5000000000},
      {210001, 2500000000},
      {420000, 2500000000},
      {420001, 1250000000},
      {32 * 210000 + 1, 1},  // 5e9 >> 32
      {33 * 210000 + 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.height);
    EXPECT_EQ(block_subsidy(config, c.height), c.atoms);
  }
}

TEST(BlockSubsidy, ShiftOf64OrMoreGivesNothing) {
  auto config = epoch_config("regtest");
  // With an interval of 1 the shift is height - 1, and with all 64 bits set a shift of 63 still
  // leaves 1. C++ does not define a 64-bit shift by 64 or more, so that range has to be answered
  // without shifting.
  config.consensus.initial_subsidy_atoms = UINT64_MAX;
  config.consensus.subsidy_halving_interval = 1;
  EXPECT_EQ(block_subsidy(config, 64), 1u);  // shift 63
  EXPECT_EQ(block_subsidy(config, 65), 0u);  // shift 64
  EXPECT_EQ(block_subsidy(config, 4294967295u), 0u);
  // An unvalidated zero interval must not divide by zero.
  config.consensus.subsidy_halving_interval = 0;
  EXPECT_EQ(block_subsidy(config, 1), 0u);
}

TEST(ForkSafetyCheckpoint, OnlyMainnetAtItsHeight) {
  auto decoded =
      hex_decode("a156f5fbe186e43bc3776788d77531433e0f89400ccfd98d13469c25f8de4e37");
  ASSERT_TRUE(decoded.ok());
  Hash32 canonical{};
  std::copy(decoded->begin(), decoded->end(), canonical.begin());
  Hash32 other = canonical;
  // Flips the lowest bit of the last byte, 0x37 to 0x36, which is the only difference between the
  // two hashes in the message expected below.
  other[31] ^= 1;

  EXPECT_TRUE(check_fork_safety_checkpoint("mainnet", 10367, canonical).ok());
  // The wrong hash passes on another network, and on mainnet one block before or after the
  // checkpoint height.
  EXPECT_TRUE(check_fork_safety_checkpoint("testnet", 10367, other).ok());
  EXPECT_TRUE(check_fork_safety_checkpoint("regtest", 10367, Hash32{}).ok());
  EXPECT_TRUE(check_fork_safety_checkpoint("mainnet", 10366, other).ok());
  EXPECT_TRUE(check_fork_safety_checkpoint("mainnet", 10368, other).ok());

  auto mismatch = check_fork_safety_checkpoint("mainnet", 10367, other);
  ASSERT_FALSE(mismatch.ok());
  EXPECT_EQ(mismatch.error().full_text(),
            "fork-safety checkpoint mismatch at #10367: expected "
            "a156f5fbe186e43bc3776788d77531433e0f89400ccfd98d13469c25f8de4e37, got "
            "a156f5fbe186e43bc3776788d77531433e0f89400ccfd98d13469c25f8de4e36. Stop mining "
            "and resync/repair from the canonical branch.");

  // A synthetic main-network chain names its own block in the environment, for as long as
  // the scope lives; the shipped hash comes back with it.
  {
    ScopedEnvironment synthetic(
        [&](Environment& env) { env.fork_safety_checkpoint_hash = hash32_to_hex(other); });
    EXPECT_EQ(fork_safety_checkpoint_hash(), hash32_to_hex(other));
    EXPECT_TRUE(check_fork_safety_checkpoint("mainnet", 10367, other).ok());
    // The override replaces the shipped hash instead of adding a second accepted one, so the block
    // that passed before is now refused.
    auto shipped = check_fork_safety_checkpoint("mainnet", 10367, canonical);
    ASSERT_FALSE(shipped.ok());
    EXPECT_NE(shipped.error().full_text().find("expected " + hash32_to_hex(other) + ", got " +
                                               hash32_to_hex(canonical)),
              std::string::npos);
  }
  // Checked after the closing brace, since the override ends when the scope object is destroyed.
  EXPECT_EQ(fork_safety_checkpoint_hash(), std::string(kForkSafetyCheckpointHash));
  EXPECT_TRUE(check_fork_safety_checkpoint("mainnet", 10367, canonical).ok());
}

}  // namespace
}  // namespace orv::chain
