#pragma once
// The four pool actions carried as marker outputs: creating a pool, adding capacity, lowering
// the commission and renaming it, with the pool-name rule every reader of a name applies.
// Decoders report nothing: an output that does not decode exactly is no pool action.
//   "POOLCREATE1|name hex|manager|commission bps|capacity slots"
//   "POOLTOPUP1|pool id|manager|added slots"
//   "POOLCOMMISSION1|pool id|manager|commission bps"
//   "POOLRENAME1|pool id|manager|name hex"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "records/records.h"
#include "util/result.h"

namespace orv::protocols {

struct PoolCreateMarker {
  std::string name;             // validated and trimmed
  std::string manager_address;  // trimmed, as written
  uint16_t commission_bps = 0;
  uint32_t capacity_slots = 0;
  friend bool operator==(const PoolCreateMarker&, const PoolCreateMarker&) = default;
};

struct PoolTopUpMarker {
  chain::Hash32 pool_id{};
  std::string manager_address;
  uint32_t added_slots = 0;
  friend bool operator==(const PoolTopUpMarker&, const PoolTopUpMarker&) = default;
};

struct PoolCommissionMarker {
  chain::Hash32 pool_id{};
  std::string manager_address;
  uint16_t commission_bps = 0;
  friend bool operator==(const PoolCommissionMarker&, const PoolCommissionMarker&) = default;
};

struct PoolRenameMarker {
  chain::Hash32 pool_id{};
  std::string manager_address;
  std::string name;  // validated and trimmed
  friend bool operator==(const PoolRenameMarker&, const PoolRenameMarker&) = default;
};

// A decoded action with the index of its output (over all outputs) and that output's value.
template <typename Marker>
struct CollectedPoolAction {
  Marker marker;
  size_t output_index = 0;
  uint64_t value = 0;
  friend bool operator==(const CollectedPoolAction&, const CollectedPoolAction&) = default;
};

// The name without its Unicode White_Space ends, or "pool name is empty", "pool name too
// large; max {} bytes", "pool name too long; max {} displayed chars", "pool name cannot
// contain control characters", "pool name cannot contain zero-width or bidi override
// characters", checked in that order. `name` must be valid UTF-8.
Result<std::string> validate_pool_name(std::string_view name, uint8_t max_name_chars,
                                       uint64_t max_name_bytes);

std::optional<PoolCreateMarker> decode_pool_create_marker(std::span<const uint8_t> script,
                                                          const config::Config& config);
std::optional<PoolTopUpMarker> decode_pool_top_up_marker(std::span<const uint8_t> script,
                                                         std::string_view address_prefix);
std::optional<PoolCommissionMarker> decode_pool_commission_marker(
    std::span<const uint8_t> script, std::string_view address_prefix);
std::optional<PoolRenameMarker> decode_pool_rename_marker(std::span<const uint8_t> script,
                                                          const config::Config& config);

// Every decodable action of one kind among the outputs, in output order.
std::vector<CollectedPoolAction<PoolCreateMarker>> collect_pool_create_markers(
    std::span<const chain::TxOut> outputs, const config::Config& config);
std::vector<CollectedPoolAction<PoolTopUpMarker>> collect_pool_top_up_markers(
    std::span<const chain::TxOut> outputs, std::string_view address_prefix);
std::vector<CollectedPoolAction<PoolCommissionMarker>> collect_pool_commission_markers(
    std::span<const chain::TxOut> outputs, std::string_view address_prefix);
std::vector<CollectedPoolAction<PoolRenameMarker>> collect_pool_rename_markers(
    std::span<const chain::TxOut> outputs, const config::Config& config);

// Every pool action of one transaction, each list as its own collector gives it.
struct PoolTransactionMarkers {
  std::vector<CollectedPoolAction<PoolCreateMarker>> creates;
  std::vector<CollectedPoolAction<PoolTopUpMarker>> top_ups;
  std::vector<CollectedPoolAction<PoolCommissionMarker>> commissions;
  std::vector<CollectedPoolAction<PoolRenameMarker>> renames;
  size_t count() const {
    return creates.size() + top_ups.size() + commissions.size() + renames.size();
  }
};

// The four collectors above in one pass over the outputs.
PoolTransactionMarkers collect_pool_transaction_markers(std::span<const chain::TxOut> outputs,
                                                        const config::Config& config);

// The decodable create, top-up, commission and rename markers among the outputs.
size_t count_pool_actions(std::span<const chain::TxOut> outputs, const config::Config& config);

// The marker texts as writers build them: lowercase hexadecimal names and ids, numbers in
// plain decimal. The address is written as given.
std::string pool_create_marker_text(std::string_view name, std::string_view manager_address,
                                    uint16_t commission_bps, uint32_t capacity_slots);
std::string pool_top_up_marker_text(const chain::Hash32& pool_id,
                                    std::string_view manager_address, uint32_t added_slots);
std::string pool_commission_marker_text(const chain::Hash32& pool_id,
                                        std::string_view manager_address, uint16_t commission_bps);
std::string pool_rename_marker_text(const chain::Hash32& pool_id,
                                    std::string_view manager_address, std::string_view name);

}  // namespace orv::protocols
