#pragma once
// The second-asset windows' actions on the GUI thread: opening Send, Buy VUK and Infuse/Melt
// in a usable state, the Infuse/Melt preview starter, the submits of Infuse/Melt, Convert and
// Buy VUK, the sale's listing loader, and the pure pieces the Buy window draws from (summary,
// pages, chart bars, purchase preview). Their workers' answers are applied by the per-frame
// steps (vuk_steps.cpp).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/app/desktop_app.h"
#include "desktop/screens/vuk_types.h"
#include "util/result.h"

namespace orv::config {
struct Config;
}

namespace orv::desktop {

// How the windows start their workers; the defaults run each on a detached thread.
struct VukSpawners {
  std::function<Status(Sender<InfusionPreview>, InfusionPreviewRequest)> preview;
  std::function<Status(Sender<WorkerOutcome<GuiTxSubmitted>>, InfuseMeltRequest)> infuse_melt;
  std::function<Status(Sender<WorkerOutcome<GuiTxSubmitted>>, ConversionRequest)> conversion;
  std::function<Status(Sender<WorkerOutcome<SaleListings>>, NodeConfigSource)> listings;
  std::function<Status(Sender<WorkerOutcome<GuiTxSubmitted>>, VukSaleBuyRequest)> buy;
};
const VukSpawners& thread_vuk_spawners();

// ---- The VUK Token's outside pages ------------------------------------------------------

// The Matrixchain explorer's page of the token ("multitoken_item/4423-1").
std::string vuk_token_explorer_url();
// The NFT marketplace's page of the token ("asset/4423-1"), and the marketplace's name.
std::string vuk_token_market_url();
std::string_view vuk_token_market_name();

// ---- Openers ----------------------------------------------------------------------------

void open_buy_vuk_window(DesktopApp& app, const VukSpawners& spawn);
// `melt` false opens the infuse form. A worker of the window that still runs keeps its
// receiver: its answer is applied when it comes.
void open_infuse_melt_window(DesktopApp& app, bool melt, const VukSpawners& spawn);

// ---- Infuse / Melt ----------------------------------------------------------------------

std::string_view infusion_kind_word(bool melt);
// "{mode}|{amount}|{fee}|{min}|{tip height}|{config path}", the texts trimmed.
std::string infusion_preview_key(const DesktopApp& app);
// A new preview when the window is open and at rest (Idle or Failed), none runs and the
// inputs changed since the last one.
void start_infusion_preview(DesktopApp& app, const VukSpawners& spawn);
void submit_infuse_melt(DesktopApp& app, const VukSpawners& spawn);
// The window's "New action": the form again, with a fresh preview.
void infuse_melt_new_action(DesktopApp& app);
// The activation row's word: "Active on <network>" or "Not active yet".
std::string infusion_activity_text(const WalletSnapshot& snapshot);

// ---- Convert ------------------------------------------------------------------------------

void submit_conversion(DesktopApp& app, const VukSpawners& spawn);

// ---- Buy VUK ------------------------------------------------------------------------------

inline constexpr size_t kSaleListingsPerPage = 12;
inline constexpr size_t kSaleChartMaxBars = 85;

// Starts the loader, unless one runs and `force` is false, or listings are loaded already.
void start_vuk_sale_listings_load(DesktopApp& app, bool force, const VukSpawners& spawn);
void submit_buy_vuk(DesktopApp& app, const VukSpawners& spawn);

struct SaleSummary {
  std::string count_text;      // "{} listing(s)"
  std::string remaining_text;  // "Remaining: {} VUK"
  std::optional<std::string> floor_text;  // "Current floor: {} ORV / VUK", none when sold out
};
SaleSummary sale_summary(const std::vector<VukSaleListingRow>& rows);

// The pages of 12 listings: at least one; `page` pulled back to the last one.
size_t sale_page_count(size_t listings);
size_t clamp_sale_page(size_t page, size_t listings);

// One bar of the price curve, in points relative to the chart's left and bottom edges: x from
// `left` to `right`, y upwards from 4 to 4 + `height`.
struct SaleChartBar {
  float left = 0, right = 0, height = 0;
  bool selected = false;
};
std::vector<SaleChartBar> sale_chart_bars(const std::vector<VukSaleListingRow>& rows, uint32_t selected,
                                          float width, float chart_height);

const VukSaleListingRow* selected_sale_row(const DesktopApp& app);
// The cached purchase preview, computed again only when the listing, the amount or the
// configuration path changed; `load_config` reads the node configuration.
using ConfigLoader = std::function<Result<config::Config>()>;
const std::vector<std::string>& refresh_sale_buy_preview(DesktopApp& app, const ConfigLoader& load_config);

}  // namespace orv::desktop
