#pragma once
// Every marker of the second asset one transaction carries, read in one pass over its outputs,
// for the rules that judge and apply them to share.

#include <string_view>
#include <vector>

#include "protocols/vuk/infusion_markers.h"
#include "protocols/vuk/sale_markers.h"
#include "protocols/vuk/vuk_markers.h"
#include "records/records.h"

namespace orv::protocols {

struct VukTransactionMarkers {
  // Each list as its own collector gives it (output order).
  std::vector<CollectedVukTransfer> transfers;
  std::vector<CollectedVukConversion> conversions;
  std::vector<VukSaleBuyMarker> sale_buys;
  std::vector<CollectedInfusionMarker> infusions;

  // has_vuk_marker
  bool any() const {
    return !transfers.empty() || !conversions.empty() || !sale_buys.empty() || !infusions.empty();
  }
};

VukTransactionMarkers collect_vuk_transaction_markers(const std::vector<chain::TxOut>& outputs,
                                                      std::string_view address_prefix);

}  // namespace orv::protocols
