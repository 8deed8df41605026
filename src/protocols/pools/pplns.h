#pragma once
// Pay per last N shares: a pool block's reward split between the pool's manager (the
// commission) and its miners in proportion to the shares mined in the window of blocks just
// below it, in exact integer units. The same split pays ORV coinbases and VUK rewards, and
// feeds the pool reports.

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "config/config.h"
#include "protocols/pools/pool_context.h"
#include "records/records.h"
#include "util/result.h"
#include "util/text.h"

namespace orv::protocols {

// Shares per miner address text, as the shares carry it. std::string orders byte by byte
// (a prefix first), which is the payout order.
using PplnsShareCounts = std::map<std::string, u128>;

struct PplnsRow {
  std::string miner_address;
  u128 shares = 0;
  u128 amount = 0;
  friend bool operator==(const PplnsRow&, const PplnsRow&) = default;
};

struct PplnsPayout {
  chain::Hash32 pool_id{};
  u128 total_shares = 0;
  u128 commission = 0;
  u128 distributed = 0;  // reward - commission, all of it in `payouts`
  std::string manager_address;
  std::vector<PplnsRow> payouts;  // miners with shares, by address
  uint16_t commission_bps = 0;
  friend bool operator==(const PplnsPayout&, const PplnsPayout&) = default;
};

// The pool's shares in the blocks of heights max(payout_height - window, 1) to
// payout_height - 1 that exist, counted in the block that holds them (never its coinbase
// position), one per share.
PplnsShareCounts count_pplns_window_shares(uint32_t window, std::span<const chain::Block> blocks,
                                           uint32_t payout_height, const chain::Hash32& pool_id);

// Splits `reward` (any unit) by `counts` with the largest-remainder rule: remainders largest
// first, ties to the address that sorts first. `registry` is the registry at the tip of the
// blocks paid over; the pool's manager and commission come from it.
Result<PplnsPayout> compute_pplns_payouts(const PoolRegistry& registry,
                                          const chain::Hash32& pool_id, u128 reward,
                                          const PplnsShareCounts& counts);

// The coinbase outputs of a payout: the commission to the manager (when not zero), then one
// output per miner with a non-zero amount, by address; never merged.
Result<std::vector<chain::TxOut>> pplns_payout_outputs(std::string_view address_prefix,
                                                       const PplnsPayout& payout);

// The outputs a pool block at height blocks.size() must pay for `reward` atoms, over the
// window `pools.share_window_blocks` below it.
Result<std::vector<chain::TxOut>> compute_pool_coinbase_outputs(
    const config::Config& config, const PoolRegistry& registry,
    std::span<const chain::Block> blocks, const chain::Hash32& pool_id, u128 reward);

}  // namespace orv::protocols
