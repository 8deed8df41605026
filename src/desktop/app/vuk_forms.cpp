/*
 * Carries out the actions of the VUK windows on the GUI thread and prepares the numbers the Buy
 * window draws. Each submit copies the form fields into a request, makes a channel, gives the
 * sender to a spawner and stores the receiver in DesktopApp only if the worker started. That
 * stored receiver also marks the action as busy, so a second submit returns at once. Failures to
 * start go into the window's status text, while the workers' answers are picked up later by the
 * per-frame steps. The preview and the listings add their own running flags, which have to change
 * together with their receivers.
 */
#include "desktop/app/vuk_forms.h"

#include <fmt/format.h>

#include <algorithm>

#include "config/config.h"
#include "desktop/app/send_form.h"
#include "desktop/app/wallet_numbers.h"
#include "desktop/base/detached.h"
#include "desktop/screens/vuk_workers.h"
#include "protocols/vuk/vuk_amounts.h"
#include "records/markers.h"
#include "util/text.h"

namespace orv::desktop {
namespace {

// Returns an owned string and not a view into the form field, because the requests built from it
// move to worker threads while the user can go on editing the field.
std::string trimmed(std::string_view text) { return std::string(trim_white_space(text)); }

constexpr std::string_view kAmountAndFeeRequired = "Amount and fee are required.";

}  // namespace

const VukSpawners& thread_vuk_spawners() {
  // Built once, at the first call, and shared afterwards. The initializers are positional, so
  // their order must follow the fields of VukSpawners: preview, infuse_melt, conversion, listings,
  // buy.
  static const VukSpawners spawners{
      [](Sender<InfusionPreview> out, InfusionPreviewRequest r) {
        return spawn_detached(run_infusion_preview_worker, std::move(out), std::move(r));
      },
      [](Sender<WorkerOutcome<GuiTxSubmitted>> out, InfuseMeltRequest r) {
        return spawn_detached(run_infuse_melt_worker, std::move(out), std::move(r));
      },
      [](Sender<WorkerOutcome<GuiTxSubmitted>> out, ConversionRequest r) {
        return spawn_detached(run_vuk_conversion_worker, std::move(out), std::move(r));
      },
      [](Sender<WorkerOutcome<SaleListings>> out, NodeConfigSource source) {
        return spawn_detached(run_vuk_sale_listing_worker, std::move(out), std::move(source));
      },
      [](Sender<WorkerOutcome<GuiTxSubmitted>> out, VukSaleBuyRequest r) {
        return spawn_detached(run_buy_vuk_listing_worker, std::move(out), std::move(r));
      },
  };
  return spawners;
}

// ---- The VUK Token's outside pages ------------------------------------------------------

std::string vuk_token_explorer_url() { return std::string(ORV_MATRIX_EXPLORER_URL) + "multitoken_item/4423-1"; }
std::string vuk_token_market_url() { return std::string(ORV_NFT_MARKET_URL) + "asset/4423-1"; }
std::string_view vuk_token_market_name() { return ORV_NFT_MARKET_NAME; }

// ---- Openers ----------------------------------------------------------------------------

void open_buy_vuk_window(DesktopApp& app, const VukSpawners& spawn) {
  app.sale_window_open = true;
  app.sale_status_text.clear();
  // A fee typed earlier survives closing and reopening the window; only a blank or "0" field gets
  // the default.
  if (empty_or_zero(app.sale_fee)) app.sale_fee = default_fee_text(app.prefs.config_path);
  // Without force, rows that are already loaded are kept and no worker starts.
  start_vuk_sale_listings_load(app, false, spawn);
}

void open_infuse_melt_window(DesktopApp& app, bool melt, const VukSpawners& spawn) {
  // Set before anything else: the window must show even when the early return below is taken, and
  // start_infusion_preview does nothing while this flag is false.
  app.infuse_melt_window_open = true;
  // A transaction being built keeps the window's lock, mode and answer: resetting it would
  // free the submit for a second one and lose the first one's txid.
  if (app.infuse_melt_rx) return;
  app.infuse_melt_is_melt = melt;
  app.infuse_melt_state = kTxIdle;
  app.infuse_melt_pending_txid.clear();
  app.infuse_melt_status_text.clear();
  app.infuse_melt_relayed_to_peers = 0;
  app.infuse_melt_local_mempool = 0;
  app.infuse_melt_tx_height = app.snapshot.tip_height;
  // A built key contains separators and so is never empty. Clearing the stored one makes the call
  // at the end see changed inputs, even if the fields are the same as last time.
  app.preview_request_key.clear();
  app.preview_lines = {"HF119: loading ORV/VUK preview in the background..."};
  // Gives up a preview that may still be running, so that its answer cannot land in the reopened
  // form. The flag below has to fall with the receiver, since start_infusion_preview returns while
  // it is set.
  app.infuse_preview_rx.reset();
  app.preview_running = false;
  if (empty_or_zero(app.infuse_melt_fee)) app.infuse_melt_fee = default_fee_text(app.prefs.config_path);
  if (melt) {
    if (empty_or_zero(app.infuse_melt_amount)) app.infuse_melt_amount = "1";
    // Only a blank field needs filling here, as "0" is already the value that would be written.
    if (trim_white_space(app.infuse_melt_min_payout).empty()) app.infuse_melt_min_payout = "0";
  } else if (empty_or_zero(app.infuse_melt_amount)) {
    app.infuse_melt_amount = "0.0021";
  }
  // Comes last because the key and the request are built from the mode and the fields filled in
  // above.
  start_infusion_preview(app, spawn);
}

// ---- Infuse / Melt ----------------------------------------------------------------------

std::string_view infusion_kind_word(bool melt) { return melt ? "ORV melt" : "VUK infusion"; }

std::string infusion_preview_key(const DesktopApp& app) {
  // The tip height is part of the key, so a new block makes a preview outdated even when nothing
  // was typed. A melt of "1" with fee "0.00001", minimum "0", height 500 and path "node.toml"
  // gives "melt|1|0.00001|0|500|node.toml".
  return fmt::format("{}|{}|{}|{}|{}|{}", app.infuse_melt_is_melt ? "melt" : "infuse",
                     trim_white_space(app.infuse_melt_amount), trim_white_space(app.infuse_melt_fee),
                     trim_white_space(app.infuse_melt_min_payout), app.snapshot.tip_height, app.prefs.config_path);
}

void start_infusion_preview(DesktopApp& app, const VukSpawners& spawn) {
  if (!app.infuse_melt_window_open || tx_in_progress(app.infuse_melt_state)) return;
  std::string key = infusion_preview_key(app);
  // One preview runs at a time. Inputs edited during a run are not lost:
  // apply_infusion_preview_result calls this method again after the answer, and the key then
  // differs.
  if (key == app.preview_request_key || app.preview_running) return;
  auto [sender, receiver] = make_channel<InfusionPreview>();
  // The request gets its own copy of the key, against which the answer is later matched; the
  // original moves into the app below.
  InfusionPreviewRequest request{node_config_source(app), trimmed(app.infuse_melt_amount),
                                 trimmed(app.infuse_melt_fee), trimmed(app.infuse_melt_min_payout), key,
                                 app.infuse_melt_is_melt};
  // Stored before the start is tried, so a start that fails is not repeated on every call with the
  // same inputs. It takes a changed input or a cleared key to try again.
  app.preview_request_key = std::move(key);
  if (Status started = spawn.preview(std::move(sender), std::move(request)); !started.ok()) {
    app.infuse_preview_rx.reset();
    app.preview_lines = {fmt::format("Preview unavailable: {}", started.error().full_text())};
    return;
  }
  app.infuse_preview_rx = std::move(receiver);
  app.preview_running = true;
  app.preview_lines = {"Calculating ORV/VUK preview without blocking the GUI..."};
}

void submit_infuse_melt(DesktopApp& app, const VukSpawners& spawn) {
  // A held receiver means a transaction is still being built; a second click must not create
  // another one.
  if (app.infuse_melt_rx) return;
  InfuseMeltRequest request{node_config_source(app), trimmed(app.infuse_melt_amount), trimmed(app.infuse_melt_fee),
                            trimmed(app.infuse_melt_min_payout), app.infuse_melt_is_melt};
  // Only blank texts are refused here. Whether the amount and the fee are valid numbers is not
  // checked on the GUI thread.
  if (request.amount.empty() || request.fee.empty()) {
    app.infuse_melt_state = kTxFailed;
    app.infuse_melt_status_text = std::string(kAmountAndFeeRequired);
    return;
  }
  auto [sender, receiver] = make_channel<WorkerOutcome<GuiTxSubmitted>>();
  if (Status started = spawn.infuse_melt(std::move(sender), std::move(request)); !started.ok()) {
    app.infuse_melt_state = kTxFailed;
    app.infuse_melt_status_text = started.error().full_text();
    return;
  }
  // Reached only when the worker started. After a failed start the receiver stays empty, so the
  // user can submit again right away.
  app.infuse_melt_rx = std::move(receiver);
  app.infuse_melt_state = kTxSubmitting;
  // Removes what an earlier transaction left behind, so its id and counters do not appear beside
  // the new submission.
  app.infuse_melt_pending_txid.clear();
  app.infuse_melt_relayed_to_peers = 0;
  app.infuse_melt_local_mempool = 0;
  app.infuse_melt_status_text =
      app.infuse_melt_is_melt
          ? "Creating ORV melt -> VUK transaction in a background worker with HF119 non-blocking preview/signing and "
            "HF117 pending-tx recovery..."
          : "Creating VUK -> ORV infusion transaction in a background worker with HF119 non-blocking preview/signing "
            "and HF117 pending-tx recovery...";
}

void infuse_melt_new_action(DesktopApp& app) {
  app.infuse_melt_state = kTxIdle;
  app.infuse_melt_pending_txid.clear();
  app.infuse_melt_status_text.clear();
  // Without this, unchanged inputs would match the stored key and start_infusion_preview would
  // skip the fresh preview. The amount, fee, minimum payout and mode stay as they were.
  app.preview_request_key.clear();
}

std::string infusion_activity_text(const WalletSnapshot& snapshot) {
  return snapshot.infusion_active ? fmt::format("Active on {}", snapshot.network) : "Not active yet";
}

// ---- Convert ------------------------------------------------------------------------------

void submit_conversion(DesktopApp& app, const VukSpawners& spawn) {
  if (app.conversion_rx) return;
  // The asset is upper-cased, so "vuk" and "VUK" reach the worker as the same text. It is not
  // among the fields checked for being blank below.
  ConversionRequest request{node_config_source(app), trimmed(app.conversion_matrix_address),
                            trimmed(app.conversion_amount), trimmed(app.conversion_fee),
                            protocols::ascii_upper(trim_white_space(app.conversion_asset))};
  if (request.matrix_address.empty() || request.amount.empty() || request.fee.empty()) {
    app.conversion_state = kTxFailed;
    app.conversion_status_text = "Matrix address, amount, and fee are required.";
    return;
  }
  auto [sender, receiver] = make_channel<WorkerOutcome<GuiTxSubmitted>>();
  if (Status started = spawn.conversion(std::move(sender), std::move(request)); !started.ok()) {
    app.conversion_state = kTxFailed;
    app.conversion_status_text = started.error().full_text();
    return;
  }
  app.conversion_rx = std::move(receiver);
  app.conversion_state = kTxSubmitting;
  app.conversion_status_text = "Creating VUK Coin -> VUK Token conversion request...";
  app.conversion_pending_txid.clear();
  app.conversion_relayed_to_peers = 0;
}

// ---- Buy VUK ------------------------------------------------------------------------------

void start_vuk_sale_listings_load(DesktopApp& app, bool force, const VukSpawners& spawn) {
  // An empty list counts as not loaded, so a sale without rows is asked for again at the next
  // opening. With force, both conditions are skipped.
  if (!force && (app.sale_listings_loading || !app.sale_listings.empty())) return;
  auto [sender, receiver] = make_channel<WorkerOutcome<SaleListings>>();
  if (Status started = spawn.listings(std::move(sender), node_config_source(app)); !started.ok()) {
    app.sale_status_text = fmt::format("Could not load VUK sale listings: {}", started.error().full_text());
    return;
  }
  // Replaces the receiver of a load that may still be running; after a forced start the earlier
  // answer can no longer be read.
  app.sale_listings_rx = std::move(receiver);
  app.sale_listings_loading = true;
  app.sale_status_text = "Loading VUK public sale listings in background...";
}

void submit_buy_vuk(DesktopApp& app, const VukSpawners& spawn) {
  if (app.sale_buy_rx) return;
  // Checked before the fields, so a user without a key learns that first instead of correcting the
  // form for nothing.
  if (app.snapshot.wallet_key_count == 0) {
    app.sale_purchase_state = kTxFailed;
    app.sale_status_text = "No local wallet key is available. Create/import a local wallet first, then retry.";
    return;
  }
  VukSaleBuyRequest request{node_config_source(app), std::to_string(app.selected_sale_listing),
                            trimmed(app.sale_amount), trimmed(app.sale_fee)};
  if (request.amount.empty() || request.fee.empty()) {
    app.sale_purchase_state = kTxFailed;
    app.sale_status_text = std::string(kAmountAndFeeRequired);
    return;
  }
  auto [sender, receiver] = make_channel<WorkerOutcome<GuiTxSubmitted>>();
  if (Status started = spawn.buy(std::move(sender), std::move(request)); !started.ok()) {
    app.sale_purchase_state = kTxFailed;
    app.sale_status_text = started.error().full_text();
    return;
  }
  app.sale_buy_rx = std::move(receiver);
  app.sale_purchase_state = kTxSubmitting;
  // The listing loader writes to this same text, so whichever of the two reports last is what the
  // window shows.
  app.sale_status_text = "Creating VUK public sale purchase in background...";
  app.sale_pending_txid.clear();
}

SaleSummary sale_summary(const std::vector<VukSaleListingRow>& rows) {
  u128 remaining = 0;
  const VukSaleListingRow* floor = nullptr;
  for (const VukSaleListingRow& row : rows) {
    // Saturates at the largest 128-bit value instead of wrapping to a small sum. Once there, it
    // stays there for the remaining rows.
    if (__builtin_add_overflow(remaining, row.remaining, &remaining)) remaining = ~u128{0};
    // Takes the first row that has something left and compares no prices, so the floor depends on
    // the order of the rows. The preselection in apply_sale_results follows the same rule.
    if (!floor && row.remaining != 0) floor = &row;
  }
  SaleSummary s;
  s.count_text = fmt::format("{} listing(s)", rows.size());
  s.remaining_text = fmt::format("Remaining: {} VUK", protocols::format_vuk_amount(remaining));
  if (floor) s.floor_text = fmt::format("Current floor: {} ORV / VUK", floor->price_text);
  return s;
}

size_t sale_page_count(size_t listings) {
  // Rounds up: 12 listings give 23 / 12 = 1 page and 13 give 24 / 12 = 2. The lower bound of 1
  // covers the empty list.
  return std::max<size_t>(1, (listings + kSaleListingsPerPage - 1) / kSaleListingsPerPage);
}

// Pages count from zero: page 5 of 13 listings becomes 1, the second page. As the page count is
// never zero, the subtraction cannot wrap.
size_t clamp_sale_page(size_t page, size_t listings) { return std::min(page, sale_page_count(listings) - 1); }

std::vector<SaleChartBar> sale_chart_bars(const std::vector<VukSaleListingRow>& rows, uint32_t selected,
                                          float width, float chart_height) {
  std::vector<SaleChartBar> bars;
  const size_t n = std::min(rows.size(), kSaleChartMaxBars);
  if (n == 0) return bars;
  // Starts at 1 so that a fully sold-out sale does not divide by zero; its bars simply get height
  // 0.
  u128 most = 1;
  // Looks at all rows, including those past the drawn limit, so bars are scaled against the
  // largest listing of the whole sale.
  for (const VukSaleListingRow& row : rows) most = std::max(most, row.remaining);
  const float w = std::max(width / static_cast<float>(n), 2.0f);
  for (size_t i = 0; i < n; ++i) {
    const double f = std::min(1.0, static_cast<double>(rows[i].remaining) / static_cast<double>(most));
    SaleChartBar bar;
    bar.left = static_cast<float>(i) * w;
    // Leaves a gap of one point between bars: 12 rows on a width of 240 are 20 apart, so the first
    // bar runs from 0 to 19.
    bar.right = std::min(static_cast<float>(i + 1) * w - 1, width);
    // The fullest listing stays 14 points shorter than the chart. With a chart height of 114 its
    // bar is 100 high.
    bar.height = static_cast<float>(f * (chart_height - 14));
    bar.selected = rows[i].listing_id == selected;
    bars.push_back(bar);
  }
  return bars;
}

// The pointer leads into app.sale_listings and is invalid once a new load replaces the rows, so it
// must not be kept across frames. Null means no loaded row has the selected id.
const VukSaleListingRow* selected_sale_row(const DesktopApp& app) {
  for (const VukSaleListingRow& row : app.sale_listings)
    if (row.listing_id == app.selected_sale_listing) return &row;
  return nullptr;
}

const std::vector<std::string>& refresh_sale_buy_preview(DesktopApp& app, const ConfigLoader& load_config) {
  std::string key =
      fmt::format("{}|{}|{}", app.selected_sale_listing, trim_white_space(app.sale_amount), app.prefs.config_path);
  if (key == app.sale_preview_key) return app.sale_preview_lines;
  // Stored before the lines are computed, so a configuration that fails to load is not read again
  // on every call with the same key. The failed result is passed on to the line builder like a
  // good one.
  app.sale_preview_key = std::move(key);
  app.sale_preview_lines = vuk_sale_buy_preview_lines(load_config(), app.selected_sale_listing, app.sale_amount);
  return app.sale_preview_lines;
}

}  // namespace orv::desktop
