#pragma once
// The Zoviz rules of one transaction, run by the input checks through the protocol rules.

#include <cstdint>
#include <optional>

#include "chain/transaction_rules.h"
#include "config/config.h"
#include "records/records.h"
#include "util/result.h"

namespace orv::protocols {

// The vault outputs `tx` creates must be well formed, one per transaction and, for ORV, hold
// exactly per_claim * claims; when the one input of `tx` claims a vault, the claim must take
// one slice to the claimant and recreate the rest. Both wait for the activation height.
// Gives the claim's fee (0), or nothing when `tx` claims no vault.
Result<std::optional<uint64_t>> check_zoviz_transaction(const chain::Transaction& tx,
                                                        const chain::UtxoView& utxos,
                                                        uint32_t height,
                                                        const config::Config& config);

}  // namespace orv::protocols
