#include <fmt/format.h>

#include "protocols/pools/pool_validation.h"

namespace orv::protocols {

// The share rules are not part of this build. Shares are judged as before them: they pass
// while pooled mining is not active at the height and are refused once it is.
Status validate_pool_share_rules(PoolShareContext&, const chain::Transaction&,
                                 const std::vector<chain::Block>&, const chain::UtxoView&,
                                 uint32_t height, const config::Config& config) {
  const config::PoolsSettings& p = config.pools;
  if (!p.enabled || p.activation_height == config::kUnscheduledHeight ||
      height < p.activation_height) {
    return {};
  }
  return Error(fmt::format("Pools is active at block #{} but its share rules are not installed",
                           height));
}

}  // namespace orv::protocols
