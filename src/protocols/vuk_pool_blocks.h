#pragma once
// Where the VUK ledger meets pooled mining: a pool block's VUK fees go to the pool's manager
// and miners by the PPLNS split of the shares below it, as its ORV reward does.

#include <memory>
#include <span>

#include "config/config.h"
#include "protocols/pools/pool_context.h"
#include "protocols/vuk/vuk_ledger.h"
#include "records/records.h"

namespace orv::protocols {

// For the block just above `below`, with `registry` the pools registered at the tip of
// `below`. Both must outlive it.
class ChainVukPoolBlocks final : public VukPoolBlocks {
 public:
  ChainVukPoolBlocks(const config::Config& config, const PoolRegistry& registry,
                     std::span<const chain::Block> below)
      : config_(config), registry_(registry), below_(below) {}

  std::optional<chain::Hash32> pool_block_id(
      std::span<const chain::Transaction> transactions) const override;
  Result<std::vector<VukFeeRecipient>> pplns_split(
      uint32_t height, std::span<const chain::Transaction> transactions,
      u128 total) const override;

 private:
  const config::Config& config_;
  const PoolRegistry& registry_;
  std::span<const chain::Block> below_;
};

// For a replay of `blocks` from genesis: the split of the block at height h reads the blocks
// below h and the registry replayed from them.
class ReplayVukPoolBlocks final : public VukPoolBlocks {
 public:
  ReplayVukPoolBlocks(const config::Config& config, std::span<const chain::Block> blocks)
      : config_(config), blocks_(blocks) {}

  std::optional<chain::Hash32> pool_block_id(
      std::span<const chain::Transaction> transactions) const override;
  Result<std::vector<VukFeeRecipient>> pplns_split(
      uint32_t height, std::span<const chain::Transaction> transactions,
      u128 total) const override;

 private:
  const config::Config& config_;
  std::span<const chain::Block> blocks_;
};

}  // namespace orv::protocols
