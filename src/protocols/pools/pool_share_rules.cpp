#include <fmt/format.h>

#include "protocols/pools/pool_validation.h"

namespace orv::protocols {

// Shares are refused while the share rules are not part of this build, as the default
// transaction rules refuse them once pooled mining is active.
Status validate_pool_share_rules(PoolShareContext&, const chain::Transaction&,
                                 const std::vector<chain::Block>&, const chain::UtxoView&,
                                 uint32_t height, const config::Config& config) {
  if (height < config.pools.activation_height) {
    return Error(fmt::format("pool share before activation height {}",
                             config.pools.activation_height));
  }
  return Error(fmt::format("Pools is active at block #{} but its share rules are not installed",
                           height));
}

}  // namespace orv::protocols
