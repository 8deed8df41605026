/*
 * Draws the windows for infusing and melting, for converting VUK Coin and for buying VUK, together
 * with the balance, price and link rows that other drawing code can call. Everything is rebuilt
 * each frame from DesktopApp: text fields write straight into its strings, and a click hands the
 * work to a submit or load function along with the thread's spawners. In the infuse/melt and
 * conversion windows the transaction state then selects what the next frames show.
 * draw_vuk_window_body picks the window by its open flag, and a window asks to be closed by
 * setting close_requested.
 */
#include "desktop/gui/vuk_windows.h"

#include <imgui.h>

#include <fmt/format.h>

#include <algorithm>

#include "desktop/app/explorer_links.h"
#include "desktop/app/frame_logic.h"
#include "desktop/app/send_form.h"
#include "desktop/app/vuk_forms.h"
#include "desktop/app/wallet_views.h"
#include "desktop/app/widget_rules.h"
#include "desktop/base/formatters.h"
#include "desktop/data/node_config.h"
#include "desktop/gui/draw_helpers.h"
#include "desktop/gui/toolkit.h"
#include "desktop/gui/widget_record.h"
#include "desktop/gui/widgets.h"

namespace orv::desktop::gui {
namespace {

constexpr Rgba kGreen{80, 220, 130, 255};
constexpr Rgba kOrange{255, 170, 90, 255};
constexpr Rgba kRed{255, 105, 105, 255};
constexpr Rgba kConfirmedGreen{66, 220, 120, 255};

// The layout adds its item spacing on both sides of the dummy, so the visible distance is larger
// than the argument: with the theme's vertical spacing of 8, gap(8) puts 8 + 8 + 8 = 24 points
// between its neighbours.
void gap(float points) { ImGui::Dummy(ImVec2(0, points)); }

// Used for explanatory paragraphs, which need the wrap flag because they are longer than one line
// of the window.
LabelOptions small() {
  LabelOptions o;
  o.style = TextStyle::kWeak;
  o.size = 13;
  o.wrap = true;
  return o;
}

// The line is continued only after an icon was really drawn. When the lookup finds none, the text
// that follows starts at the left edge instead of being pulled up beside the previous item.
void icon_if_any(Ui& ui, std::string_view name, float size) {
  if (TextureHandle icon = lookup_icon_texture(ui.icons, name, ui.dark_mode)) {
    ImGui::Image(Toolkit::texture_id(*icon), ImVec2(size, size));
    ImGui::SameLine();
  }
}

// The first SameLine joins the bar to the item before it and the second keeps the next item on the
// line, so a call belongs between two items.
void separator_bar() {
  ImGui::SameLine();
  ImGui::TextDisabled("|");
  ImGui::SameLine();
}

const VukSpawners& spawners() { return thread_vuk_spawners(); }

// The txid row: monospace id and its explorer link.
void txid_row(Ui& ui, const std::string& txid, std::string_view hover, bool shortened) {
  // Shortening affects the label only; the explorer link below gets the whole id.
  label(ui, shortened ? shorten_middle(txid) : txid, {TextStyle::kMonospace});
  ImGui::SameLine();
  explorer_path_link_button(ui, "tx", txid, hover);
}

// Its confirmation is looked up on the next frame.
void refresh_now(DesktopApp& app) { app.last_confirmation_refresh = instant_before(Clock::now(), std::chrono::seconds(10)); }

// ---- Infuse / Melt ------------------------------------------------------------------------

void infuse_melt_form(Ui& ui, DesktopApp& app, bool& close_requested) {
  // Both modes edit the same amount string under the same widget name. Only melting has a minimum
  // payout, so that field is drawn in the melt branch alone.
  const bool melt = app.infuse_melt_is_melt;
  if (melt) {
    label(ui, "Amount of ORV to melt permanently");
    text_field(ui, "infusion-amount", app.infuse_melt_amount, "e.g. 1");
    label(ui, "Minimum VUK payout / slippage guard");
    text_field(ui, "infusion-min-payout", app.infuse_melt_min_payout, "0 or expected VUK amount");
    label(ui,
          "Melt burns ORV from true max supply and releases the current proportional native VUK Coin backing. Set "
          "minimum VUK to protect against stale local preview.",
          small());
  } else {
    label(ui, "Amount of native VUK Coin to infuse into ORV");
    text_field(ui, "infusion-amount", app.infuse_melt_amount, "e.g. 0.0021 or 1");
    label(ui,
          "The amount must be a valid exact consensus step so every current true ORV atom receives the same "
          "additional VUK backing.",
          small());
  }
  gap(6);
  label(ui, "Extra ORV miner fee");
  text_field(ui, "infusion-fee", app.infuse_melt_fee, "0.00001");
  gap(8);
  {
    // The braces matter: the frame ends when this object goes out of scope, which keeps the gap
    // and the buttons below outside it.
    FramedGroup frame(8);
    icon_text_row(ui, "i", 16, "Preview / safety checks");
    if (app.preview_lines.empty()) {
      label(ui, "Enter an amount to calculate the on-chain preview.", small());
    } else {
      for (const std::string& line : app.preview_lines) label(ui, line, small());
    }
  }
  gap(8);
  // Submitting needs a wallet key, active infusion and no submission under way. The form is drawn
  // only from the failed and default states, so the last test is a second guard that keeps holding
  // if the form is ever drawn from another state.
  const bool can_submit =
      app.snapshot.wallet_key_count != 0 && app.snapshot.infusion_active && app.infuse_melt_state != kTxSubmitting;
  if (icon_text_button_enabled(ui, melt ? "melt" : "infuse", can_submit, melt ? "Melt" : "Infuse").clicked) {
    submit_infuse_melt(app, spawners());
  }
  ImGui::SameLine();
  if (button(ui, "Close").clicked) close_requested = true;
  if (!app.snapshot.infusion_active) {
    label(ui, fmt::format("Disabled until block #{} on mainnet.", app.snapshot.infusion_bootstrap_height),
          {TextStyle::kPlain, kOrange});
  }
}

void infuse_melt_window(Ui& ui, DesktopApp& app, bool& close_requested) {
  // Requested on every frame before the form is drawn, so text typed into the form in this frame
  // reaches the preview with the next frame's call.
  start_infusion_preview(app, spawners());
  // The mode is read once and the whole window uses this copy. Together with the postponed switch
  // at the end, this keeps heading, icons and wording in one mode throughout the frame.
  const bool melt = app.infuse_melt_is_melt;
  const bool busy = tx_in_progress(app.infuse_melt_state);
  const std::string_view word = infusion_kind_word(melt);
  const char* mode_icon = melt ? "melt" : "infuse";
  icon_if_any(ui, mode_icon, 22);
  strong_label(ui, melt ? "Melt ORV for VUK" : "Infuse VUK into ORV");
  ImGui::SameLine();
  explorer_link_button(ui, explorer_hash_route("assets/vuk"), "Open VUK asset view in ORV Explorer");
  ImGui::SameLine();
  explorer_link_button(ui, explorer_hash_route("assets/orv"), "Open ORV asset view in ORV Explorer");
  ImGui::SameLine();
  explorer_link_button(ui, explorer_hash_route("activity"), "Open global activity in ORV Explorer");
  label(ui,
        "HF119 keeps the already-active HF116 ORV/VUK mechanics enabled with non-blocking previews, worker-thread "
        "signing, wallet-pending-txs.json recovery, and exact rebroadcast until confirmation.",
        small());
  gap(6);
  const WalletSnapshot& s = app.snapshot;
  label(ui, fmt::format("Local height #{}", s.tip_height));
  separator_bar();
  label(ui, fmt::format("Activation #{}", s.infusion_bootstrap_height));
  separator_bar();
  coloured_label(ui, infusion_activity_text(s), s.infusion_active ? kGreen : kOrange);
  label(ui, fmt::format("Active VUK inside ORV: {}", s.active_infused_vuk));
  separator_bar();
  label(ui, fmt::format("Per ORV: {}", s.vuk_per_orv));
  separator_bar();
  label(ui, fmt::format("True max ORV: {}", s.true_max_supply));
  gap(8);
  // Holds three answers: empty for no click, false for infuse and true for melt. A click on the
  // mode already shown also fills it, and so reopens the window in that same mode.
  std::optional<bool> requested;
  // The mode buttons are still drawn while a transaction is in progress, but their clicks are
  // dropped, so the mode cannot change under the transaction being reported.
  if (icon_selectable_button(ui, "infuse", !melt, "Infuse VUK").clicked && !busy) requested = false;
  ImGui::SameLine();
  if (icon_selectable_button(ui, "melt", melt, "Melt ORV").clicked && !busy) requested = true;
  ImGui::Separator();
  // The submitting, pending and confirmed cases draw no form, so nothing can be submitted from
  // them. A failure shows its reason above the form again, ready for another attempt.
  switch (app.infuse_melt_state) {
    case kTxSubmitting:
      draw_spinner(8);
      ImGui::SameLine();
      wrapped_label(ui, app.infuse_melt_status_text);
      break;
    case kTxPending:
      icon_if_any(ui, mode_icon, 18);
      label(ui, fmt::format("{} pending", word));
      wrapped_label(ui, app.infuse_melt_status_text);
      txid_row(ui, app.infuse_melt_pending_txid, "Open pending ORV/VUK transaction in ORV Explorer", true);
      label(ui, fmt::format("Local mempool txs: {} | Acknowledged peers: {}", app.infuse_melt_local_mempool,
                            app.infuse_melt_relayed_to_peers),
            small());
      // This only moves the time of the last confirmation check back; the window stays open and
      // the transaction is not sent again.
      if (button(ui, "Keep open / refresh status").clicked) refresh_now(app);
      break;
    case kTxConfirmed:
      icon_if_any(ui, "success", 18);
      coloured_label(ui, fmt::format("{} confirmed", word), kGreen);
      wrapped_label(ui, app.infuse_melt_status_text);
      explorer_path_link_button(ui, "tx", app.infuse_melt_pending_txid,
                                "Open confirmed ORV/VUK transaction in ORV Explorer");
      if (button(ui, "New action").clicked) infuse_melt_new_action(app);
      ImGui::SameLine();
      if (button(ui, "Close").clicked) close_requested = true;
      break;
    case kTxFailed:
      if (!app.infuse_melt_status_text.empty()) {
        label(ui, app.infuse_melt_status_text, {TextStyle::kPlain, kRed, 0, true});
      }
      gap(6);
      infuse_melt_form(ui, app, close_requested);
      break;
    default:
      infuse_melt_form(ui, app, close_requested);
      break;
  }
  // After the content: a requested mode reopens the window in it (the title follows next frame).
  if (requested) open_infuse_melt_window(app, *requested, spawners());
}

// ---- Convert ------------------------------------------------------------------------------

void conversion_window(Ui& ui, DesktopApp& app, bool& close_requested) {
  // The input fields stay visible in every state, unlike in the infuse/melt window. They are
  // disabled while a transaction is in progress, so their text cannot be changed during that time.
  const bool busy = tx_in_progress(app.conversion_state);
  icon_if_any(ui, "convert", 18);
  strong_label(ui, "VUK Coin -> VUK Token conversion request");
  label(ui,
        "This burns/locks native VUK Coin on Orvex Chain and creates an on-chain bridge request for 1:1 VUK Token "
        "payout on Enjin Matrixchain. VUK Token is integer-only, so the amount must be whole VUK.",
        small());
  gap(8);
  label(ui, "Enjin Matrixchain address / account id");
  ImGui::SetNextItemWidth(500);
  text_field(ui, "conversion-matrix-address", app.conversion_matrix_address, {}, !busy);
  // EndTable may be called only when BeginTable returned true, so it sits inside the condition.
  // When the table is clipped away, its fields are skipped for that frame.
  if (ImGui::BeginTable("##conversion-row", 3)) {
    ImGui::TableNextColumn();
    icon_text_row(ui, "vuk", 16, "Amount VUK Coin");
    ImGui::SetNextItemWidth(160);
    text_field(ui, "conversion-amount", app.conversion_amount, {}, !busy);
    ImGui::TableNextColumn();
    label(ui, "Fee asset");
    ImGui::BeginDisabled(busy);
    // Each text serves as the button's caption, as the value compared and as the value stored, so
    // the entries must keep the exact spelling that conversion_asset uses. The second button joins
    // the line of the first.
    for (std::string_view value : {"VUK", "ORV"}) {
      if (value == "ORV") ImGui::SameLine();
      if (icon_selectable_button(ui, "", app.conversion_asset == value, value).clicked && !busy) {
        app.conversion_asset = std::string(value);
      }
    }
    ImGui::EndDisabled();
    ImGui::TableNextColumn();
    // Read after the asset buttons, so a click changes the fee caption in the same frame. Letter
    // case is ignored: "vuk" and "VUK" both give the VUK icon and caption, and any other text is
    // shown as ORV.
    const bool vuk_fee = ascii_lower(app.conversion_asset) == "vuk";
    icon_text_row(ui, vuk_fee ? "vuk" : "orv", 16, vuk_fee ? "Fee VUK" : "Fee ORV");
    ImGui::SetNextItemWidth(160);
    text_field(ui, "conversion-fee", app.conversion_fee, {}, !busy);
    ImGui::EndTable();
  }
  gap(10);
  switch (app.conversion_state) {
    case kTxSubmitting:
      draw_spinner(8);
      ImGui::SameLine();
      wrapped_label(ui, app.conversion_status_text);
      break;
    // Pending and confirmed share the id row, the status text and the close button; only the
    // heading differs.
    case kTxPending:
    case kTxConfirmed:
      if (app.conversion_state == kTxPending) {
        draw_spinner(8);
        ImGui::SameLine();
        label(ui, "Pending confirmation");
      } else {
        icon_if_any(ui, "success", 18);
        coloured_label(ui, "Confirmed", kConfirmedGreen);
      }
      txid_row(ui, app.conversion_pending_txid, "Open conversion transaction in ORV Explorer", false);
      wrapped_label(ui, app.conversion_status_text);
      draw_close_button(ui, close_requested);
      break;
    case kTxFailed:
      draw_failed_status_row(ui);
      wrapped_label(ui, app.conversion_status_text);
      draw_close_retry_buttons(ui, close_requested, app.conversion_state, app.conversion_pending_txid,
                               app.conversion_status_text);
      break;
    default:
      label(ui,
            "The request is signed locally and relayed like any other ORV transaction. Do not use this until the "
            "Enjin-side claim flow is live unless you are testing.",
            small());
      // Only the presence of a wallet key decides whether the button is enabled; the address,
      // amount and fee play no part in it.
      if (icon_text_button_enabled(ui, "convert", app.snapshot.wallet_key_count != 0, "Create conversion request")
              .clicked) {
        submit_conversion(app, spawners());
      }
      ImGui::SameLine();
      if (button(ui, "Cancel").clicked) close_requested = true;
      break;
  }
}

// ---- Buy VUK ------------------------------------------------------------------------------

void sale_chart(DesktopApp& app) {
  // The chart follows the width of the window but never goes below 200 points, so a narrow or
  // still unsized window yields a usable drawing area.
  const float width = std::max(ImGui::GetContentRegionAvail().x, 200.0f);
  const float height = 110;
  // The position must be taken before the dummy moves the cursor on. The dummy reserves the space,
  // because shapes added to the draw list take up none themselves and later widgets would land on
  // top of them.
  const ImVec2 at = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(width, height));
  // Shapes in the draw list are not widgets, so the chart is recorded by hand. The count is capped
  // at kSaleChartMaxBars, however many listings are loaded.
  record_item(WidgetKind::kLabel, "Price curve chart",
              fmt::format("{} bars", std::min(app.sale_listings.size(), kSaleChartMaxBars)));
  ImDrawList* list = ImGui::GetWindowDrawList();
  list->AddRect(at, ImVec2(at.x + width, at.y + height), IM_COL32(70, 70, 70, 255), 4, 0, 1);
  // Bars stand 4 points above the lower border. With at.y = 100 the border is at 210 and the bars'
  // base at 206, so a bar 20 high runs from 186 to 206.
  const float bottom = at.y + height - 4;
  for (const SaleChartBar& bar : sale_chart_bars(app.sale_listings, app.selected_sale_listing, width, height)) {
    // Leaving at the first bar that starts beyond the width relies on the bars coming in order
    // from left to right.
    if (bar.left >= width) break;
    const ImU32 fill = bar.selected ? IM_COL32(0, 170, 255, 255) : IM_COL32(46, 130, 190, 255);
    list->AddRectFilled(ImVec2(at.x + bar.left, bottom - bar.height), ImVec2(at.x + bar.right, bottom), fill, 1);
  }
}

void sale_listing_column(Ui& ui, DesktopApp& app) {
  strong_label(ui, "Listings");
  // The list can be reloaded between frames and become shorter, so the stored page is brought back
  // into range before it is used. Otherwise first could pass last below, and their unsigned
  // difference would wrap to a huge number.
  app.sale_page = clamp_sale_page(app.sale_page, app.sale_listings.size());
  const size_t pages = sale_page_count(app.sale_listings.size());
  // The page counts from 0 and is shown from 1: with 3 pages, Next stops at page 2, because 2 + 1
  // < 3 is false. Prev is handled before the label and Next after it, so after Next the label
  // follows one frame later than the rows.
  if (button(ui, "< Prev").clicked && app.sale_page > 0) --app.sale_page;
  ImGui::SameLine();
  label(ui, fmt::format("Page {} / {}", app.sale_page + 1, pages));
  ImGui::SameLine();
  if (button(ui, "Next >").clicked && app.sale_page + 1 < pages) ++app.sale_page;
  ImGui::Separator();
  // Computed after the buttons, so a click changes the rows at once. Were a page 5 rows long, page
  // 2 of 12 listings would run from 10 up to min(15, 12) = 12, showing two rows.
  const size_t first = app.sale_page * kSaleListingsPerPage;
  const size_t last = std::min(first + kSaleListingsPerPage, app.sale_listings.size());
  const float row_height = ImGui::GetTextLineHeightWithSpacing() * 3 + 16;
  // The height fits the rows up to 330 points, and beyond that the list scrolls. With a line
  // height of 25 a row takes 3 * 25 + 16 = 91: two rows need 190, while four would need 372 and
  // are cut to 330.
  ImGui::BeginChild("##sale-listings", ImVec2(0, std::min(330.0f, row_height * float(last - first) + 8)));
  for (size_t i = first; i < last; ++i) {
    const VukSaleListingRow& row = app.sale_listings[i];
    // The id scope follows the listing and not its place on the page, so widgets keep their
    // identity when the list is paged or reloaded.
    ImGui::PushID(static_cast<int>(row.listing_id));
    {
      FramedGroup frame(6);
      // Batch numbers are the listing id plus one, so id 0 reads "Batch #1". The id is widened
      // before the addition so that the largest value of a narrower type cannot wrap to 0.
      if (icon_selectable_button(ui, "", row.listing_id == app.selected_sale_listing,
                                 fmt::format("Batch #{}", uint64_t(row.listing_id) + 1))
              .clicked) {
        app.selected_sale_listing = row.listing_id;
      }
      ImGui::SameLine();
      label(ui, fmt::format("{} ORV/VUK", row.price_text));
      label(ui, fmt::format("Remaining {} / total {}", row.remaining_text, row.total_text));
      label(ui, fmt::format("Sold {}", row.sold_text));
    }
    ImGui::PopID();
    gap(4);
  }
  // EndChild is required whatever BeginChild returned, unlike EndTable, so the call is
  // unconditional.
  ImGui::EndChild();
}

void sale_buy_column(Ui& ui, DesktopApp& app, bool& close_requested) {
  strong_label(ui, "Buy selected listing");
  // May be null when no listing matches the selection. The amount and fee fields are drawn all the
  // same, and only the details and the preview depend on it.
  const VukSaleListingRow* selected = selected_sale_row(app);
  if (selected) {
    label(ui, fmt::format("Selected batch #{} at {} ORV per VUK", uint64_t(selected->listing_id) + 1,
                          selected->price_text));
    label(ui, fmt::format("Remaining: {}", selected->remaining_text));
  }
  gap(6);
  ImGui::AlignTextToFramePadding();
  label(ui, "Amount VUK");
  ImGui::SameLine();
  text_field(ui, "sale-amount", app.sale_amount);
  ImGui::AlignTextToFramePadding();
  label(ui, "Extra ORV fee");
  ImGui::SameLine();
  text_field(ui, "sale-fee", app.sale_fee);
  if (selected) {
    // The configuration is handed over as a function, so it is loaded only if
    // refresh_sale_buy_preview calls it. The call comes after both text fields and therefore sees
    // what was typed in this frame.
    const std::string path = app.prefs.config_path, installed = app.prefs.installed_daemon_data_dir;
    for (const std::string& line :
         refresh_sale_buy_preview(app, [&] { return load_gui_node_config(path, installed); })) {
      wrapped_label(ui, line);
    }
  }
  gap(8);
  // Only a submission under way blocks the button. A purchase that is already sent and waiting for
  // confirmation does not prevent another one.
  const bool can_buy = app.snapshot.wallet_key_count != 0 && app.sale_purchase_state != kTxSubmitting;
  ImGui::PushStyleColor(ImGuiCol_Button, ImVec4(0, 150 / 255.0f, 220 / 255.0f, 1));
  ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(1, 1, 1, 1));
  const bool buy = button(ui, "Buy VUK", can_buy).clicked;
  // The count must match the two colours pushed above, or they would carry over to the Close
  // button and everything after it. The click is kept in a variable so that the purchase starts
  // once the style is restored.
  ImGui::PopStyleColor(2);
  if (buy) submit_buy_vuk(app, spawners());
  ImGui::SameLine();
  if (button(ui, "Close").clicked) close_requested = true;
}

void buy_vuk_window(Ui& ui, DesktopApp& app, bool& close_requested) {
  icon_if_any(ui, "vuk", 26);
  label(ui, "VUK Public Protocol Sale", {TextStyle::kStrong, std::nullopt, 22});
  ImGui::SameLine();
  explorer_link_button(ui, explorer_hash_route("assets"), "Open VUK asset view in ORV Explorer");
  ImGui::SameLine();
  explorer_link_button(ui, explorer_hash_route("activity"), "Open VUK activity in ORV Explorer");
  ImGui::SameLine();
  if (button(ui, "Refresh listings").clicked) start_vuk_sale_listings_load(app, true, spawners());
  // The sale's size is the configured one, known once listings were loaded.
  wrapped_label(ui, fmt::format("{} VUK Coin public sale from the VUK protocol reserve. Payments are in ORV only. "
                                "Each purchase pays a deterministic 0.1% protocol fee split 50/50: 0.05% as miner "
                                "fee and 0.05% to the VUK protocol address.",
                                app.sale_total_text.empty() ? "The" : app.sale_total_text));
  wrapped_label(ui,
                "VUK Token bridge conversion is disabled until the Enjin Matrixchain bridge is live. Do not manually "
                "send funds to bridge addresses.");
  ImGui::Separator();
  // Loading hides nothing: listings from an earlier load stay visible and usable below this note.
  if (app.sale_listings_loading) label(ui, "Loading sale listings in the background...");
  if (!app.sale_status_text.empty()) {
    wrapped_label(ui, app.sale_status_text);
    // The id is trimmed only to test whether it is blank; the row gets the stored text. It is
    // drawn only together with a status text.
    if (!trim_white_space(app.sale_pending_txid).empty()) {
      txid_row(ui, app.sale_pending_txid, "Open VUK buy transaction in ORV Explorer", false);
    }
  }
  // Leaving here means that the summary, the chart and the two columns below can count on at least
  // one listing.
  if (app.sale_listings.empty()) {
    gap(8);
    label(ui, "No local listing index loaded yet. Click Refresh listings.");
    return;
  }
  const SaleSummary summary = sale_summary(app.sale_listings);
  strong_label(ui, summary.count_text);
  separator_bar();
  label(ui, summary.remaining_text);
  if (summary.floor_text) {
    separator_bar();
    label(ui, *summary.floor_text);
  }
  gap(8);
  strong_label(ui, "Price curve / remaining volume");
  sale_chart(app);
  gap(8);
  // The listing column is drawn first, so a batch chosen there is already the selected one when
  // the buy column is drawn in the same frame.
  if (ImGui::BeginTable("##sale-columns", 2, ImGuiTableFlags_SizingStretchSame)) {
    ImGui::TableNextColumn();
    sale_listing_column(ui, app);
    ImGui::TableNextColumn();
    sale_buy_column(ui, app, close_requested);
    ImGui::EndTable();
  }
}

}  // namespace

// ---- Address balances pieces ----------------------------------------------------------

void draw_asset_balance_links(Ui& ui, DesktopApp& app) {
  icon_if_any(ui, "vuk", 24);
  label(ui, "VUK", {TextStyle::kPlain, std::nullopt, 20});
  ImGui::SameLine();
  explorer_link_button(ui, explorer_hash_route("assets"), "Open VUK asset view in ORV Explorer");
  // The tabs on a line of their own: beside the heading they pass a narrow column's edge.
  draw_vuk_coin_token_tabs(ui, app);
}

void draw_vuk_coin_token_tabs(Ui& ui, DesktopApp& app) {
  // The chosen tab is a stored preference, so a click marks the preferences as needing to be
  // saved, even when that tab was already selected.
  if (icon_selectable_button(ui, "vuk", app.prefs.vuk_balance_tab == VukBalanceTab::Coin, "Coin").clicked) {
    app.prefs.vuk_balance_tab = VukBalanceTab::Coin;
    app.prefs_dirty = true;
  }
  ImGui::SameLine();
  if (icon_selectable_button(ui, "vuk-token", app.prefs.vuk_balance_tab == VukBalanceTab::Token, "Token").clicked) {
    app.prefs.vuk_balance_tab = VukBalanceTab::Token;
    app.prefs_dirty = true;
  }
}

void draw_vuk_token_heading(Ui& ui) {
  icon_if_any(ui, "vuk-token", 24);
  label(ui, "VUK Token", {TextStyle::kPlain, std::nullopt, 18});
}

namespace {
// The captions come from the caller and the targets from the two URL functions, so a changed
// caption does not change where a button leads.
void token_links(Ui& ui, std::string_view subscan_text, const std::string& market_text) {
  // The system's URL opener; a failure is ignored.
  if (large_icon_text_button(ui, "subscan-logo", true, subscan_text).clicked) {
    (void)url_launcher()->open_url(vuk_token_explorer_url());
  }
  ImGui::SameLine();
  if (large_icon_text_button(ui, "nft-io-logo", true, market_text).clicked) {
    (void)url_launcher()->open_url(vuk_token_market_url());
  }
}
}  // namespace

void draw_vuk_token_market_links(Ui& ui) {
  token_links(ui, "Open Matrix Subscan", fmt::format("Open {}", vuk_token_market_name()));
}

// The price is a fixed dash; only the infusion varies, and it arrives as finished text.
void draw_vuk_price_row(Ui& ui, const std::string& infusion) {
  label(ui, "Price: -");
  separator_bar();
  label(ui, fmt::format("Infusion: {}", infusion));
  ImGui::SameLine();
  info_icon_tooltip(ui,
                    "Total confirmed ENJ infusion for your displayed VUK Coin balance: confirmed VUK balance multiplied "
                    "by the Live Chain Data per-VUK ENJ infusion. Pending or <2-confirmation VUK is not included.");
}

// The unit is used only for the ORV row. With unit "ORV" and infusion "0.5" that row reads
// "Infusion per ORV: 0.5", while the other form reads "Infusion: 0.5" and carries the hint about
// the total balance.
void draw_melt_ratio_row(Ui& ui, bool orv_row, std::string_view unit, const std::string& infusion) {
  label(ui, "Price: -");
  separator_bar();
  if (orv_row) {
    label(ui, fmt::format("Infusion per {}: {}", unit, infusion));
    ImGui::SameLine();
    info_icon_tooltip(ui, kMeltRatioHint);
  } else {
    label(ui, fmt::format("Infusion: {}", infusion));
    ImGui::SameLine();
    info_icon_tooltip(ui,
                      "Total confirmed ENJ infusion for your displayed VUK balance: confirmed VUK balance multiplied by "
                      "the Live Chain Data per-VUK ENJ infusion. Pending or <2-confirmation VUK is not included.");
  }
}

// ---- Windows ----------------------------------------------------------------------------

bool draw_vuk_window_body(Ui& ui, DesktopApp& app, bool DesktopApp::*open, bool& close_requested) {
  // Windows are told apart by which member the pointer names, not by the flag's value, so the
  // caller decides whether the window is open. A further window here needs its own comparison,
  // since false tells the caller that nothing was drawn.
  if (open == &DesktopApp::infuse_melt_window_open) {
    infuse_melt_window(ui, app, close_requested);
    return true;
  }
  if (open == &DesktopApp::conversion_window_open) {
    conversion_window(ui, app, close_requested);
    return true;
  }
  if (open == &DesktopApp::sale_window_open) {
    buy_vuk_window(ui, app, close_requested);
    return true;
  }
  return false;
}

}  // namespace orv::desktop::gui
