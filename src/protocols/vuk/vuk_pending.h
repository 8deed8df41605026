#pragma once
// What an address can spend in VUK before the transactions it sent are mined: the balances at
// the chain's tip with the markers of every pending mempool transaction applied on top. The
// view is optimistic: pending transactions are not verified, and each marker applies on its
// own when the balances and the infusion state allow it and is skipped otherwise.

#include <cstddef>
#include <span>
#include <string_view>

#include "config/config.h"
#include "protocols/vuk/vuk_amounts.h"
#include "protocols/vuk/vuk_state.h"
#include "records/records.h"
#include "util/result.h"
#include "util/text.h"

namespace orv::protocols {

// The tip's balances with the pending effects, built once for any number of lookups. `tip`
// is the VUK state after `block_count` blocks and must outlive the object.
class PendingVukBalances {
 public:
  PendingVukBalances(const config::Config& config, const VukState& tip, size_t block_count,
                     std::span<const chain::Transaction> mempool);
  // The balance under the address text exactly as given; 0 for a text the ledger lacks.
  u128 balance(std::string_view address) const;

 private:
  const VukLedger* base_;
  VukLedger changes_;  // the entries the pending transactions changed
};

// The pending balance of `address` from the tip's carried state. The address must parse and
// carry the network's prefix ("address prefix mismatch").
Result<u128> vuk_balance_with_mempool_from(const config::Config& config, const VukState& tip,
                                           size_t block_count,
                                           std::span<const chain::Transaction> mempool,
                                           std::string_view address);
// The same with the tip's ledger and infusion state replayed from `blocks`.
Result<u128> vuk_balance_with_mempool(const config::Config& config,
                                      std::span<const chain::Block> blocks,
                                      std::span<const chain::Transaction> mempool,
                                      std::string_view address);

}  // namespace orv::protocols
