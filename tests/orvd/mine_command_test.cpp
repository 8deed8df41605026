/*
 * Checks the mining command on a temporary data directory: which blocks it commits, what it
 * prints, and what happens when another writer gets in between. run_mine finds a block, commits it
 * under the writer lock and, with P2P on, relays it, then goes on to the next. Hooks let a test
 * act inside that sequence: after_found runs between finding and committing, writer_busy while the
 * lock is held elsewhere, and relay takes the place of the network. A separate test covers the
 * line that sums up a relay report.
 */
#include "orvd/mine_command.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "chain/chain_state.h"
#include "config/load_config.h"
#include "orvd/command_config_fixture.h"
#include "records/address.h"
#include "records/hashing.h"
#include "storage/data_dir_fixture.h"
#include "storage/commit_memory.h"
#include "storage/load_chain.h"
#include "storage/replayed_chains.h"
#include "storage/storage_counters.h"
#include "storage/writer_lock.h"
#include "support/chain_builder.h"
#include "util/environment.h"
#include "util/process_mode.h"
#include "wallet/wallet_file.h"

extern char** environ;

namespace orv::orvd {
namespace {

using storage::testing::TempDir;

p2p::BlockRelayPeerResult ack(std::string peer, bool official, std::string status = "accepted") {
  return {std::move(peer), official, "ack", std::move(status), 1, "t", ""};
}

TEST(MinedBlockDelivery, SummaryCountsDistinctDirectAcks) {
  p2p::BlockRelayReport r;
  // Tallying leaves the attempt counts alone: they are set by hand here and printed unchanged
  // after five results.
  r.attempts = 9;
  r.official_attempts = 2;
  for (const auto& result : {ack("a:1", false), ack("tcp://a:1", false, "already_known"),
                             ack("b:1", false), ack("seed:1", true, "stale_parent"),
                             p2p::BlockRelayPeerResult{"c:1", false, "legacy", "legacy_sent", 0, "", ""}})
    p2p::tally_block_relay_result(r, result);
  // acknowledged is accepted plus already_known and stops at the maximum; a plain sum of 2 and
  // UINT64_MAX would wrap round to 1.
  r.already_known = UINT64_MAX;
  EXPECT_EQ(delivery_summary(r),
            "acknowledged=18446744073709551615 official_acknowledged=0 direct_ack_peers=2 "
            "accepted=2 already_known=18446744073709551615 stale_parent=1 rejected=0 "
            "legacy_sent=1 timed_out=0 attempts=9 official_attempts=2");
  EXPECT_EQ(delivery_summary(p2p::BlockRelayReport{}),
            "acknowledged=0 official_acknowledged=0 direct_ack_peers=0 accepted=0 already_known=0 "
            "stale_parent=0 rejected=0 legacy_sent=0 timed_out=0 attempts=0 official_attempts=0");
}

class MineCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_cli_process_mode();  // a command's commit finishes its maintenance inline
    config_path_ = test::write_command_config(dir_.path());
    auto config = config::load_config(config_path_);
    ASSERT_TRUE(config.ok()) << config.error().full_text();
    config_ = *config;
    // With P2P off a run needs no peers; the relay test turns it on for itself and supplies the
    // relay hook.
    ASSERT_FALSE(config_.p2p.enabled);
    address_ = chain::address_to_string(
        chain::Address{config_.network.address_prefix, test::fixed_key(1).key_hash});
  }

  uint32_t height() {
    auto chain = storage::load_chain(config_);
    EXPECT_TRUE(chain.ok());
    return chain::chain_tip_height(*chain);
  }

  // `orvd mine 1` against the same data directory, run to its end.
  void mine_in_another_process() {
    // argv holds pointers into these strings, so they must stay unchanged until posix_spawn
    // returns. The null pointer added last marks the end of the list.
    std::vector<std::string> words = {ORVD_BINARY, "--config", config_path_, "mine", "1", address_};
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child inherits descriptor 1, which the calling test has redirected to its capture.
    // Sending the child's output to /dev/null keeps its lines out of text the test expects to be
    // empty.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, ORVD_BINARY, &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    // Waiting for the exit means the other block is already committed when this returns.
    // WEXITSTATUS has meaning just for a normal exit, hence WIFEXITED first.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  TempDir dir_;
  std::string config_path_;
  config::Config config_;
  std::string address_;
  // Initialised with the object, before SetUp runs, and its path lies under dir_, so dir_ has to
  // stay declared above it.
  ScopedEnvironment env_{[this](Environment& e) {
    test::use_daemon_protocol_rules(e);
    e.wallet_seal_key_path = dir_.path() / "seal.key";
  }};
};

TEST_F(MineCommandTest, NoBlocksStillCreatesTheMinerKeyOnce) {
  testing::internal::CaptureStdout();
  // Without an address the command takes one from the wallet, and creates the key even though
  // there is nothing to mine.
  ASSERT_TRUE(run_mine(config_, 0, std::nullopt).ok());
  const std::string out = testing::internal::GetCapturedStdout();
  std::smatch m;
  ASSERT_TRUE(std::regex_match(out, m, std::regex("created miner address: (rorv1[0-9a-f]{48})\n"))) << out;
  auto wallet = wallet::load_wallet_file(config_);
  ASSERT_TRUE(wallet.ok());
  ASSERT_EQ(wallet->keys.size(), 1u);
  EXPECT_EQ(wallet->keys[0].label, "miner");
  EXPECT_EQ(wallet->keys[0].address, m[1].str());

  testing::internal::CaptureStdout();
  // The second run finds the stored key, so it neither creates nor prints one.
  ASSERT_TRUE(run_mine(config_, 0, std::nullopt).ok());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(height(), 0u);
}

TEST_F(MineCommandTest, AddressOfAnotherNetworkMinesNothing) {
  // The key hash is the same as in address_, so the prefix alone causes the refusal.
  const std::string mainnet = chain::address_to_string(chain::Address{"orv", test::fixed_key(1).key_hash});
  auto r = run_mine(config_, 1, mainnet);
  EXPECT_EQ(r.ok() ? "" : r.error().full_text(), "address prefix mismatch");
  EXPECT_EQ(height(), 0u);
}

TEST_F(MineCommandTest, EachBlockIsCommittedAndRelayed) {
  config_.p2p.enabled = true;  // regtest: the guards ask nobody
  std::vector<chain::Hash32> relayed;
  MineHooks hooks;
  // Notes the hash of each block in order. The failure on the second call must cost a warning, not
  // the block or the rest of the run.
  hooks.relay = [&](const config::Config&, const chain::Block& block) -> Result<p2p::BlockRelayReport> {
    relayed.push_back(chain::block_header_hash(block.header));
    if (relayed.size() == 2) return Error("no peers answered");
    p2p::BlockRelayReport r;
    r.attempts = 1;
    p2p::tally_block_relay_result(r, ack("peer:1", false));
    return r;
  };
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  ASSERT_TRUE(run_mine(config_, 3, address_, hooks).ok());
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_EQ(relayed.size(), 3u);
  // Genesis is height 0, so the first block mined is height 1 and block h is entry h - 1 of
  // relayed.
  const auto mined = [&](int h) {
    return "mined height=" + std::to_string(h) + " hash=" + chain::hash32_to_hex(relayed[h - 1]) + "\n";
  };
  const std::string delivered =
      "block_delivery: acknowledged=1 official_acknowledged=0 direct_ack_peers=1 accepted=1 "
      "already_known=0 stale_parent=0 rejected=0 legacy_sent=0 timed_out=0 attempts=1 "
      "official_attempts=0\n";
  // A block's delivery line comes before its mined line. Block 2 has none, as its relay failed and
  // the warning went to standard error.
  EXPECT_EQ(out, delivered + mined(1) + mined(2) + delivered + mined(3));
  EXPECT_EQ(err, "block delivery warning: no peers answered; automatic retry remains active\n");
  auto chain = storage::load_chain(config_);
  ASSERT_EQ(chain::chain_tip_height(*chain), 3u);
  EXPECT_EQ(chain::chain_tip_hash(*chain), relayed[2]);
}

// The command, its guard and its commits load the chain again and again: only the first load
// replays it, and the chain it leaves is the one a replay gives.
TEST_F(MineCommandTest, SeveralBlocksReplayTheChainOnce) {
  testing::internal::CaptureStdout();
  ASSERT_TRUE(run_mine(config_, 2, address_).ok());
  // As in a new process.
  storage::forget_replayed_chains();
  storage::forget_commit_memory();
  // Sampled after the memories are dropped, so replays made by the first run are not counted.
  const uint64_t before = storage::storage_counters().process_replays.load();
  ASSERT_TRUE(run_mine(config_, 3, address_).ok());
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(storage::storage_counters().process_replays.load(), before + 1);
  auto mined = storage::load_chain(config_);
  ASSERT_TRUE(mined.ok());
  // This load added no replay, so `mined` comes from what the run kept in memory. It must be
  // loaded before the next forget, which makes the load after it replay the saved chain for
  // comparison.
  EXPECT_EQ(storage::storage_counters().process_replays.load(), before + 1);
  storage::forget_replayed_chains();
  auto replayed = storage::load_chain(config_);
  ASSERT_TRUE(replayed.ok()) << replayed.error().full_text();
  EXPECT_EQ(chain::chain_tip_height(*replayed), 5u);
  EXPECT_EQ(*mined->blocks, *replayed->blocks);
  EXPECT_EQ(*mined->utxos, *replayed->utxos);
  EXPECT_EQ(*mined->mempool, *replayed->mempool);
}

TEST_F(MineCommandTest, CommitByAnotherProcessMakesTheFoundBlockStale) {
  auto before = storage::load_chain(config_);
  ASSERT_TRUE(before.ok());
  // Taken before the race, because the candidate is built on this parent and the error names it.
  const std::string genesis = chain::hash32_to_hex(chain::chain_tip_hash(*before));
  MineHooks hooks;
  hooks.after_found = [&](const chain::Block&) { mine_in_another_process(); };
  testing::internal::CaptureStdout();
  // Two blocks are asked for, but a stale one ends the command with an error. A retry would call
  // the hook again and leave more than one block on the chain.
  auto r = run_mine(config_, 2, address_, hooks);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  auto after = storage::load_chain(config_);
  ASSERT_TRUE(after.ok());
  ASSERT_EQ(chain::chain_tip_height(*after), 1u);  // the other process's block only
  const std::string theirs = chain::hash32_to_hex(chain::chain_tip_hash(*after));
  EXPECT_EQ(r.ok() ? "" : r.error().full_text(),
            "block became stale before submit: local tip is #1 " + theirs +
                ", candidate parent was #0 " + genesis);
}

// A running node takes the writer lock for each commit of its own: a block found meanwhile
// waits for it, and gives up with the lock's error when told to stop waiting.
TEST_F(MineCommandTest, FoundBlockWaitsForAnotherWritersCommit) {
  const storage::DataDirPaths paths = storage::data_dir_paths(config_.node.data_dir);
  for (const bool released : {true, false}) {
    SCOPED_TRACE(released);
    const uint32_t before = height();
    // Declared inside the loop, so the lock still held in the second round is released when that
    // round ends.
    std::optional<storage::ZadWriterLock> other;
    int waits = 0;
    MineHooks hooks;
    hooks.after_found = [&](const chain::Block&) {
      auto taken = storage::acquire_zad_writer_lock(paths);
      ASSERT_TRUE(taken.ok()) << taken.error().full_text();
      other.emplace(std::move(taken).value());
    };
    // Called when the lock is found busy; true means keep waiting. In the first round call 2 frees
    // the lock, so the commit succeeds with waits at 2. In the second, calls 1 and 2 return true
    // and call 3 returns false, which gives up with waits at 3.
    hooks.writer_busy = [&] {
      ++waits;
      if (released && waits == 2) other.reset();
      return released || waits < 3;
    };
    testing::internal::CaptureStdout();
    auto r = run_mine(config_, 1, address_, hooks);
    const std::string out = testing::internal::GetCapturedStdout();
    if (released) {
      EXPECT_TRUE(r.ok()) << r.error().full_text();
      EXPECT_EQ(waits, 2);
      EXPECT_EQ(height(), before + 1);
      EXPECT_NE(out.find("mined height=" + std::to_string(before + 1)), std::string::npos) << out;
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_TRUE(storage::is_writer_lock_busy(r.error())) << r.error().full_text();
      EXPECT_EQ(r.error().full_text(),
                "Zori Rorev Avuroz writer lock is active at " + paths.write_lock.string() +
                    ". Run only one state-changing ORV process per data directory; remove the "
                    "lock only after confirming its owner is gone");
      EXPECT_EQ(waits, 3);
      // The other lock is still held here, as loading the chain to read its height does not need
      // it.
      EXPECT_EQ(height(), before);
      EXPECT_EQ(out, "");
    }
  }
}

}  // namespace
}  // namespace orv::orvd
