#pragma once
// What the VUK builders and commands read of a chain, from the protocol state the chain keeps
// for its tip: the pending VUK balance of an address, the wallet address that funds a VUK
// transaction, the public sale's listings and the purchase check with the mempool's waiting
// purchases.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "chain/chain_state.h"
#include "config/config.h"
#include "protocols/vuk/vuk_sale.h"
#include "records/address.h"
#include "records/records.h"
#include "util/result.h"
#include "util/text.h"
#include "wallet/selected_coin.h"
#include "wallet/wallet_file.h"

namespace orv::builders {

// The VUK `address` can spend now: its balance at the tip with the markers of the chain's
// mempool applied where they can be (see protocols/vuk/vuk_pending.h).
Result<u128> vuk_balance_with_mempool(const chain::ChainState& chain,
                                      const config::Config& config, std::string_view address);

struct VukSourceSelection {
  chain::Address address;
  std::string address_text;                 // canonical
  std::vector<wallet::SelectedCoin> coins;  // the address's own, in selection order
  uint64_t total_atoms = 0;
};

// The first wallet address (default key first) whose pending balance covers `vuk_needed` and
// whose own spendable coins cover `orv_needed`: a VUK action is authorised by an ORV input of
// its source address.
Result<VukSourceSelection> select_vuk_source_address(const wallet::WalletFile& wallet,
                                                     const chain::ChainState& chain,
                                                     const config::Config& config,
                                                     u128 vuk_needed, uint64_t orv_needed);

// The sale's listings at the next height, with what the chain and its mempool's pending
// purchases have sold.
Result<std::vector<protocols::VukSaleListing>> vuk_sale_overview(const chain::ChainState& chain,
                                                                 const config::Config& config);

// The mempool's check of a purchase at the next height: the miner fee it owes.
Result<uint64_t> check_vuk_sale_purchase(const chain::Transaction& tx,
                                         const chain::ChainState& chain,
                                         const config::Config& config);

}  // namespace orv::builders
