#pragma once
// A block's marker outputs decoded once, for every block rule to read instead of splitting and
// decoding each output again per rule. A rule skips a transaction without markers of its
// protocol here only where its own steps would do nothing for it; the transactions that do
// carry them are judged by the rule's own steps as they stand.

#include <cstddef>
#include <span>
#include <vector>

#include "config/config.h"
#include "protocols/block/block_marker_view.h"
#include "protocols/library/library_state.h"
#include "protocols/ons/ons.h"
#include "protocols/pools/pool_markers.h"
#include "protocols/governance/governance_markers.h"
#include "protocols/vuk/vuk_transaction_markers.h"
#include "records/records.h"

namespace orv::protocols {

// The markers of one transaction, each list as its protocol's collector gives it.
struct TransactionMarkers {
  VukTransactionMarkers vuk;  // collect_vuk_transaction_markers
  std::vector<OnsRegistration> names;
  std::vector<LibraryMarker> library;
  std::vector<GovernanceMarker> governance;  // collect_governance_markers
  PoolTransactionMarkers pools;              // collect_pool_transaction_markers
};

class DecodedBlockMarkers final : public BlockMarkers {
 public:
  // The markers of every transaction after the coinbase (the coinbase's are no actions).
  DecodedBlockMarkers(std::span<const chain::Transaction> transactions,
                      const config::Config& config);

  // Of transactions[index], index >= 1.
  const TransactionMarkers& of(size_t index) const { return markers_[index]; }
  bool any_vuk() const override { return any_vuk_; }
  bool any_sale_buys() const override { return any_sale_buys_; }
  bool any_names() const override { return any_names_; }
  bool any_library() const override { return any_library_; }
  bool any_governance() const override { return any_governance_; }
  bool has_vuk_transfers(size_t index) const override {
    return !markers_[index].vuk.transfers.empty();
  }
  bool has_vuk_conversions(size_t index) const override {
    return !markers_[index].vuk.conversions.empty();
  }
  bool has_vuk(size_t index) const override { return markers_[index].vuk.any(); }
  const VukTransactionMarkers& vuk_markers(size_t index) const override {
    return markers_[index].vuk;
  }
  const std::vector<VukSaleBuyMarker>& sale_buys(size_t index) const override {
    return markers_[index].vuk.sale_buys;
  }
  bool registers_names(size_t index) const override { return !markers_[index].names.empty(); }
  const std::vector<OnsRegistration>& names(size_t index) const override {
    return markers_[index].names;
  }
  const std::vector<LibraryMarker>& library(size_t index) const override {
    return markers_[index].library;
  }
  size_t pool_actions(size_t index) const override { return markers_[index].pools.count(); }
  const PoolTransactionMarkers& pool_markers(size_t index) const override {
    return markers_[index].pools;
  }
  bool has_governance(size_t index) const override {
    return !markers_[index].governance.empty();
  }
  const std::vector<GovernanceMarker>& governance(size_t index) const override {
    return markers_[index].governance;
  }

 private:
  std::vector<TransactionMarkers> markers_;  // index 0, the coinbase, stays empty
  bool any_vuk_ = false;
  bool any_sale_buys_ = false;
  bool any_names_ = false;
  bool any_library_ = false;
  bool any_governance_ = false;
};

}  // namespace orv::protocols
