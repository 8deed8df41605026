/*
 * Turns a registered pool and the chain's blocks into what a user is shown. The window count
 * decodes the shares of recent blocks into a map by miner, and the JSON view derives both its
 * activity figures from that one map: its size is the number of active miners, its summed values
 * the recent shares. Nothing is cached, so each call scans the window again.
 */
#include "protocols/pools/pool_report.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>

#include "protocols/pools/pool_share_target.h"
#include "protocols/pools/pool_share.h"
#include "records/amount.h"
#include "records/hashing.h"

namespace orv::protocols {

std::map<std::string, uint64_t> pool_window_share_counts(uint32_t window,
                                                         const std::vector<chain::Block>& blocks,
                                                         uint32_t payout_height,
                                                         const chain::Hash32& pool_id) {
  std::map<std::string, uint64_t> counts;
  // The comparison avoids an unsigned wrap near the start of the chain. A payout height of 100
  // with a window of 10 reads heights 90 to 99; a payout height of 5 reads 1 to 4.
  const uint64_t from = payout_height > window ? uint64_t{payout_height} - window : 1;
  const uint64_t to = std::min<uint64_t>(payout_height, blocks.size());
  for (uint64_t height = std::max<uint64_t>(from, 1); height < to; ++height) {
    const auto& transactions = blocks[height].transactions;
    for (size_t t = 1; t < transactions.size(); ++t) {
      std::optional<PoolShare> share = decode_pool_share_marker(transactions[t]);
      if (share && share->pool_id == pool_id) ++counts[share->miner_address];
    }
  }
  return counts;
}

nlohmann::json pool_info_json(uint32_t share_window_blocks, const std::vector<chain::Block>& blocks,
                              const PoolEntry& pool) {
  // Heights are indexes, so the block count is the height of the next block.
  const uint32_t payout_height = std::max<uint32_t>(static_cast<uint32_t>(blocks.size()), 1);
  const std::map<std::string, uint64_t> counts =
      pool_window_share_counts(share_window_blocks, blocks, payout_height, pool.pool_id);
  uint64_t recent_shares = 0;
  for (const auto& [miner, shares] : counts) recent_shares += shares;
  const uint64_t active = counts.size();
  // More miners can be counted than the pool has slots, because the count does not enforce
  // capacity; the subtraction would then wrap, so it stops at 0.
  const uint64_t open = active >= pool.capacity_slots ? 0 : pool.capacity_slots - active;
  // A total beyond the money supply cannot be a coin amount; it is shown in atoms instead.
  const std::string paid_orv = pool.total_paid_atoms > chain::kMaxMoney
                                   ? std::to_string(pool.total_paid_atoms)
                                   : chain::format_orv_amount(pool.total_paid_atoms);
  // A commission of 250 basis points is shown as "2.50".
  return nlohmann::json{
      {"active_miners", active},
      {"capacity_slots", pool.capacity_slots},
      {"commission_bps", pool.commission_bps},
      {"commission_percent", fmt::format("{:.2f}", static_cast<double>(pool.commission_bps) / 100)},
      {"create_txid", chain::hash32_to_hex(pool.create_txid)},
      {"created_height", pool.created_height},
      {"manager_address", pool.manager_address},
      {"name", pool.name},
      {"open_slots", open},
      {"pool_id", chain::hash32_to_hex(pool.pool_id)},
      {"recent_shares", recent_shares},
      {"total_paid_atoms", pool.total_paid_atoms},
      {"total_paid_orv", paid_orv},
  };
}

Result<std::string> format_share_target_bits(std::string_view text) {
  // Parsing before printing gives each spelling of the same bits one text, padded with zeros:
  // 0x1234 becomes "0x00001234".
  ORV_ASSIGN_OR_RETURN(const uint32_t bits, parse_share_target_bits(text));
  return fmt::format("0x{:08x}", bits);
}

}  // namespace orv::protocols
