#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "chain/chain_state.h"
#include "chain/validation.h"
#include "config/load_config.h"
#include "orvd/command_config_fixture.h"
#include "orvd/local_commands.h"
#include "records/hashing.h"
#include "storage/commit.h"
#include "storage/commit_memory.h"
#include "storage/data_dir_fixture.h"
#include "storage/load_chain.h"
#include "storage/replayed_chains.h"
#include "support/chain_builder.h"
#include "util/environment.h"
#include "util/process_mode.h"

namespace orv::orvd {
namespace {

using storage::testing::TempDir;

class ValidateCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_cli_process_mode();  // a commit finishes its maintenance inline
    auto config = config::load_config(test::write_command_config(dir_.path()));
    ASSERT_TRUE(config.ok()) << config.error().full_text();
    config_ = *config;
  }

  // `orvd validate` as a new process runs it: nothing of this process remembered.
  std::string validate(uint64_t& replays) {
    storage::forget_replayed_chains();
    storage::forget_commit_memory();
    const uint64_t before = chain::chain_replays_started();
    ::testing::internal::CaptureStdout();
    Status done = run_validate(config_);
    const std::string out = ::testing::internal::GetCapturedStdout();
    replays = chain::chain_replays_started() - before;
    return done.ok() ? out : done.error().full_text();
  }

  TempDir dir_;
  config::Config config_;
  ScopedEnvironment env_{[this](Environment& e) {
    test::use_daemon_protocol_rules(e);
    e.wallet_seal_key_path = dir_.path() / "seal.key";
  }};
};

// The load replays the chain from genesis; the command answers from that one replay, for a
// good chain and for one whose replay fails alike.
TEST_F(ValidateCommandTest, ReplaysACommittedChainOnce) {
  test::ChainBuilder builder(config_);
  ASSERT_TRUE(builder.mine_empty_blocks(config_.consensus.coinbase_maturity + 1, test::fixed_key(1)).ok());
  ASSERT_TRUE(builder.add_spend(test::fixed_key(1), test::fixed_key(2), 1234, 10).ok());
  ASSERT_TRUE(builder.mine_block().ok());
  const chain::ChainState good = test::in_memory_chain(builder);
  ASSERT_TRUE(storage::save_chain(config_, good).ok());

  uint64_t replays = 0;
  EXPECT_EQ(validate(replays),
            "OK height=" + std::to_string(chain::chain_tip_height(good)) +
                " bestblockhash=" + chain::hash32_to_hex(chain::chain_tip_hash(good)) + "\n");
  EXPECT_EQ(replays, 1u);

  // A block whose header still links but whose body was changed.
  chain::ChainState bad = good;
  auto blocks = std::make_shared<std::vector<chain::Block>>(*good.blocks);
  (*blocks)[2].transactions.edit()[0].outputs[0].value -= 1;
  bad.blocks = blocks;
  const storage::DataDirPaths paths = storage::data_dir_paths(config_.node.data_dir);
  ASSERT_TRUE(storage::write_zad_full_generation(config_.network.name, paths, bad, false).ok());
  storage::forget_replayed_chains();
  storage::forget_commit_memory();
  auto loaded = storage::load_chain(config_);
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(validate(replays), loaded.error().full_text());
  EXPECT_GE(replays, 1u);
}

// A chain the load did not replay (a new one) is replayed by the command itself.
TEST_F(ValidateCommandTest, ReplaysANewChainItself) {
  uint64_t replays = 0;
  const std::string out = validate(replays);
  EXPECT_EQ(out.rfind("OK height=0 bestblockhash=", 0), 0u) << out;
  EXPECT_EQ(replays, 1u);
}

}  // namespace
}  // namespace orv::orvd
