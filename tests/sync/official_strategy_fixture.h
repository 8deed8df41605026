#pragma once
// The ground of the official download strategy tests: a node on the official test
// configuration whose data directory and downloads live in a fake curl's directory, and a
// canonical chain mined by fixed key 1.

#include <gtest/gtest.h>

#include <cstdint>

#include "fake_curl.h"
#include "official_fixture.h"
#include "storage/commit.h"
#include "storage/load_chain.h"
#include "util/process_mode.h"

namespace orv::test {

class OfficialStrategyTest : public ::testing::Test {
 protected:
  explicit OfficialStrategyTest(size_t canonical_height)
      : config_(official_test_config()), canonical_(config_) {
    set_cli_process_mode();  // commits finish their maintenance before the directory goes
    config_.node.data_dir = (curl_.root() / "data").string();
    EXPECT_TRUE(canonical_.mine_empty_blocks(canonical_height, fixed_key(1)).ok());
  }

  // The canonical chain's first `height` blocks.
  ChainBuilder canonical_prefix(uint32_t height) const {
    ChainBuilder prefix(config_);
    for (uint32_t h = 1; h <= height; ++h) EXPECT_TRUE(prefix.append(canonical_.blocks()[h]).ok());
    return prefix;
  }

  // The local node holds `chain`.
  void save_local(const ChainBuilder& chain) {
    ASSERT_TRUE(storage::save_chain(config_, in_memory_chain(chain)).ok());
  }
  // The local node holds the canonical chain's first `height` blocks.
  void save_local(uint32_t height) { save_local(canonical_prefix(height)); }

  chain::ChainState stored() {
    Result<chain::ChainState> chain = storage::load_chain(config_);
    EXPECT_TRUE(chain.ok());
    return *chain;
  }

  FakeCurl curl_;
  config::Config config_;
  ChainBuilder canonical_;
};

}  // namespace orv::test
