#pragma once
// What a block rule may ask of a block's marker outputs decoded once by its caller. The rules
// of every protocol folder read it; the decoder above them (protocols/block_markers.h) fills
// it, so that no protocol folder has to include the others' marker types.

#include <cstddef>
#include <vector>

namespace orv::protocols {

struct LibraryMarker;
struct OnsRegistration;
struct VukSaleBuyMarker;
struct VukTransactionMarkers;
struct GovernanceMarker;
struct PoolTransactionMarkers;

class BlockMarkers {
 public:
  virtual ~BlockMarkers() = default;

  // Whether any transaction after the coinbase carries a marker of the protocol.
  virtual bool any_vuk() const = 0;
  virtual bool any_sale_buys() const = 0;
  virtual bool any_names() const = 0;
  virtual bool any_library() const = 0;
  virtual bool any_governance() const = 0;

  // Of transactions[index], index >= 1.
  virtual bool has_vuk_transfers(size_t index) const = 0;
  virtual bool has_vuk_conversions(size_t index) const = 0;
  // Any marker of the second asset or its sale.
  virtual bool has_vuk(size_t index) const = 0;
  virtual const VukTransactionMarkers& vuk_markers(size_t index) const = 0;
  virtual const std::vector<VukSaleBuyMarker>& sale_buys(size_t index) const = 0;
  virtual bool registers_names(size_t index) const = 0;
  virtual const std::vector<OnsRegistration>& names(size_t index) const = 0;
  virtual const std::vector<LibraryMarker>& library(size_t index) const = 0;
  virtual size_t pool_actions(size_t index) const = 0;
  virtual const PoolTransactionMarkers& pool_markers(size_t index) const = 0;
  virtual bool has_governance(size_t index) const = 0;
  virtual const std::vector<GovernanceMarker>& governance(size_t index) const = 0;
};

}  // namespace orv::protocols
