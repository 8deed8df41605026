/*
 * Builds the template for a pool's next block and splits its coinbase value among the pool's
 * miners. The shares found in the chain's recent blocks select the form: with some, a pool block
 * or, if the template is not free of melts, the melt compatibility form; with none, the bootstrap
 * form. Both compatibility forms share the payout steps at the end, while the pool form returns
 * early with its own outputs.
 */
#include "mining/pool_template.h"

#include <fmt/format.h>

#include "mining/block_template.h"
#include "protocols/pools/pool_block.h"
#include "protocols/pools/pool_share.h"
#include "protocols/pools/pplns.h"

namespace orv::mining {
namespace {

using protocols::PoolTemplateMode;

// Each of the pool's shares that the template itself carries weighs 1.
protocols::PplnsShareCounts template_share_counts(const BlockTemplate& t,
                                                  const chain::Hash32& pool_id) {
  protocols::PplnsShareCounts counts;
  for (const chain::Transaction& tx : t.transactions) {
    std::optional<protocols::PoolShare> share = protocols::decode_pool_share_marker(tx);
    // Shares of other pools are skipped; a miner with three matching shares in the template gets
    // weight 3.
    if (share && share->pool_id == pool_id) ++counts[share->miner_address];
  }
  return counts;
}

}  // namespace

Result<PoolTemplate> build_pool_template(const chain::ChainState& chain,
                                         const config::Config& config,
                                         const chain::Hash32& pool_id,
                                         const protocols::PoolRegistry& registry) {
  const std::vector<chain::Block>& blocks = *chain.blocks;
  // 1, 2
  const uint32_t height = chain::chain_next_height(chain);
  if (!config.pools.enabled || !config.features.pooled_mining_enabled) {
    return Error("pooled mining is disabled on this network");
  }
  // The height tested is that of the block to be built, so an activation height of 100 refuses
  // height 99 and admits 100.
  if (height < config.pools.activation_height) {
    return Error(fmt::format("pooled mining activates at block #{}", config.pools.activation_height));
  }
  // 3, 4
  if (registry.pools.find(pool_id) == registry.pools.end()) return Error("unknown pool_id");
  const protocols::PplnsShareCounts window = protocols::count_pplns_window_shares(
      config.pools.share_window_blocks, blocks, height, pool_id);
  u128 window_total = 0;
  for (const auto& [miner, count] : window) {
    // The sum saturates instead of wrapping, since a wrap to 0 would wrongly select the bootstrap
    // form. Only its being zero or not matters below.
    window_total = count > ~u128{0} - window_total ? ~u128{0} : window_total + count;
  }

  PoolTemplate out;
  if (window_total != 0) {
    // 5
    ORV_ASSIGN_OR_RETURN(out.block_template,
                         assemble_block_template(chain, config, std::nullopt, false, std::nullopt));
    // The outputs here come from the registry and the blocks themselves, not from the window
    // counts above, so the payout steps at the end are skipped.
    if (out.block_template.melt_free) {
      ORV_ASSIGN_OR_RETURN(out.payout_outputs,
                           protocols::compute_pool_coinbase_outputs(
                               config, registry, blocks, pool_id, out.block_template.coinbase_value));
      out.mode = static_cast<uint8_t>(PoolTemplateMode::kPool);
      return out;
    }
    // A POOLBLOCK1 reward would count the melt's burned ORV as fee, as the network does; the
    // compatibility form is judged as a solo block and keeps the melt out of the split.
    ORV_ASSIGN_OR_RETURN(out.block_template,
                         assemble_block_template(chain, config, std::nullopt, true, std::nullopt));
    // The second assembly has replaced the whole template, so the payout below is computed from
    // its coinbase value, not from that of the first attempt.
    out.mode = static_cast<uint8_t>(PoolTemplateMode::kCompatMelt);
  } else {
    // 6
    ORV_ASSIGN_OR_RETURN(out.block_template,
                         assemble_block_template(chain, config, std::nullopt, true, pool_id, true));
    out.mode = static_cast<uint8_t>(PoolTemplateMode::kCompatBootstrap);
  }
  // 7
  const protocols::PplnsShareCounts counts =
      window_total != 0 ? window : template_share_counts(out.block_template, pool_id);
  // The split has to follow assembly: it needs the final coinbase value, and in bootstrap form the
  // weights come from the shares among the template's own transactions. An error in either payout
  // step is returned instead of a partly filled template.
  ORV_ASSIGN_OR_RETURN(const protocols::PplnsPayout payout,
                       protocols::compute_pplns_payouts(registry, pool_id,
                                                        out.block_template.coinbase_value, counts));
  ORV_ASSIGN_OR_RETURN(out.payout_outputs,
                       protocols::pplns_payout_outputs(config.network.address_prefix, payout));
  return out;
}

}  // namespace orv::mining
