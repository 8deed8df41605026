#pragma once
// The wallet's second-asset transactions: transfers to one or many recipients, conversions to
// the token on Enjin Matrixchain, infusions of VUK into ORV, melts of ORV into VUK and
// purchases from the public sale. Each is funded by the coins of one address of the wallet
// (for a VUK action the address whose VUK it moves, since only an input of that address
// authorises it), returns its change there, is signed, and passes the VUK admission checks
// at the next height before it is returned. Pure: nothing is admitted, stored or sent.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "chain/chain_state.h"
#include "config/config.h"
#include "records/address.h"
#include "protocols/vuk/vuk_state.h"
#include "records/records.h"
#include "util/result.h"
#include "util/text.h"
#include "wallet/wallet_file.h"

namespace orv::builders {

inline constexpr size_t kMaxVukMultiSendEntries = 256;
// A purchase above this many VUK is refused by policy; larger buys are split.
inline constexpr uint64_t kMaxVukSaleBuyWholeVuk = 50'000;

// A fee in the asset that pays it: ORV atoms for "ORV", VUK units for any other text (the
// builders refuse an asset other than the two).
struct FeeInAsset {
  uint64_t orv = 0;
  u128 vuk = 0;
};
Result<FeeInAsset> parse_fee_in_asset(std::string_view asset, std::string_view text);

// "VUK1|transfer|source|recipient|amount|fee|asset" with canonical address texts and the fee
// asset upper-cased.
Result<std::string> format_vuk_transfer_marker(const config::Config& config,
                                               const chain::Address& source,
                                               const chain::Address& recipient, u128 amount,
                                               u128 vuk_fee, std::string_view fee_asset);

// `fee_asset` "ORV": `orv_fee` is the miner fee and the marker carries `vuk_fee` as written
// (0 from the command line); "VUK": the source pays `vuk_fee` in VUK and no ORV fee.
Result<chain::Transaction> build_vuk_transfer_transaction(const wallet::WalletFile& wallet,
                                                          const chain::ChainState& chain,
                                                          const config::Config& config,
                                                          const chain::Address& recipient,
                                                          u128 amount, uint64_t orv_fee,
                                                          u128 vuk_fee,
                                                          std::string_view fee_asset);

// One transfer marker per recipient, in order; a VUK fee is spread over the markers so that
// their fee fields add up to it.
Result<chain::Transaction> build_vuk_multi_send_transaction(
    const wallet::WalletFile& wallet, const chain::ChainState& chain, const config::Config& config,
    const std::vector<std::pair<chain::Address, u128>>& recipients, uint64_t orv_fee,
    u128 vuk_fee, std::string_view fee_asset);

// Hands whole VUK back to the protocol address for the token at `matrixchain_address`.
Result<chain::Transaction> build_vuk_token_conversion_transaction(
    const wallet::WalletFile& wallet, const chain::ChainState& chain, const config::Config& config,
    std::string_view matrixchain_address, u128 amount, uint64_t orv_fee, u128 vuk_fee,
    std::string_view fee_asset);

// Infuses `units` of VUK into ORV: a whole multiple of the ORV atoms left, so that every atom
// gains the same number of units.
Result<chain::Transaction> build_vuk_infusion_transaction(const wallet::WalletFile& wallet,
                                                          const chain::ChainState& chain,
                                                          const config::Config& config, u128 units,
                                                          uint64_t fee);

// Burns `atoms` of ORV (they have no output) for their VUK share, at least `minimum_units`.
Result<chain::Transaction> build_melt_transaction(const wallet::WalletFile& wallet,
                                                  const chain::ChainState& chain,
                                                  const config::Config& config, uint64_t atoms,
                                                  uint64_t fee, u128 minimum_units);

// The infusion figures the block after the chain's tip is judged against: the tip's, carried
// over the main network's bootstrap when that block is the one that opens the vault.
Result<protocols::InfusionState> next_block_infusion_state(const config::Config& config,
                                                           const chain::ChainState& chain);

// The VUK a melt of `atoms` pays in the block after the chain's tip.
Result<u128> quote_melt(const config::Config& config, const chain::ChainState& chain,
                        uint64_t atoms);

// Buys `units` (whole VUK) from sale listing `listing_id`: the price and one fee half to the
// protocol address, the other half and `fee` to the miner.
Result<chain::Transaction> build_vuk_sale_buy_transaction(const wallet::WalletFile& wallet,
                                                          const chain::ChainState& chain,
                                                          const config::Config& config,
                                                          uint32_t listing_id, u128 units,
                                                          uint64_t fee);

}  // namespace orv::builders
