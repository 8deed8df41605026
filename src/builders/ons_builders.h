#pragma once
// Who owns a name, and a signed registration of a name from the wallet's coins. Pure:
// nothing is admitted, stored or sent.

#include <cstdint>
#include <optional>
#include <string_view>

#include "chain/chain_state.h"
#include "config/config.h"
#include "protocols/ons/ons.h"
#include "records/address.h"
#include "records/records.h"
#include "util/result.h"
#include "wallet/wallet_file.h"

namespace orv::builders {

// The name index at the chain's tip: every read of names by the builders and the commands
// goes through here.
Result<protocols::OnsIndex> tip_ons_index(const config::Config& config,
                                          const chain::ChainState& chain);

// The record of `name` (any letter case, with or without ".orv"), or nothing when no one
// has registered it.
Result<std::optional<protocols::OnsRecord>> resolve_ons_name(const config::Config& config,
                                                             const chain::ChainState& chain,
                                                             std::string_view name);

// A recipient as users type it: an address of the configured prefix, or a name ending in
// ".orv" (any letter case) looked up in the name index of the chain's blocks (a registration
// still in the mempool does not resolve); "ONS name not found: {}" for a free name.
Result<chain::Address> resolve_recipient_address(const config::Config& config,
                                                 const chain::ChainState& chain,
                                                 std::string_view text);

// Registers `name` for `target`: the protocol's share to the protocol address, the marker,
// change to the default key; the miner's share of the price and `miner_fee` stay as fee.
// The result passes the name rules and the input checks at the next height.
Result<chain::Transaction> build_ons_registration_transaction(const wallet::WalletFile& wallet,
                                                              const chain::ChainState& chain,
                                                              const config::Config& config,
                                                              std::string_view name,
                                                              const chain::Address& target,
                                                              uint64_t miner_fee);

}  // namespace orv::builders
