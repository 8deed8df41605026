// The wallet area: its row of toggles and columns, the Address balances panel (full and
// compact) and the Address Activity view (full and compact).

#include <imgui.h>

#include <fmt/format.h>

#include <algorithm>

#include "desktop/app/catch_up.h"
#include "desktop/app/explorer_links.h"
#include "desktop/app/screen_rules.h"
#include "desktop/app/wallet_views.h"
#include "desktop/app/widget_rules.h"
#include "desktop/gui/draw_helpers.h"
#include "desktop/gui/ethereum_views.h"
#include "desktop/gui/panels.h"
#include "desktop/gui/screens.h"
#include "desktop/gui/toolkit.h"
#include "desktop/gui/vuk_windows.h"
#include "desktop/gui/widgets.h"

namespace orv::desktop::gui {
namespace {

// The fill wrapped_actions gives a small button whose text is exactly "Buy VUK". Large tiles take
// their look from the toolkit's style instead.
constexpr Rgba kBuyVukFill{0, 146, 214, 255};

// A row of buttons that starts a new line where the next one would pass the region's edge.
void wrapped_actions(Ui& ui, DesktopApp& app, const std::vector<ActionButton>& actions, bool large) {
  // GetWindowContentRegionMax is relative to the window, so the window's position is added. The
  // sum is a screen coordinate and can be compared with GetCursorScreenPos below.
  const float right = ImGui::GetWindowPos().x + ImGui::GetWindowContentRegionMax().x;
  for (size_t i = 0; i < actions.size(); ++i) {
    const ActionButton& a = actions[i];
    // The width must be known before the button is drawn, so it is worked out the way icon_button
    // sizes itself: text, padding on both sides, and the icon with its inner gap when an icon is
    // named. If the two sums drift apart, buttons wrap too early or run past the edge.
    const float width = large ? kLargeButtonMinWidth
                              : ImGui::CalcTextSize(a.text.c_str()).x + 2 * ImGui::GetStyle().FramePadding.x +
                                    (a.icon.empty() ? 0 : kButtonIconSize + ImGui::GetStyle().ItemInnerSpacing.x);
    if (i > 0) {
      ImGui::SameLine();
      // SameLine has already moved the cursor to where this button would start. With the edge at
      // 400, a start of 330 and a width of 100 would end at 430, so NewLine sends the button down.
      // The first button is not tested, so a caller that places it on a shared line must check the
      // fit itself.
      if (ImGui::GetCursorScreenPos().x + width > right) ImGui::NewLine();
    }
    // The buttons build their toolkit ids from their text, so the index keeps two actions with the
    // same text apart.
    ImGui::PushID(static_cast<int>(i));
    Response r;
    if (large) {
      r = large_icon_text_button(ui, a.icon, a.enabled, a.text);
    } else if (a.text == "Buy VUK") {
      // Two colours are pushed here and two are popped right after the button. The counts must
      // stay equal, or the fill leaks into the widgets that follow.
      ImGui::PushStyleColor(ImGuiCol_Button, ImGui::ColorConvertU32ToFloat4(IM_COL32(kBuyVukFill.r, kBuyVukFill.g, kBuyVukFill.b, 255)));
      ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(1, 1, 1, 1));
      r = button(ui, a.text, a.enabled);
      ImGui::PopStyleColor(2);
    } else {
      r = icon_text_button_enabled(ui, a.icon, a.enabled, a.text);
    }
    ImGui::PopID();
    // The button helpers report a click only when enabled, so a disabled action never reaches
    // apply_wallet_action.
    if (r.clicked) apply_wallet_action(app, a.action);
  }
}

// The address link is left out while there is no payout address. The asset and ONS links do not
// depend on one and stay.
void explorer_row(Ui& ui, const BalancesView& v) {
  weak_label(ui, "Explorer:");
  if (!v.payout_address.empty()) {
    ImGui::SameLine();
    explorer_path_link_button(ui, "address", v.payout_address, "Open selected address in ORV Explorer");
  }
  ImGui::SameLine();
  explorer_link_button(ui, explorer_hash_route("assets"), "Open ORV/VUK assets in ORV Explorer");
  ImGui::SameLine();
  explorer_link_button(ui, explorer_hash_route("ons"), "Open ONS names in ORV Explorer");
}

// The link leads to the general assets route whatever the heading's name, and only the hover text
// differs. Its toolkit id comes from that route, so a second link to it needs an id scope of its
// own.
void asset_heading(Ui& ui, std::string_view icon, std::string_view name, std::string_view hover) {
  icon_text_row(ui, icon, 24, name, 20);
  ImGui::SameLine();
  explorer_link_button(ui, explorer_hash_route("assets"), hover);
}

// The caption keeps the normal font and the amount is drawn strong at size 18. The amount arrives
// already formatted, so no rounding or unit handling happens here.
void spendable_row(Ui& ui, const std::string& amount) {
  ImGui::AlignTextToFramePadding();
  weak_label(ui, "Spendable");
  ImGui::SameLine();
  LabelOptions big;
  big.style = TextStyle::kStrong;
  big.size = 18;
  label(ui, amount, big);
}

// Draws the title, the links and the tab buttons, then either the ONS list or the asset cards. The
// view v was built before any button here was drawn, so a click on a tab changes the app's state
// while this frame goes on with the old tab.
void draw_full_balances(Ui& ui, DesktopApp& app, Instant now, const BalancesView& v) {
  icon_label_row(ui, "address-balances", "Address balances");
  wrapped_label(ui, kBalancesNote);
  explorer_row(ui, v);
  // Loading adds a progress bar and a note but does not stop the drawing, so the tabs and balances
  // below stay in place and usable.
  if (v.loading) {
    draw_catch_up_progress(ui, app, now, "Loading crypto balances", 3);
    wrapped_label(ui, kBalancesLoadingNote);
  }
  ImGui::Dummy(ImVec2(0, 6));
  if (icon_selectable_button(ui, "crypto", v.tab == BalanceTab::Crypto, "Crypto").clicked) select_balance_tab(app, BalanceTab::Crypto);
  ImGui::SameLine();
  if (icon_selectable_button(ui, "ons", v.tab == BalanceTab::Ons, "ONS").clicked) select_balance_tab(app, BalanceTab::Ons);
  ImGui::Separator();

  // This branch leaves through its own returns, so everything after it belongs to the Crypto tab.
  if (v.tab == BalanceTab::Ons) {
    if (icon_text_button_enabled(ui, "ons", v.register_enabled, "Register .orv").clicked) {
      apply_wallet_action(app, WalletAction::kRegisterOns);
    }
    ImGui::SameLine();
    label(ui, v.held_names_line);
    ImGui::Dummy(ImVec2(0, 6));
    if (v.names.empty()) {
      wrapped_label(ui, "No .orv names held by this address yet.");
      return;
    }
    for (size_t i = 0; i < v.names.size(); ++i) {
      // Every name gets the same Sell, List and Auction buttons, whose ids would repeat from one
      // name to the next without this scope.
      ImGui::PushID(static_cast<int>(i));
      {
        // The inner braces end the frame before PopID and the spacer, so the gap lies between the
        // frames and not inside one.
        FramedGroup frame(8);
        icon_heading_row(ui, "ons", v.names[i]);
        explorer_path_link_button(ui, "ons", v.names[i], "Open this ONS name in ORV Explorer");
        wrapped_label(ui, "Permanent ONS name owned by the selected address.");
        // These three are passed as disabled with kNone, so they are shown but cannot trigger
        // anything.
        wrapped_actions(ui, app, {{"sell", "Sell", false, WalletAction::kNone}, {"list-asset", "List", false, WalletAction::kNone},
                                  {"auction", "Auction", false, WalletAction::kNone}}, false);
      }
      ImGui::PopID();
      ImGui::Dummy(ImVec2(0, 6));
    }
    return;
  }

  // The header row above already holds a link to the assets route, and the card's heading adds
  // another with the same id text. The scope keeps the two buttons distinct for the toolkit.
  ImGui::PushID("orv-card");
  {
    FramedGroup frame(10);
    asset_heading(ui, "orv", "ORV", "Open ORV asset view in ORV Explorer");
    ImGui::Dummy(ImVec2(0, 4));
    spendable_row(ui, v.orv_spendable);
    wrapped_label(ui, v.orv_immature_line);
    // This ratio is read straight from the app's snapshot, while the card's other figures come
    // from the prepared view.
    draw_melt_ratio_row(ui, true, "ORV", app.snapshot.vuk_per_orv);
    ImGui::Dummy(ImVec2(0, 6));
    wrapped_actions(ui, app, v.orv_actions, false);
  }
  ImGui::PopID();
  ImGui::Dummy(ImVec2(0, 8));
  ImGui::PushID("vuk-card");
  {
    FramedGroup frame(10);
    draw_asset_balance_links(ui, app);
    ImGui::Separator();
    // Coin and Token share one card, and the tab chosen in the view decides which body is drawn.
    // Each body has its own action list, and both are drawn as large tiles.
    if (v.vuk_tab == VukBalanceTab::Coin) {
      spendable_row(ui, v.vuk_spendable);
      wrapped_label(ui, "ORV Rure: VUK Coin balance displays confirmed VUK only (2+ confirmations); pending buys/transfers stay in Activity until confirmed.");
      draw_melt_ratio_row(ui, false, "VUK", v.vuk_enj_infusion);
      ImGui::Dummy(ImVec2(0, 6));
      wrapped_actions(ui, app, v.vuk_coin_actions, true);
    } else {
      draw_vuk_token_heading(ui);
      wrapped_label(ui, "Enjin Matrixchain multitoken item 4423-1. ORV Rure shows this as external token telemetry only until the bridge is live.");
      wrapped_label(ui, fmt::format("True max supply: {} | Per-token infusion: {}", v.token_supply, v.token_infusion));
      ImGui::Dummy(ImVec2(0, 6));
      draw_vuk_token_market_links(ui);
      // wrapped_actions never moves its first button to a new line, so the fit of that first tile
      // beside the market links is settled here, with the width of one large tile.
      flow_same_line(kLargeButtonMinWidth);
      wrapped_actions(ui, app, v.vuk_token_actions, true);
    }
  }
  ImGui::PopID();
  ImGui::Dummy(ImVec2(0, 8));
  draw_ethereum_cards(ui, app);
}

// The collapsed form of the same view. It has no Crypto and ONS tabs: the ORV card, the VUK card
// and the stablecoins are stacked, with action lists and some texts prepared for the narrow width.
void draw_compact_balances(Ui& ui, DesktopApp& app, Instant now, const BalancesView& v) {
  centred_icon_caption(ui, "address-balances", 18, "Balances");
  if (v.loading) draw_catch_up_progress(ui, app, now, "Loading crypto balances", 3);
  ImGui::Separator();
  // Both compact cards can hold a link to the assets route, so each card has its own id scope.
  ImGui::PushID("orv-compact");
  {
    FramedGroup frame(8);
    // A texture that cannot be found gives an empty handle. The image is then skipped and the text
    // below still names the asset.
    if (TextureHandle icon = lookup_icon_texture(ui.icons, "orv", ui.dark_mode)) {
      ImGui::Image(Toolkit::texture_id(*icon), ImVec2(22, 22));
    }
    label(ui, "ORV");
    explorer_link_button(ui, explorer_hash_route("assets"), "Open ORV in ORV Explorer");
    strong_label(ui, v.compact_spendable);
    weak_label(ui, v.compact_immature);
    ImGui::Dummy(ImVec2(0, 4));
    wrapped_actions(ui, app, v.compact_orv_actions, true);
  }
  ImGui::PopID();
  ImGui::Dummy(ImVec2(0, 8));
  ImGui::PushID("vuk-compact");
  {
    FramedGroup frame(8);
    if (icon_selectable_button(ui, "", v.vuk_tab == VukBalanceTab::Coin, "Coin").clicked) {
      select_vuk_balance_tab(app, VukBalanceTab::Coin);
    }
    // The text width plus the padding on both sides is the width of a button without an icon,
    // which is the room "Token" needs to stay beside "Coin".
    flow_same_line(text_width("Token") + 2 * ImGui::GetStyle().FramePadding.x);
    if (icon_selectable_button(ui, "", v.vuk_tab == VukBalanceTab::Token, "Token").clicked) {
      select_vuk_balance_tab(app, VukBalanceTab::Token);
    }
    ImGui::Dummy(ImVec2(0, 3));
    if (v.vuk_tab == VukBalanceTab::Token) {
      if (TextureHandle icon = lookup_icon_texture(ui.icons, "vuk-token", ui.dark_mode)) ImGui::Image(Toolkit::texture_id(*icon), ImVec2(22, 22));
      label(ui, "VUK Token");
      weak_label(ui, "Enjin Matrixchain 4423-1");
      wrapped_label(ui, "Infusion: " + v.token_infusion);
      wrapped_actions(ui, app, v.compact_vuk_token_actions, true);
    } else {
      if (TextureHandle icon = lookup_icon_texture(ui.icons, "vuk", ui.dark_mode)) ImGui::Image(Toolkit::texture_id(*icon), ImVec2(22, 22));
      label(ui, "VUK Coin");
      explorer_link_button(ui, explorer_hash_route("assets"), "Open VUK Coin in ORV Explorer");
      // Cuts the last four characters, so the text has to end in a four-character unit. "12.50
      // VUK" has nine characters and becomes "12.50". With fewer than four characters the unsigned
      // subtraction wraps to a huge count and substr returns the whole text.
      strong_label(ui, v.vuk_spendable.substr(0, v.vuk_spendable.size() - 4));
      weak_label(ui, "confirmed 2+");
      wrapped_label(ui, "Infusion: " + v.vuk_enj_infusion);
      ImGui::Dummy(ImVec2(0, 4));
      wrapped_actions(ui, app, v.compact_vuk_coin_actions, true);
    }
  }
  ImGui::PopID();
  ImGui::Dummy(ImVec2(0, 8));
  draw_compact_stablecoins(ui, app);
}

// ---- Address Activity ---------------------------------------------------------------------

void coloured_or_plain(Ui& ui, const std::string& text, const std::optional<Rgba>& colour) {
  // An absent colour means the theme's normal text colour, so the text follows light and dark
  // mode.
  if (colour) {
    coloured_label(ui, text, *colour);
  } else {
    label(ui, text);
  }
}

// Draws the four filter boxes; a changed value resets the page.
void draw_activity_filters(Ui& ui, DesktopApp& app) {
  // Works on a copy: the filters become list positions, the combo boxes edit those positions, and
  // the result is turned back into filters and stored in one call.
  ActivityFilters f = activity_filters(app.prefs);
  // The casts treat an enumerator's value as its position in the matching label list. The enums
  // and their label lists must therefore keep the same order, starting at zero; a new filter has
  // to be added at the same place in both.
  size_t type = static_cast<size_t>(f.type), status = static_cast<size_t>(f.status);
  size_t direction = static_cast<size_t>(f.direction), asset = static_cast<size_t>(f.asset);
  const float width = 128;
  ImGui::AlignTextToFramePadding();
  label(ui, "Type");
  ImGui::SameLine();
  combo(ui, "Type", type, activity_type_labels(), width);
  ImGui::SameLine();
  label(ui, "Status");
  ImGui::SameLine();
  combo(ui, "Status", status, activity_status_labels(), width);
  ImGui::AlignTextToFramePadding();
  label(ui, "Direction");
  ImGui::SameLine();
  combo(ui, "Direction", direction, activity_direction_labels(), width - 30);
  ImGui::SameLine(0, ImGui::GetStyle().ItemSpacing.x + 4);
  label(ui, "Asset");
  ImGui::SameLine();
  combo(ui, "Asset", asset, activity_asset_labels(), width - 50);
  f.type = static_cast<ActivityTypeFilter>(type);
  f.status = static_cast<ActivityStatusFilter>(status);
  f.direction = static_cast<ActivityDirectionFilter>(direction);
  f.asset = static_cast<ActivityAssetFilter>(asset);
  // Runs on every frame, changed or not, so telling a real change from a repeat is up to the
  // setter. A page reset on each call would undo a click on Next one frame later.
  set_activity_filters(app, f);
}

// Draws one transaction inside its own frame. The link buttons derive their ids from their
// addresses, so the caller must open an id scope for each entry.
void draw_activity_entry(Ui& ui, const ActivityEntryView& e) {
  FramedGroup frame(8);
  if (TextureHandle icon = lookup_icon_texture(ui.icons, e.kind_icon, ui.dark_mode)) {
    ImGui::Image(Toolkit::texture_id(*icon), ImVec2(16, 16));
    ImGui::SameLine();
  }
  label(ui, e.kind);
  ImGui::SameLine();
  weak_label(ui, "-");
  ImGui::SameLine();
  coloured_or_plain(ui, e.status, e.status_colour);
  ImGui::SameLine();
  weak_label(ui, "-");
  ImGui::SameLine();
  coloured_or_plain(ui, e.direction, e.direction_colour);

  if (TextureHandle icon = lookup_icon_texture(ui.icons, "orv", ui.dark_mode)) {
    ImGui::Image(Toolkit::texture_id(*icon), ImVec2(14, 14));
    ImGui::SameLine();
  }
  strong_label(ui, e.amount_text);
  // An empty fee line is skipped altogether, so no gap is left after the amount.
  if (!e.fee_line.empty()) {
    ImGui::SameLine(0, 14);
    weak_label(ui, e.fee_line);
  }
  ImGui::AlignTextToFramePadding();
  LabelOptions mono;
  mono.style = TextStyle::kMonospace;
  // The shortened id is for display, and the link beside it gets the full txid.
  label(ui, e.short_txid, mono);
  ImGui::SameLine();
  explorer_path_link_button(ui, "tx", e.txid, "Open transaction in ORV Explorer");
  // An entry without a height has no block to open, so the second link is left out.
  if (e.height) {
    ImGui::SameLine();
    explorer_path_link_button(ui, "block", std::to_string(*e.height), "Open containing block in ORV Explorer");
  }
  label(ui, e.block_line);
  weak_label(ui, "Counterparty:");
  ImGui::SameLine();
  label(ui, e.counterparty, mono);
  // The presence of ons_line decides whether the link is drawn, but its target is ons_name, so
  // whoever fills one has to fill the other.
  if (!e.ons_line.empty()) {
    ImGui::AlignTextToFramePadding();
    label(ui, e.ons_line);
    ImGui::SameLine();
    explorer_path_link_button(ui, "ons", e.ons_name, "Open ONS name in ORV Explorer");
  }
  if (!e.detail.empty()) wrapped_label(ui, e.detail);
}

// The order matters here: the filters are edited first, the page is clamped to the filtered list,
// and then the view is built from the result.
void draw_full_activity(Ui& ui, DesktopApp& app, Instant now) {
  icon_label_row(ui, "wallet-address", "Address Activity");
  wrapped_label(ui, kActivityNote);
  if (app.startup_pending || app.snapshot_reading) {
    draw_catch_up_progress(ui, app, now, "Loading address activity", 3);
    wrapped_label(ui, app.status_text);
  }
  ImGui::Dummy(ImVec2(0, 4));
  draw_activity_filters(ui, app);
  // A filter changed a moment ago can shorten the list. Clamping before activity_view keeps the
  // stored page from pointing past the new end.
  clamp_activity_page(app.prefs, filtered_activity(app.snapshot.activity, app.prefs).size());
  const ActivityView v = activity_view(app, false);
  // Previous and Next change the stored page after v was built, so the entries drawn below still
  // belong to the old page and the new one appears on the next frame.
  if (button(ui, "Previous", v.previous_enabled).clicked) activity_previous_page(app);
  ImGui::SameLine();
  ImGui::AlignTextToFramePadding();
  label(ui, v.page_text);
  ImGui::SameLine();
  if (button(ui, "Next", v.next_enabled).clicked) activity_next_page(app);
  ImGui::Dummy(ImVec2(0, 4));
  if (v.entries.empty()) {
    wrapped_label(ui, kActivityEmpty);
    return;
  }
  for (size_t i = 0; i < v.entries.size(); ++i) {
    // Two transactions in the same block carry block links with the same id text, so the index is
    // needed to tell their buttons apart.
    ImGui::PushID(static_cast<int>(i));
    draw_activity_entry(ui, v.entries[i]);
    ImGui::PopID();
    ImGui::Dummy(ImVec2(0, 4));
  }
}

// The collapsed form has no filter boxes or page buttons and shows a summary of the filters
// instead.
void draw_compact_activity(Ui& ui, DesktopApp& app, Instant now) {
  icon_text_row(ui, "wallet-address", 18, "activity");
  weak_label(ui, activity_view(app, true).filter_summary);
  if (app.startup_pending || app.snapshot_reading) draw_catch_up_progress(ui, app, now, "Loading activity", 3);
  const ActivityView v = activity_view(app, true);
  if (v.entries.empty()) {
    label(ui, "-");
    return;
  }
  // One entry a line; a part that does not fit moves whole onto the next line.
  ImGui::PushTextWrapPos(-1);
  // The negative wrap position switches off the wrapping set by column, so a label is not broken
  // in the middle. No id scope is needed, because images and labels have no toolkit ids.
  for (const ActivityEntryView& e : v.entries) {
    if (TextureHandle icon = lookup_icon_texture(ui.icons, e.kind_icon, ui.dark_mode)) {
      ImGui::Image(Toolkit::texture_id(*icon), ImVec2(12, 12));
      ImGui::SameLine();
    }
    label(ui, e.kind);
    flow_same_line(text_width(e.status));
    coloured_or_plain(ui, e.status, e.status_colour);
    flow_same_line(text_width(e.direction));
    coloured_or_plain(ui, e.direction, e.direction_colour);
    // The height is drawn at size 11 while text_width measures at the normal size, taken as 15. A
    // measured width of 60 therefore counts as 44 when testing whether it fits.
    flow_same_line(text_width(e.compact_height) * 11 / 15);
    LabelOptions small;
    small.size = 11;
    small.style = TextStyle::kWeak;
    label(ui, e.compact_height, small);
  }
  ImGui::PopTextWrapPos();
}

// One column: a child region of the column's width and the area's height, scrolling on its own.
template <typename Draw>
void column(const char* id, float width, float height, Draw&& draw) {
  // The toolkit requires EndChild after BeginChild whatever it returns, so the result is ignored
  // and draw always runs.
  ImGui::BeginChild(id, ImVec2(width, height), false, ImGuiWindowFlags_AlwaysVerticalScrollbar);
  // An item without height that holds the content at a steady width. A column of 300 with a
  // scrollbar of 14 and padding of 8 gives 300 - 10 - 14 - 16 = 260. The lower bound of zero
  // covers columns narrower than the deductions.
  ImGui::Dummy(ImVec2(std::max(0.0f, width - 10 - ImGui::GetStyle().ScrollbarSize - 2 * ImGui::GetStyle().WindowPadding.x), 0));
  // Zero wraps text at the region's right edge. The wrap setting belongs to the child region, so
  // it has to be popped before EndChild.
  ImGui::PushTextWrapPos(0);
  draw();
  ImGui::PopTextWrapPos();
  ImGui::EndChild();
}

// Reports a click without applying it. The tile is centred in the height, so a tile of 60 in a
// height of 600 starts 270 down. icon_link_row works out the tile from the same height, which
// keeps the centring and the drawn size in agreement.
bool toggle(Ui& ui, const DesktopApp& app, WalletToggle which, float height) {
  const ToggleButton t = wallet_toggle_button(app.balances_collapsed, app.activity_collapsed, which);
  const ToggleTileSize tile = toggle_tile_size(height);
  ImGui::SetCursorPosY(ImGui::GetCursorPosY() + std::max(0.0f, (height - tile.height) / 2));
  return icon_link_row(ui, t.icon, t.fallback, t.hover, height).clicked;
}

}  // namespace

// Lays out toggle, balances, toggle, activity, toggle from left to right, adding up x by hand. The
// widths and the choice between full and compact come from the same two collapsed flags, which
// must not change halfway through the frame.
void draw_wallet_area(Ui& ui, DesktopApp& app, Instant now, const Area& area, bool sync_running) {
  const WalletPanelWidths widths = wallet_panel_widths(app.balances_collapsed, app.activity_collapsed);
  const float height = std::max(64.0f, ImGui::GetContentRegionAvail().y);
  // Half the item spacing, rounded to a 32nd of a pixel. A spacing of 8 gives 4, and one of 7.05
  // gives 3.53125 instead of 3.525.
  const float gap = std::round(ImGui::GetStyle().ItemSpacing.x / 2 * 32) / 32;
  (void)area;
  const ImVec2 top = ImGui::GetCursorPos();
  // The position is set outright, with y back at the top. Otherwise the offset that centres a
  // toggle would push the next column down.
  const auto next = [&](float x) { ImGui::SameLine(0, 0); ImGui::SetCursorPos(ImVec2(x, top.y)); };
  std::optional<WalletToggle> clicked;
  if (toggle(ui, app, WalletToggle::kBalances, height)) clicked = WalletToggle::kBalances;
  // 28 is the width set aside for a toggle. Starting at 8 with a gap of 4, the balances column
  // begins at 40.
  float x = top.x + 28 + gap;
  next(x);
  {
    // Widgets in the column are recorded under this panel name. The toggles are drawn outside the
    // scope, so a query that names this panel does not find them.
    PanelScope scope("Address balances");
    const BalancesView v = balances_view(app, sync_running);
    column("##balances", widths.balances, height, [&] {
      if (app.balances_collapsed) {
        draw_compact_balances(ui, app, now, v);
      } else {
        draw_full_balances(ui, app, now, v);
      }
    });
  }
  x += widths.balances + gap;
  next(x);
  if (toggle(ui, app, WalletToggle::kActivity, height)) clicked = WalletToggle::kActivity;
  x += 28 + gap;
  next(x);
  {
    PanelScope scope("Address Activity");
    column("##activity", widths.activity, height, [&] {
      if (app.activity_collapsed) {
        draw_compact_activity(ui, app, now);
      } else {
        draw_full_activity(ui, app, now);
      }
    });
  }
  x += widths.activity + gap;
  next(x);
  if (toggle(ui, app, WalletToggle::kBoth, height)) clicked = WalletToggle::kBoth;
  // Takes effect on the next frame, so this one keeps one layout throughout.
  if (clicked) apply_wallet_toggle(app, *clicked);
}

// Draws the bar and its text from one set of figures, so the two agree. The bar fills the
// available width but never goes below its minimum, so it can extend past a very narrow region.
// The layout number chooses between one combined line and separate main and elapsed lines.
void draw_catch_up_progress(Ui& ui, const DesktopApp& app, Instant now, std::string_view title, uint8_t layout) {
  const CatchUpFigures figures = catch_up_figures(app, now);
  const CatchUpLines lines = catch_up_widget_lines(figures);
  const float width = std::max(catch_up_layout::kWidgetBarMinWidth, ImGui::GetContentRegionAvail().x);
  progress_bar(ui, figures.ratio, width, title);
  if (layout == catch_up_layout::kSingleLineLayout) {
    wrapped_label(ui, catch_up_widget_single_line(lines));
  } else {
    wrapped_label(ui, lines.main);
    wrapped_label(ui, lines.elapsed);
  }
}

}  // namespace orv::desktop::gui
