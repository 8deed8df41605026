/*
 * Tells which pool a block belongs to, read from its coinbase, and divides a VUK total among that
 * pool's manager and miners. Both classes use the same split routine and differ in where the
 * registry comes from: one is handed it, the other replays it from the blocks below the height at
 * each call.
 */
#include "protocols/vuk_pool_blocks.h"

#include "protocols/pools/pool_block.h"
#include "protocols/pools/pool_registry.h"
#include "protocols/pools/pplns.h"

namespace orv::protocols {

namespace {

Result<std::vector<VukFeeRecipient>> split_over(const config::Config& config,
                                                const PoolRegistry& registry,
                                                std::span<const chain::Block> below,
                                                uint32_t height,
                                                std::span<const chain::Transaction> transactions,
                                                u128 total) {
  const std::optional<chain::Hash32> pool_id = coinbase_pool_block_id(transactions);
  // A block without a pool id gives an empty split, not an error.
  if (!pool_id) return std::vector<VukFeeRecipient>{};
  const PplnsShareCounts counts =
      count_pplns_window_shares(config.pools.share_window_blocks, below, height, *pool_id);
  ORV_ASSIGN_OR_RETURN(const PplnsPayout payout,
                       compute_pplns_payouts(registry, *pool_id, total, counts));
  std::vector<VukFeeRecipient> split;
  // The commission comes first, then the miners in payout order, and zero amounts are dropped: a
  // commission of 3 with rows 5, 0 and 2 gives 3, 5, 2.
  if (payout.commission != 0) split.push_back({payout.manager_address, payout.commission});
  for (const PplnsRow& row : payout.payouts) {
    if (row.amount != 0) split.push_back({row.miner_address, row.amount});
  }
  return split;
}

}  // namespace

std::optional<chain::Hash32> ChainVukPoolBlocks::pool_block_id(
    std::span<const chain::Transaction> transactions) const {
  return coinbase_pool_block_id(transactions);
}

Result<std::vector<VukFeeRecipient>> ChainVukPoolBlocks::pplns_split(
    uint32_t height, std::span<const chain::Transaction> transactions, u128 total) const {
  return split_over(config_, registry_, below_, height, transactions, total);
}

std::optional<chain::Hash32> ReplayVukPoolBlocks::pool_block_id(
    std::span<const chain::Transaction> transactions) const {
  return coinbase_pool_block_id(transactions);
}

Result<std::vector<VukFeeRecipient>> ReplayVukPoolBlocks::pplns_split(
    uint32_t height, std::span<const chain::Transaction> transactions, u128 total) const {
  // Genesis is index 0, so height 3 takes blocks 0, 1 and 2. The minimum keeps first() inside the
  // span, since a larger count would be undefined behaviour.
  const std::span<const chain::Block> below =
      blocks_.first(std::min<size_t>(height, blocks_.size()));
  // Replayed from the lower blocks alone, so registrations in this block or later ones cannot
  // alter its split.
  ORV_ASSIGN_OR_RETURN(const PoolRegistry registry,
                       replay_pool_registry(config_, below));
  return split_over(config_, registry, below, height, transactions, total);
}

}  // namespace orv::protocols
