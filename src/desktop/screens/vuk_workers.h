#pragma once
// The background work of the second-asset windows: the Infuse/Melt preview and transaction,
// the VUK Coin to Token conversion, and the public sale's listing loader and purchase. Every
// transaction takes the road of the daemon's commands for it (guard, build on the loaded chain
// and wallet, admission, the outbox's consent, save, delivery); each thread body sends exactly
// one message, and a receiver that is gone is not an error.

#include <string>
#include <string_view>
#include <vector>

#include "desktop/base/channel.h"
#include "desktop/screens/vuk_types.h"
#include "desktop/wallet/wallet_types.h"
#include "util/result.h"

namespace orv::chain {
struct ChainState;
}
namespace orv::config {
struct Config;
}
namespace orv::protocols {
struct VukSaleListing;
}

namespace orv::desktop {

// Outbox origins of the windows' transactions.
inline constexpr std::string_view kInfuseOrigin = "gui-orv-vuk-infuse";
inline constexpr std::string_view kMeltOrigin = "gui-orv-vuk-melt";
inline constexpr std::string_view kBuyVukOrigin = "gui-buy-vuk";

// ---- Infusion and melt ------------------------------------------------------------------

// The preview of `request` over a loaded chain: eleven lines for an infusion, twelve for a
// melt, or the first refusal.
Result<std::vector<std::string>> infusion_preview_lines(const config::Config& config, const chain::ChainState& chain,
                                                        const InfusionPreviewRequest& request);
// The same after loading the configuration and the chain; failures become the error outcome.
InfusionPreview compute_infusion_preview(const InfusionPreviewRequest& request);
void run_infusion_preview_worker(Sender<InfusionPreview> out, InfusionPreviewRequest request);

// The infusion or melt, sent.
Result<GuiTxSubmitted> run_infuse_melt(const InfuseMeltRequest& request);
void run_infuse_melt_worker(Sender<WorkerOutcome<GuiTxSubmitted>> out, InfuseMeltRequest request);

// ---- Conversion to the token --------------------------------------------------------------

Result<GuiTxSubmitted> run_vuk_conversion(const ConversionRequest& request);
void run_vuk_conversion_worker(Sender<WorkerOutcome<GuiTxSubmitted>> out, ConversionRequest request);

// ---- The public sale --------------------------------------------------------------------

// A price above the money supply is no amount: it reads as its plain atom count.
std::string sale_price_text(uint64_t atoms);
// The window's rows of the listings (in their order).
std::vector<VukSaleListingRow> vuk_sale_listing_rows(const std::vector<protocols::VukSaleListing>& listings);
// The configured sale's total in whole VUK with thousands separators (exact decimals when it
// is no whole number).
Result<std::string> sale_total_text(const config::Config& config);
// Every listing at the next block, with what the chain and the local mempool's purchases sold.
Result<SaleListings> load_vuk_sale_listings(const NodeConfigSource& source);
void run_vuk_sale_listing_worker(Sender<WorkerOutcome<SaleListings>> out, NodeConfigSource source);

// The purchase, sent.
Result<GuiTxSubmitted> run_buy_vuk_listing(const VukSaleBuyRequest& request);
void run_buy_vuk_listing_worker(Sender<WorkerOutcome<GuiTxSubmitted>> out, VukSaleBuyRequest request);

// The Buy window's preview of buying `amount` (trimmed) from `listing_id`: the price and the
// protocol fee split, or the one line that says why there is none. `config` is the node
// configuration as loaded (or its failure).
std::vector<std::string> vuk_sale_buy_preview_lines(const Result<config::Config>& config, uint32_t listing_id,
                                                    std::string_view amount);

}  // namespace orv::desktop
