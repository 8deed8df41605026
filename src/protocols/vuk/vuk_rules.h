#pragma once
// The consensus effects of VUK transfers, token conversions and the ledger side of sale buys,
// and the one check that applies a transaction's share of them to a book.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chain/transaction_rules.h"
#include "config/config.h"
#include "protocols/vuk/vuk_book.h"
#include "protocols/vuk/sale_markers.h"
#include "protocols/vuk/vuk_markers.h"
#include "protocols/vuk/vuk_transaction_markers.h"
#include "records/records.h"
#include "util/result.h"
#include "util/text.h"

namespace orv::protocols {

// Conversions end for good on the main network at this height: a constant of the rules.
inline constexpr uint32_t kVukConversionsEndHeight = 10720;
inline constexpr std::string_view kVukConversionDisabled =
    "VUK Coin -> Token conversion is disabled until the Enjin bridge is live";

// Debits `from` by the amount (plus a VUK fee) and credits `to`; a non-zero VUK fee goes to
// `payout` when there is one and to nobody otherwise (a pool block splits it later).
Status apply_vuk_transfer(VukBook& book, const VukTransferMarker& marker,
                          const std::optional<std::string>& payout);
// The same with the amount credited to `protocol_address`.
Status apply_vuk_conversion(VukBook& book, const VukConversionMarker& marker,
                            std::string_view protocol_address,
                            const std::optional<std::string>& payout);

// Applies the transaction's transfers, then its conversions, then the ledger side of its sale
// buys (the units move from the protocol address to the buyer), each in output order, and
// gives its VUK fee total. `height` is that of the block that holds or would hold it; `utxos`
// answers the authorising inputs. A failure leaves what came before it in `book`: callers
// judge on a book they can drop.
Result<u128> validate_vuk_transaction(const chain::Transaction& tx, VukBook& book,
                                      const chain::UtxoView& utxos, uint32_t height,
                                      const config::Config& config,
                                      const std::optional<std::string>& payout);
// The same with the transaction's markers read already (`markers` must be tx's own).
Result<u128> validate_vuk_transaction(const chain::Transaction& tx,
                                      const VukTransactionMarkers& markers, VukBook& book,
                                      const chain::UtxoView& utxos, uint32_t height,
                                      const config::Config& config,
                                      const std::optional<std::string>& payout);

// The ledger side of sale buys, in order: each marker output must be [vuk_swap]
// marker_output_atoms, then the units move from the protocol address to the buyer.
Status apply_vuk_sale_buys(VukBook& book, const std::vector<VukSaleBuyMarker>& buys,
                           const config::Config& config);

// [vuk] enabled, [features] vuk_native_coin_enabled and `height` at or past the activation.
bool vuk_active_at(const config::Config& config, uint32_t height);

}  // namespace orv::protocols
