#pragma once
// The VUK ledger of a chain: the whole supply opened on the protocol address, then every VUK
// action of the chain's blocks, the VUK fees of pool blocks and the governance locks. The
// replay from the blocks is the reference; the node carries the same ledger from block to
// block (apply_vuk_block) instead of replaying it.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "protocols/vuk/vuk_book.h"
#include "protocols/vuk/vuk_state.h"
#include "records/records.h"
#include "util/result.h"
#include "util/text.h"

namespace orv::protocols {

class BlockMarkers;

struct VukFeeRecipient {
  std::string address;
  u128 units = 0;
  friend bool operator==(const VukFeeRecipient&, const VukFeeRecipient&) = default;
};

// What the VUK rules ask of pooled mining: which blocks are pool blocks, and how a pool
// block's VUK fees split between the pool's manager and its miners.
class VukPoolBlocks {
 public:
  virtual ~VukPoolBlocks() = default;
  // The pool a block's coinbase names, or nothing for a solo block.
  virtual std::optional<chain::Hash32> pool_block_id(
      std::span<const chain::Transaction> transactions) const = 0;
  // The PPLNS split of `total` for the pool block at `height` (the blocks below it being
  // those the provider was made for): manager's commission, then the miners, before merging.
  virtual Result<std::vector<VukFeeRecipient>> pplns_split(
      uint32_t height, std::span<const chain::Transaction> transactions, u128 total) const = 0;
};

// Sees no pool block: every block is solo.
const VukPoolBlocks& solo_vuk_blocks();

// The address text of the coinbase's first output when it pays to a public-key hash.
std::optional<std::string> coinbase_payout_address(std::string_view address_prefix,
                                                   std::span<const chain::Transaction> transactions);

// The recipients of a pool block's VUK fee total: the split, zero entries dropped, entries of
// one address merged, ordered by address text byte by byte.
Result<std::vector<VukFeeRecipient>> vuk_block_reward_recipients(
    const VukPoolBlocks& pools, uint32_t height, std::span<const chain::Transaction> transactions,
    u128 total);

// The ledger at the tip of `blocks` (height 0 first), replayed, with the governance locks
// active at that tip taken out (defined beside governance, which the locks belong to).
Result<VukLedger> build_vuk_ledger(const config::Config& config,
                                   std::span<const chain::Block> blocks,
                                   const VukPoolBlocks& pools = solo_vuk_blocks());
// The same replay with the governance locks still in the balances.
Result<VukLedger> replay_vuk_ledger_unlocked(const config::Config& config,
                                             std::span<const chain::Block> blocks,
                                             const VukPoolBlocks& pools = solo_vuk_blocks());

// The VUK state before any block: an empty ledger (the supply opens at the activation height).
VukState initial_vuk_state(const config::Config& config);
// Applies the block at `height` of a validated chain to `state` (that of the blocks below) as
// the replays do: on success `state` equals the replays of the chain up to this block. On
// failure it is left part-changed. `markers`, when given, are the block's own, read already.
Status apply_vuk_block(VukState& state, const chain::Block& block, uint32_t height,
                       const config::Config& config,
                       const VukPoolBlocks& pools = solo_vuk_blocks(),
                       const BlockMarkers* markers = nullptr);

}  // namespace orv::protocols
