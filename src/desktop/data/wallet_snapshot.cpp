#include "desktop/data/wallet_snapshot.h"

#include <algorithm>

#include "util/text.h"

namespace orv::desktop {

void merge_live_snapshot_part(const WalletSnapshot& source, WalletSnapshot& destination) {
  destination.live_sequence = source.live_sequence;
  destination.tip_height = source.tip_height;
  destination.tip_hash = source.tip_hash;
  destination.recent_blocks = source.recent_blocks;
  destination.mempool_tx_count = source.mempool_tx_count;
  destination.avg_block_time_10 = source.avg_block_time_10;
  destination.avg_block_time_20 = source.avg_block_time_20;
  destination.telemetry = source.telemetry;
  destination.infusion_active = source.infusion_active;
  if (source.observed_network_height > destination.observed_network_height ||
      (source.observed_network_height == destination.observed_network_height &&
       !trim_white_space(source.observed_tip_hash).empty())) {
    destination.observed_network_height = source.observed_network_height;
    destination.observed_tip_hash = source.observed_tip_hash;
  }
  destination.peer_tip_height = std::max(destination.peer_tip_height, source.peer_tip_height);
}

}  // namespace orv::desktop
