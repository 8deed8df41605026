/*
 * Splits a block reward among a pool's manager and the miners whose shares lie in the recent
 * blocks. Shares are counted per miner address, the commission is taken off, the rest is divided
 * in proportion, and the rows become coinbase outputs; compute_pool_coinbase_outputs runs these
 * steps in turn. The arithmetic is integer only and the rows keep address order, so equal inputs
 * give equal outputs, down to the last atom.
 */
#include "protocols/pools/pplns.h"

#include <algorithm>

#include "chain/script.h"
#include "protocols/auth/parsed_address.h"
#include "protocols/pools/pool_share.h"
#include "records/address.h"
#include "records/amount.h"

namespace orv::protocols {
namespace {

// The overflow guards below divide this limit before multiplying, as a product that has already
// wrapped cannot be told from a good one.
constexpr u128 kU128Max = ~u128{0};

Result<chain::TxOut> payout_output(std::string_view prefix, std::string_view address, u128 amount) {
  ORV_ASSIGN_OR_RETURN(const chain::Address parsed, parse_address_remembered(address));
  if (parsed.hrp != prefix) return Error("address prefix mismatch");
  // Must come before the cast, which would cut off the high bits of a larger amount.
  if (amount > chain::kMaxMoney) return Error("amount exceeds MAX_MONEY");
  return chain::TxOut{static_cast<uint64_t>(amount), chain::p2pkh_script(parsed.payload)};
}

}  // namespace

PplnsShareCounts count_pplns_window_shares(uint32_t window, std::span<const chain::Block> blocks,
                                           uint32_t payout_height, const chain::Hash32& pool_id) {
  PplnsShareCounts counts;
  // With a window of 100, a payout at height 150 counts blocks 50 to 149. At height 60 the start
  // is raised to 1, which leaves out the genesis block; the comparison keeps the subtraction from
  // wrapping.
  const uint64_t from = std::max<uint64_t>(payout_height > window ? payout_height - window : 0, 1);
  const uint64_t to = std::min<uint64_t>(payout_height, blocks.size());
  for (uint64_t height = from; height < to; ++height) {
    const auto& txs = blocks[height].transactions;
    // Starts after the coinbase. The share rules are not run again, so the blocks must be accepted
    // ones.
    for (size_t i = 1; i < txs.size(); ++i) {
      std::optional<PoolShare> share = decode_pool_share_marker(txs[i]);
      if (share && share->pool_id == pool_id) ++counts[share->miner_address];
    }
  }
  return counts;
}

// Leftover atoms go to the largest remainders. A reward of 1000 at 250 bps gives 25 commission and
// 975 to share; with 3, 3 and 1 shares the quotients are 417, 417 and 139, remainders 6, 6 and 2.
// The two atoms left go to the first two rows, making 418, 418 and 139.
Result<PplnsPayout> compute_pplns_payouts(const PoolRegistry& registry,
                                          const chain::Hash32& pool_id, u128 reward,
                                          const PplnsShareCounts& counts) {
  const auto pool = registry.pools.find(pool_id);
  if (pool == registry.pools.end()) return Error("unknown pool_id for payout");
  PplnsPayout out;
  out.pool_id = pool_id;
  out.manager_address = pool->second.manager_address;
  // The rate is the one in the registry given, applied to the whole window, whatever it was when a
  // share was mined.
  out.commission_bps = pool->second.commission_bps;

  // The map is ordered by address already; zero rows drop out.
  for (const auto& [address, count] : counts) {
    // Counts are one per share, so a 128-bit sum cannot overflow from real blocks; it
    // saturates rather than wrap for a caller's own map.
    out.total_shares = count > kU128Max - out.total_shares ? kU128Max : out.total_shares + count;
    if (count != 0) out.payouts.push_back(PplnsRow{address, count, 0});
  }
  // Also keeps the division by `total_shares` below from dividing by zero.
  if (out.payouts.empty() || out.total_shares == 0) {
    return Error("pool has no shares in PPLNS window");
  }

  const u128 bps = out.commission_bps;
  if (bps != 0 && reward > kU128Max / bps) return Error("commission overflow");
  out.commission = reward * bps / 10000;
  // A rate above 10000 bps could get here, and the subtraction below would then wrap.
  if (out.commission > reward) return Error("commission exceeds total");
  out.distributed = reward - out.commission;

  std::vector<u128> remainders(out.payouts.size());
  u128 paid = 0;
  for (size_t i = 0; i < out.payouts.size(); ++i) {
    PplnsRow& row = out.payouts[i];
    if (row.shares != 0 && out.distributed > kU128Max / row.shares) return Error("payout overflow");
    const u128 product = out.distributed * row.shares;
    row.amount = product / out.total_shares;
    remainders[i] = product % out.total_shares;
    if (row.amount > kU128Max - paid) return Error("payout overflow");
    paid += row.amount;
  }
  if (paid > out.distributed) return Error("payout remainder underflow");
  u128 leftover = out.distributed - paid;

  // Rows are in address order, so a stable sort by remainder keeps ties in address order.
  std::vector<size_t> order(out.payouts.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Three equal rows sharing 100 atoms get 33 each with remainder 1, and the last atom goes to the
  // lowest address.
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return remainders[a] > remainders[b]; });
  for (size_t i : order) {
    // The order is descending, so after the first zero remainder no later row has one to round up.
    if (leftover == 0 || remainders[i] == 0) break;
    ++out.payouts[i].amount;
    --leftover;
  }
  return out;
}

// The manager's output comes first, then the miners in address order. A manager who also mined
// gets two outputs, as rows are not merged.
Result<std::vector<chain::TxOut>> pplns_payout_outputs(std::string_view address_prefix,
                                                       const PplnsPayout& payout) {
  std::vector<chain::TxOut> outputs;
  if (payout.commission != 0) {
    ORV_ASSIGN_OR_RETURN(chain::TxOut manager,
                         payout_output(address_prefix, payout.manager_address, payout.commission));
    outputs.push_back(std::move(manager));
  }
  for (const PplnsRow& row : payout.payouts) {
    // A miner whose part rounded down to nothing gets no output.
    if (row.amount == 0) continue;
    ORV_ASSIGN_OR_RETURN(chain::TxOut miner,
                         payout_output(address_prefix, row.miner_address, row.amount));
    outputs.push_back(std::move(miner));
  }
  // A zero reward ends here, even when the pool has shares.
  if (outputs.empty()) return Error("pool payout produced no outputs");
  return outputs;
}

Result<std::vector<chain::TxOut>> compute_pool_coinbase_outputs(
    const config::Config& config, const PoolRegistry& registry,
    std::span<const chain::Block> blocks, const chain::Hash32& pool_id, u128 reward) {
  if (reward > ~uint64_t{0}) return Error("pool reward overflow");
  // The payout block is the one that would follow `blocks`, so its height equals their number and
  // the window ends at the tip.
  const uint32_t payout_height = static_cast<uint32_t>(blocks.size());
  const PplnsShareCounts counts =
      count_pplns_window_shares(config.pools.share_window_blocks, blocks, payout_height, pool_id);
  ORV_ASSIGN_OR_RETURN(const PplnsPayout payout,
                       compute_pplns_payouts(registry, pool_id, reward, counts));
  return pplns_payout_outputs(config.network.address_prefix, payout);
}

}  // namespace orv::protocols
