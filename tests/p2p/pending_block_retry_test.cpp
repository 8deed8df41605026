#include "p2p/relay/pending_block_retry.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "p2p/block_peer.h"
#include "p2p/relay_fixture.h"

namespace orv::p2p {
namespace {

using test::BlockPeer;
using test::hash_hex;
using test::kRelayTestNow;

class PendingBlockRetryTest : public test::BlockRelayTest {
 protected:
  // A record of the local block at `height` (or of `block` at `height`).
  void record_block(const chain::Block& block, uint32_t height, uint64_t last_attempt = 0) {
    PendingBlockRelay r;
    r.network = "regtest";
    r.block_hash = hash_hex(block);
    r.height = height;
    r.block = block;
    r.created_unix = 1;
    r.last_attempt_unix = last_attempt;
    ASSERT_TRUE(save_pending_block_relay(config_.node.data_dir, r).ok());
  }
  // A pass whose relay counts its dial-list calls and goes to `direct` and `official`.
  std::optional<std::string> pass(std::vector<std::string> direct = {},
                                  std::vector<std::string> official = {},
                                  std::function<void()> after_load = {}) {
    config::Config config = config_;
    PendingRetryOptions options;
    options.relay = test::fixed_targets(config, std::move(direct), std::move(official));
    options.relay.dial_list = [this, inner = options.relay.dial_list](const config::Config& c, size_t l) {
      ++relays_;
      return inner(c, l);
    };
    options.after_load = std::move(after_load);
    return run_pending_block_retry_pass(config, *live_, options);
  }
  bool file_exists() const {
    return std::filesystem::exists(pending_block_relay_path(config_.node.data_dir));
  }

  int relays_ = 0;
};

TEST_F(PendingBlockRetryTest, NoRecordEndsAtOnceAndClearsTheFlag) {
  block_retry_running().store(true);
  run_pending_block_retry(config_, *live_);
  EXPECT_FALSE(block_retry_running().load());
  EXPECT_EQ(pass(), std::nullopt);
  EXPECT_EQ(relays_, 0);
}

TEST_F(PendingBlockRetryTest, BlocksNoLongerAtTheTipAreDroppedWithoutARelay) {
  chain::Block stranger = blocks_[4];
  stranger.header.nonce ^= 1;
  struct Case {
    const char* name;
    chain::Block block;
    uint32_t height;
  };
  const std::vector<Case> cases = {
      {"buried under the tip", blocks_[9], 9},
      {"another block at its height", stranger, 4},
      {"beyond the local tip", block_, 11},
  };
  for (const Case& c : cases) {
    record_block(c.block, c.height);
    EXPECT_EQ(pass(), std::nullopt) << c.name;
    EXPECT_FALSE(file_exists()) << c.name;
  }
  EXPECT_EQ(relays_, 0);
}

TEST_F(PendingBlockRetryTest, ARecordWrittenMeanwhileForANewerBlockSurvives) {
  record_block(blocks_[9], 9);
  // Between the worker's look and its delete a relay records the next mined block.
  auto newer = [&] { record_block(block_, 11); };
  EXPECT_EQ(pass({}, {}, newer), std::nullopt);
  auto kept = pending();
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->block_hash, hash_hex(block_));
}

TEST_F(PendingBlockRetryTest, TheTipIsRelayedAtMostOnceInSixSeconds) {
  BlockPeer peer(BlockPeer::acknowledging("rejected"));
  const auto submissions = [&] {
    const std::vector<std::string> types = peer.received_types();
    return std::count(types.begin(), types.end(), "submit_block");
  };
  record_block(blocks_[10], 10, kRelayTestNow - 3);
  EXPECT_EQ(pass({peer.address()}), std::nullopt);
  EXPECT_EQ(relays_, 0);
  EXPECT_TRUE(file_exists());

  // Six seconds after the last attempt, but nobody to relay to: the block waits, silently,
  // and the record is left as it was.
  clock_->set_unix_secs(kRelayTestNow + 3);
  EXPECT_EQ(pass(), std::nullopt);
  EXPECT_EQ(pending()->last_attempt_unix, static_cast<uint64_t>(kRelayTestNow - 3));

  // A target appears: relayed at once, 0.9 s into the second.
  clock_->advance_nanos(900'000'000);
  EXPECT_EQ(pass({peer.address()}),
            "HF125 pending block delivery retry: acknowledged=0 official_acknowledged=0 "
            "direct_ack_peers=0 accepted=0 already_known=0 stale_parent=0 rejected=1 "
            "legacy_sent=0 timed_out=0 attempts=1 official_attempts=0");
  EXPECT_EQ(submissions(), 1);
  EXPECT_EQ(pending()->last_attempt_unix, static_cast<uint64_t>(kRelayTestNow + 3));

  // Six whole seconds later by the file's stamp, but only 5.1 s since the relay started.
  clock_->set_unix_secs(kRelayTestNow + 9);
  EXPECT_EQ(pass({peer.address()}), std::nullopt);
  EXPECT_EQ(submissions(), 1);
  clock_->advance_nanos(900'000'000);
  EXPECT_TRUE(pass({peer.address()}).has_value());
  EXPECT_EQ(submissions(), 2);
  EXPECT_TRUE(file_exists());
}

TEST_F(PendingBlockRetryTest, AnOfficialAcceptanceIsReportedAndTheFileIsGone) {
  record_block(blocks_[10], 10);
  BlockPeer seed(BlockPeer::acknowledging("accepted"));
  BlockPeer silent(BlockPeer::silent());
  auto line = pass({silent.address()}, {seed.address()});
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(line->rfind("HF125 pending block delivery acknowledged: acknowledged=1 official_acknowledged=1 "
                        "direct_ack_peers=0 accepted=1 ",
                        0),
            0u)
      << *line;
  EXPECT_FALSE(file_exists());
}

}  // namespace
}  // namespace orv::p2p
