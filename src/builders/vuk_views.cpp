#include "builders/vuk_views.h"

#include <memory>

#include "protocols/protocol_rules_provider.h"

namespace orv::builders {

Result<std::vector<protocols::VukSaleListing>> vuk_sale_overview(const chain::ChainState& chain,
                                                                 const config::Config& config) {
  ORV_ASSIGN_OR_RETURN(const std::shared_ptr<const protocols::ProtocolState> tip,
                       protocols::tip_protocol_state(chain, config));
  const protocols::VukSaleState sold =
      protocols::pending_vuk_sale_state(tip->vuk.sale, chain, config, std::nullopt);
  return protocols::vuk_sale_listings(config, sold, chain::chain_next_height(chain));
}

Result<uint64_t> check_vuk_sale_purchase(const chain::Transaction& tx,
                                         const chain::ChainState& chain,
                                         const config::Config& config) {
  ORV_ASSIGN_OR_RETURN(const std::shared_ptr<const protocols::ProtocolState> tip,
                       protocols::tip_protocol_state(chain, config));
  return protocols::check_vuk_sale_buy_against(tx, tip->vuk.sale, chain,
                                               chain::chain_next_height(chain), config);
}

}  // namespace orv::builders
