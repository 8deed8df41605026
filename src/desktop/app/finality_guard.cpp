/*
 * Reacts to a change of chain tip by checking whether the last block mined here still stands. The
 * block is looked up by height in the new snapshot: another hash there means it was replaced, the
 * same hash raises its confirmation count. Where the own block does not settle the matter, the tip
 * may trigger the network sound instead. The caller must run this while displayed_tip_hash still
 * holds the previous tip, or no change is seen.
 */
#include "desktop/app/finality_guard.h"

#include <fmt/format.h>

#include <limits>

#include "util/text.h"

namespace orv::desktop {

namespace {

uint32_t saturating_add(uint32_t a, uint32_t b) {
  // Compares against the maximum minus b, because a + b itself could wrap before being tested.
  return a > std::numeric_limits<uint32_t>::max() - b ? std::numeric_limits<uint32_t>::max() : a + b;
}

// Another miner's block: a pool block always counts as one, else a block the reader did not
// mark as ours whose payee is not our payout.
bool from_another_miner(const RecentBlockRow& row, const GuiPrefs& prefs) {
  if (row.pool_block) return true;
  if (row.mined_by_wallet) return false;
  const std::string_view payout = trim_white_space(prefs.payout_address);
  return payout.empty() || payout != trim_white_space(row.payee);
}

void network_sound(DesktopApp& app, const WalletSnapshot& next, Instant now, const FinalitySounds& sounds) {
  if (next.recent_blocks.empty()) return;
  if (!from_another_miner(next.recent_blocks.front(), app.prefs)) return;
  if (!app.prefs.network_sound_enabled) return;
  // Stays quiet for a while after a block found here, so the two sounds do not run together.
  if (app.last_block_found_at && whole_seconds_since(*app.last_block_found_at, now) < kNetworkSoundQuietSecs) return;
  if (sounds.network_mined) sounds.network_mined();
}

}  // namespace

void run_finality_guard(DesktopApp& app, const WalletSnapshot& next, Instant now, const FinalitySounds& sounds) {
  // An empty displayed hash means there is no earlier tip to compare with, so the first snapshot
  // passes silently.
  if (app.displayed_tip_hash.empty() || app.displayed_tip_hash == next.tip_hash) return;
  if (app.last_mined_block && whole_seconds_since(app.last_mined_block->found_at, now) < kFinalityWindowSecs) {
    MinedBlockRecord& mined = *app.last_mined_block;
    const RecentBlockRow* at_height = nullptr;
    for (const RecentBlockRow& row : next.recent_blocks) {
      if (row.height == mined.height) {
        at_height = &row;
        break;
      }
    }
    if (at_height && at_height->block_hash != mined.block_hash) {
      app.error_notice = fmt::format(
          "Local candidate #{} was replaced by the active higher-work chain. This is a normal orphan/stale-block "
          "race; no reward was credited.",
          mined.height);
      app.status_text = "Local candidate became stale; following the network-selected chain.";
      // Forgetting the record keeps the notice from repeating at the next tip. Control then goes
      // on to the network sound.
      app.last_mined_block.reset();
    } else if (at_height) {
      const uint32_t local = next.tip_height;
      // The block itself counts as one: mined at 100 with the tip at 102 gives 3. A tip below the
      // block gives 1 instead of wrapping.
      mined.guard_counter = local >= mined.height ? saturating_add(local - mined.height, 1) : 1;
      if (mined.guard_counter <= 1) return;
      // A lead of one block is tolerated: with the local tip at 102, network height 103 passes and
      // 104 counts as ahead.
      const bool network_ahead = next.network_height > saturating_add(local, 1);
      if (network_ahead) {
        app.status_text = fmt::format(
            "ORV Rure finality guard: local mined block #{} has local confirmations, but known network tip is ahead "
            "(#{} vs local #{}). Keeping it Pending Decision until catch-up confirms it on the active chain.",
            mined.height, next.network_height, local);
        return;
      }
      // The confirmation is announced once per record; later tips inside the window only update
      // the counter.
      if (mined.guard_flag) return;
      mined.guard_flag = true;
      app.success_notice = fmt::format(
          "Your mined block #{} is confirmed on the active chain with {} confirmation(s). Reward remains immature "
          "until coinbase maturity.",
          mined.height, mined.guard_counter);
      app.status_text = fmt::format("Your mined block #{} is confirmed on the active chain.", mined.height);
      if (app.prefs.sound_enabled && sounds.mined) sounds.mined();
      return;
    }
  }
  network_sound(app, next, now, sounds);
}

}  // namespace orv::desktop
