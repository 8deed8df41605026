/*
 * Tests three pieces the desktop app uses around its sync worker: the published observation and
 * running flag, the merge of live chain data into a wallet snapshot, and the channel a worker
 * reports through. The observation and the flag are shared by the whole process, so the tests that
 * touch them put them back before they end.
 */
#include "desktop/app/sync_state.h"

#include <gtest/gtest.h>

#include "desktop/base/channel.h"
#include "desktop/data/wallet_snapshot.h"

namespace orv::desktop {
namespace {

TEST(SyncState, ObservationsAreNumberedAndCopiedOut) {
  reset_sync_observation_for_tests();
  EXPECT_FALSE(read_sync_observation());
  EXPECT_EQ(last_observed_sync_height(), 0u);
  SyncObservation first;
  first.outcome = "failed";
  first.sequence = 99;  // the publisher numbers it
  EXPECT_EQ(publish_sync_observation(first), 1u);
  SyncObservation second;
  second.run_label = "auto";
  second.final_height = 7;
  EXPECT_EQ(publish_sync_observation(second), 2u);
  auto read = read_sync_observation();
  ASSERT_TRUE(read);
  EXPECT_EQ(read->run_label, "auto");
  EXPECT_EQ(read->final_height, 7u);
  // The second observation replaces the first whole: the earlier "failed" outcome does not linger.
  EXPECT_TRUE(read->outcome.empty());
  // The value follows the sequence of the latest observation, 2, and not its final_height of 7.
  EXPECT_EQ(last_observed_sync_height(), 2u);
  reset_sync_observation_for_tests();
}

TEST(SyncState, TheRunningFlagIsClaimedOnce) {
  auto& flags = sync_worker_flags();
  bool expected = false;
  EXPECT_TRUE(flags.sync_worker_running.compare_exchange_strong(expected, true));
  // The exchange succeeds only when expected equals the stored value, so it must be false here for
  // the refusal to prove that the flag is already taken.
  expected = false;
  EXPECT_FALSE(flags.sync_worker_running.compare_exchange_strong(expected, true));
  flags.sync_worker_running = false;
}

// seq marks several live fields at once so a merge is easy to trace; observed fills
// network_height, while peers fills observed_height.
WalletSnapshot live(uint64_t seq, uint32_t tip, uint32_t observed, std::string hash, uint32_t peers) {
  WalletSnapshot s;
  s.tip_revision = seq;
  s.tip_height = tip;
  s.tip_hash = "tip" + std::to_string(tip);
  s.network_height = observed;
  s.network_tip_hash = std::move(hash);
  s.observed_height = peers;
  RecentBlockRow row;
  row.height = tip;
  row.block_hash = "h";
  s.recent_blocks = {row};
  s.daa_text = "d" + std::to_string(seq);
  s.spendable_orv = std::to_string(seq);
  s.mempool_count = seq;
  return s;
}

TEST(LiveSnapshotPart, TheLivePartMovesAndTheWalletStays) {
  WalletSnapshot dest = live(1, 10, 50, "obs50", 60);
  dest.selected_vuk = "5";
  dest.activity = {AddressActivityEntry{}};
  dest.load_revision = 4;
  WalletSnapshot source = live(2, 12, 40, "obs40", 30);
  source.selected_vuk = "0";
  merge_live_snapshot_part(source, dest);
  EXPECT_EQ(dest.tip_revision, 2u);
  EXPECT_EQ(dest.tip_height, 12u);
  EXPECT_EQ(dest.tip_hash, "tip12");
  EXPECT_EQ(dest.recent_blocks, source.recent_blocks);
  EXPECT_EQ(dest.daa_text, "d2");
  EXPECT_EQ(dest.spendable_orv, "2");
  EXPECT_EQ(dest.mempool_count, 2u);
  // A lower network height never lowers the destination's; the observed height only grows.
  EXPECT_EQ(dest.network_height, 50u);
  // The hash stays with the height it belongs to: 40 loses to 50, so "obs40" is dropped too.
  EXPECT_EQ(dest.network_tip_hash, "obs50");
  EXPECT_EQ(dest.observed_height, 60u);
  EXPECT_EQ(dest.selected_vuk, "5");
  EXPECT_EQ(dest.activity.size(), 1u);
  EXPECT_EQ(dest.load_revision, 4u);
  // Equal heights: a blank hash keeps the destination's, a real one replaces it.
  merge_live_snapshot_part(live(3, 12, 50, "  ", 0), dest);
  EXPECT_EQ(dest.network_tip_hash, "obs50");
  merge_live_snapshot_part(live(4, 12, 50, "other", 0), dest);
  EXPECT_EQ(dest.network_tip_hash, "other");
  // A higher network height, 70 over 50, brings its hash along even when that is blank; 61 just
  // passes the kept 60.
  merge_live_snapshot_part(live(5, 12, 70, "", 61), dest);
  EXPECT_EQ(dest.network_height, 70u);
  EXPECT_EQ(dest.network_tip_hash, "");
  EXPECT_EQ(dest.observed_height, 61u);
}

TEST(WorkerChannel, AWorkerThatEndsWithoutSendingIsSeenAsDisconnected) {
  std::optional<int> value;
  {
    auto [sender, receiver] = make_channel<int>();
    EXPECT_EQ(receiver.try_recv(value), PollState::kEmpty);
    EXPECT_TRUE(sender.send(7));
    EXPECT_EQ(receiver.try_recv(value), PollState::kValue);
    EXPECT_EQ(value, 7);
  }
  // Moving the sender into an inner scope destroys it at the brace, which turns kEmpty into
  // kDisconnected.
  auto [sender, receiver] = make_channel<int>();
  { auto moved = std::move(sender); }
  EXPECT_EQ(receiver.try_recv(value), PollState::kDisconnected);
  // A dropped receiver refuses the worker's send.
  auto channel = make_channel<int>();
  { auto gone = std::move(channel.second); }
  EXPECT_FALSE(channel.first.send(1));
}

}  // namespace
}  // namespace orv::desktop
