#include "protocols/block_markers.h"

#include "protocols/governance/governance_markers.h"
#include "protocols/pools/pool_markers.h"

namespace orv::protocols {

DecodedBlockMarkers::DecodedBlockMarkers(std::span<const chain::Transaction> transactions,
                                         const config::Config& config)
    : markers_(transactions.size()) {
  const std::string& prefix = config.network.address_prefix;
  for (size_t t = 1; t < transactions.size(); ++t) {
    const std::vector<chain::TxOut>& outputs = transactions[t].outputs;
    TransactionMarkers& m = markers_[t];
    m.vuk_transfers = collect_vuk_transfer_markers(outputs, prefix);
    m.vuk_conversions = collect_vuk_conversion_markers(outputs, prefix);
    m.sale_buys = collect_vuk_sale_buy_markers(outputs, prefix);
    m.infusions = collect_infusion_markers(outputs, prefix);
    m.names = decode_ons_markers(outputs, config);
    m.library = collect_library_markers(outputs, config);
    m.pool_actions = count_pool_actions(outputs, config);
    m.governance = has_governance_marker(outputs, config);
    any_vuk_ = any_vuk_ || m.vuk();
    any_sale_buys_ = any_sale_buys_ || !m.sale_buys.empty();
    any_names_ = any_names_ || !m.names.empty();
    any_library_ = any_library_ || !m.library.empty();
    any_governance_ = any_governance_ || m.governance;
  }
}

}  // namespace orv::protocols
