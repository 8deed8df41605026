// The Ethereum card and the Stablecoins card of the Address balances panel, the compact
// stablecoin summary, and each family's block: its choice between the own pooled-reserve token
// and the two reference tokens, the own-token view with its backing, the bucket views.

#include <imgui.h>

#include <fmt/format.h>

#include "desktop/app/address_form.h"
#include "desktop/app/ethereum_actions.h"
#include "desktop/app/explorer_links.h"
#include "desktop/app/widget_rules.h"
#include "desktop/base/formatters.h"
#include "desktop/external/ethereum_wallet_book.h"
#include "desktop/gui/draw_helpers.h"
#include "desktop/gui/ethereum_views.h"
#include "desktop/gui/toolkit.h"
#include "desktop/gui/widget_record.h"
#include "desktop/gui/widgets.h"

namespace orv::desktop::gui {
namespace {

constexpr Rgba kNotConfiguredOrange{255, 175, 75, 255};
// 100 basis points are 1%. The preview texts spell out the 1% and the 99 and 101 amounts by hand,
// so a new rate here has to be carried into them too.
constexpr uint32_t kBridgeTollBps = 100;
// The bridge is not live: its protocol address and Ethereum gateway are not part of this build.
constexpr std::string_view kBridgeProtocolAddress = "not configured yet";
constexpr std::string_view kBridgeGatewayAddress = "";

LabelOptions small_weak() { return label_style(TextStyle::kWeak, std::nullopt, true); }
LabelOptions sized(float points) {
  LabelOptions o;
  o.size = points;
  return o;
}

// The dummy is an item of its own, so ItemSpacing.y is added on both sides and the visible gap is
// larger than the given points.
void gap(float points) { ImGui::Dummy(ImVec2(0, points)); }

// SameLine is called only after an image was drawn; with no texture the following text simply
// starts where the icon would have been.
void icon(Ui& ui, std::string_view name, float size) {
  if (TextureHandle t = lookup_icon_texture(ui.icons, name, ui.dark_mode)) {
    ImGui::Image(Toolkit::texture_id(*t), ImVec2(size, size));
    ImGui::SameLine();
  }
}

// The family block's view: 0 own token, 1 reference A, 2 reference B.
uint8_t family_tab(const GuiPrefs& p, uint8_t row) {
  // The casts rely on the three token enums being numbered own, A, B from 0. Rows other than USD
  // and EUR fall to the gold setting, here and in set_family_tab, so both read and write the same
  // field.
  switch (row) {
    case kFamilyUsd: return static_cast<uint8_t>(p.usdv_balance_tab);
    case kFamilyEur: return static_cast<uint8_t>(p.eurv_balance_tab);
    default: return static_cast<uint8_t>(p.xauv_balance_tab);
  }
}
void set_family_tab(DesktopApp& app, uint8_t row, uint8_t tab) {
  switch (row) {
    case kFamilyUsd: app.prefs.usdv_balance_tab = static_cast<UsdStableToken>(tab); break;
    case kFamilyEur: app.prefs.eurv_balance_tab = static_cast<EurStableToken>(tab); break;
    default: app.prefs.xauv_balance_tab = static_cast<GoldStableToken>(tab); break;
  }
  app.prefs_dirty = true;
}

// Texts of a family row in the balances: reference A, reference B, own, reserve 0, reserve 1.
const std::string& family_text(const DesktopApp& app, uint8_t row, size_t field) {
  // Entry 0 is the ETH balance and each family then takes five entries. Row 1, field 2 gives 1 + 5
  // + 2 = 8, the own token of the EUR family; the last one is row 2, field 4 at 15. The own-token
  // view reads one further text per family at 16 to 18, so the list needs 19 entries.
  return app.eth_balances.texts[1 + 5 * size_t{row} + field];
}

bool configured(const DesktopApp& app, uint8_t row) {
  return family_contracts_configured(stable_contract_settings(app.prefs), row);
}

void draw_eth_balance_row(Ui& ui, DesktopApp& app) {
  icon(ui, "eth", 24);
  label(ui, "ETH", sized(20));
  ImGui::SameLine();
  label(ui, "Ethereum mainnet wallet");
  ImGui::SameLine();
  // A refresh can start only when none is running and the book has a wallet to ask about.
  const bool can_refresh = !app.eth_balance_refreshing && !app.eth_book.wallets.empty();
  if (icon_text_button_enabled(ui, "sync", can_refresh, "Refresh").clicked) {
    start_ethereum_balance_refresh(app, thread_ethereum_spawn());
  }
}

// Only the drawn text is shortened; the clipboard and the QR code get the whole address. The QR
// reacts to hovering, not to a click.
void draw_eth_address_row(Ui& ui, DesktopApp& app, const std::string& address) {
  ImGui::AlignTextToFramePadding();
  label(ui, "Address");
  ImGui::SameLine();
  label(ui, shorten_middle_trimmed(address), label_style(TextStyle::kMonospace));
  ImGui::SameLine();
  if (button(ui, "Copy").clicked) ImGui::SetClipboardText(address.c_str());
  ImGui::SameLine();
  if (large_icon_text_button(ui, "qr", true, "Show ETH QR").hovered) hover_address_qr_button(app, address, Clock::now());
}

void draw_eth_send_button(Ui& ui, DesktopApp& app) {
  if (icon_text_button(ui, "send", "Send ETH").clicked) open_ethereum_send_window(app, kAssetEth);
  ImGui::SameLine();
  // Buy and Sell are drawn permanently disabled and their results are ignored.
  icon_text_button_enabled(ui, "buy", false, "Buy");
  ImGui::SameLine();
  icon_text_button_enabled(ui, "sell", false, "Sell");
}

// Shows the family's own token: its balance, the two reserves behind it, then the send and melt
// buttons. Field 2 of the family's texts is the balance, and fields 3 and 4 are the reserves.
void draw_own_token_view(Ui& ui, DesktopApp& app, uint8_t row) {
  const StableFamily& f = stable_family(row);
  const std::string_view own = ethereum_asset_ticker(f.own);
  // Sending and melting both go through the family's contracts, so a wallet alone does not enable
  // them.
  const bool usable = configured(app, row) && !app.eth_book.wallets.empty();
  icon(ui, f.icon, 24);
  label(ui, fmt::format("Ethereum {}", own));
  ImGui::SameLine();
  label(ui, fmt::format("{} {}", family_text(app, row, 2), own), sized(18));
  label(ui, f.description, small_weak());
  {
    // The inner braces end this frame before the gap below, which keeps the buttons outside it.
    FramedGroup frame(10);
    icon(ui, "eth", 18);
    label(ui, "Backed by:");
    ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(8, 4));
    if (ImGui::BeginTable(fmt::format("{}_pooled_backing_grid_hf111", own).c_str(), 3)) {
      // Each pass fills one table row of three cells: amount, icon, ticker. Bucket 0 pairs field 3
      // with reference A and bucket 1 pairs field 4 with reference B, so the order here must match
      // the order of the texts.
      for (size_t bucket = 0; bucket < 2; ++bucket) {
        const EthereumAsset reference = bucket == 0 ? f.reference_a : f.reference_b;
        ImGui::TableNextColumn();
        label(ui, family_text(app, row, 3 + bucket));
        ImGui::TableNextColumn();
        icon(ui, ethereum_asset_icon(reference), 18);
        ImGui::TableNextColumn();
        label(ui, ethereum_asset_ticker(reference));
      }
      ImGui::EndTable();
    }
    // The style was pushed before BeginTable, so it is popped even when the table was not opened.
    ImGui::PopStyleVar();
    label(ui, "One fungible token backed by pooled reserves. Melt chooses the output bucket if liquidity exists.",
          small_weak());
    label(ui, app.eth_balances.texts[16 + row], small_weak());
    if (!configured(app, row)) {
      coloured_label(ui, fmt::format("Official {} token + ReserveVault addresses are not configured yet.", own),
                     kNotConfiguredOrange);
    }
  }
  gap(6);
  if (icon_text_button_enabled(ui, "send", usable, fmt::format("Send Ethereum {}", own)).clicked) {
    open_ethereum_send_window(app, f.own);
  }
  // The USDV wording serves as the width estimate for every family, with 40 points added for the
  // rest of the button.
  flow_same_line(text_width("Send ORV-chain USDV disabled until bridge is live") + 40);
  icon_text_button_enabled(ui, "send", false, fmt::format("Send ORV-chain {} disabled until bridge is live", own));
  // Only the USD family has a bridge preview; its frame closes at the end of this block.
  if (row == kFamilyUsd) {
    gap(4);
    FramedGroup frame(8);
    icon(ui, "bridge", 18);
    label(ui, "USDV bridge preview");
    label(ui, fmt::format("Toll: {} bps (1%). Protocol address: {}", kBridgeTollBps, kBridgeProtocolAddress),
          small_weak());
    // Going to ORV the toll comes out of the amount, 100 - 1 = 99. Going back it is added on top,
    // 100 + 1 = 101, so that a full 100 is released.
    label(ui,
          "ETH -> ORV: lock 100 USDV on Ethereum, claim 99 ORV-chain USDV and route 1 USDV toll to the protocol "
          "address.",
          small_weak());
    label(ui,
          "ORV -> ETH: burn/pay 101 ORV-chain USDV, route 1 USDV toll to the protocol address, and release 100 "
          "Ethereum USDV after proof verification.",
          small_weak());
    // Trimming first makes a gateway of mere spaces count as blank.
    const std::string_view gateway = trim_white_space(kBridgeGatewayAddress);
    label(ui, fmt::format("Ethereum bridge gateway: {}", gateway.empty() ? "not deployed yet" : gateway), small_weak());
    icon_text_button_enabled(ui, "bridge", false, "Bridge ETH -> ORV disabled until gateway + ORV proof path are live");
    icon_text_button_enabled(ui, "bridge", false, "Bridge ORV -> ETH disabled until ORV burn proofs are live");
  }
  for (EthereumAsset reference : {f.reference_a, f.reference_b}) {
    if (icon_text_button_enabled(ui, "melt", usable, fmt::format("Melt for {}", ethereum_asset_ticker(reference)))
            .clicked) {
      // The flag picks the direction of the vault window: true melts the own token into this
      // reference token, while the bucket view passes false to mint.
      open_vault_window(app, true, reference);
    }
    ImGui::SameLine();
  }
  // Ends the line that the loop's last SameLine left open; without it the next item would join the
  // melt buttons.
  ImGui::NewLine();
}

// Shows one reference token of the family. The flag selects token, name and balance together:
// field 0 for A, field 1 for B.
void draw_bucket_view(Ui& ui, DesktopApp& app, uint8_t row, bool second) {
  const StableFamily& f = stable_family(row);
  const EthereumAsset token = second ? f.reference_b : f.reference_a;
  const std::string_view ticker = ethereum_asset_ticker(token);
  const std::string_view own = ethereum_asset_ticker(f.own);
  const bool have_wallet = !app.eth_book.wallets.empty();
  icon(ui, ethereum_asset_icon(token), 24);
  label(ui, fmt::format("{} on Ethereum", ticker), sized(18));
  ImGui::AlignTextToFramePadding();
  label(ui, "Spendable");
  ImGui::SameLine();
  label(ui, fmt::format("{} {}", family_text(app, row, second ? 1 : 0), ticker), sized(18));
  label(ui, fmt::format("{}. {}", second ? f.reference_b_name : f.reference_a_name, f.bucket_description), small_weak());
  label(ui,
        fmt::format("Mint sends a stablecoin approval and a vault mint transaction for {}. ORV bridge remains "
                    "disabled until the bridge is live.",
                    own),
        small_weak());
  gap(6);
  // Sending a reference token needs only a wallet, since it does not involve the family's own
  // contracts; minting below also needs those to be configured.
  if (icon_text_button_enabled(ui, "send", have_wallet, fmt::format("Send Ethereum {}", ticker)).clicked) {
    open_ethereum_send_window(app, token);
  }
  ImGui::SameLine();
  if (icon_text_button_enabled(ui, "infuse", have_wallet && configured(app, row), fmt::format("Mint {}", own)).clicked) {
    open_vault_window(app, false, token);
  }
}

// Draws the three token choices and the view of the chosen one. The row number is pushed as an id
// on top of the caller's id, which keeps the widgets of the full card and the compact summary
// apart.
void draw_family_block(Ui& ui, DesktopApp& app, uint8_t row) {
  const StableFamily& f = stable_family(row);
  ImGui::PushID(row);
  // Read once before the buttons. A click stores the new tab for the next frame, so within this
  // frame the highlighted button and the view below still agree.
  const uint8_t tab = family_tab(app.prefs, row);
  // The position in this array is the tab value that gets stored, so the order must stay own, A,
  // B.
  const EthereumAsset choices[3] = {f.own, f.reference_a, f.reference_b};
  for (uint8_t i = 0; i < 3; ++i) {
    if (i > 0) ImGui::SameLine();
    if (icon_selectable_button(ui, ethereum_asset_icon(choices[i]), tab == i, ethereum_asset_ticker(choices[i]))
            .clicked) {
      set_family_tab(app, row, i);
    }
  }
  ImGui::Separator();
  // Values other than 1 and 2 show the own token, so an unexpected stored tab still draws a view.
  if (tab == 1 || tab == 2) {
    draw_bucket_view(ui, app, row, tab == 2);
  } else {
    draw_own_token_view(ui, app, row);
  }
  ImGui::PopID();
}

uint8_t chosen_family(const DesktopApp& app) { return static_cast<uint8_t>(app.prefs.stablecoin_family); }

// Stores the row number as the enum value and marks the preferences as changed. The enum must
// therefore number the families in row order: USD, EUR, gold.
void choose_family(DesktopApp& app, uint8_t row) {
  app.prefs.stablecoin_family = static_cast<StablecoinFamily>(row);
  app.prefs_dirty = true;
}

}  // namespace

// Draws the ETH card and, below it, the Stablecoins card. Each has its own pushed id and an inner
// scope, so its frame is painted before the id is popped and the next card begins.
void draw_ethereum_cards(Ui& ui, DesktopApp& app) {
  ImGui::PushID("eth-card");
  {
    FramedGroup frame(10);
    draw_eth_balance_row(ui, app);
    // Without a selected wallet the card offers a hint in place of address, balances and send
    // button.
    if (const EthereumWalletEntry* wallet = selected_ethereum_wallet(app.eth_book)) {
      const std::string address = wallet->address;
      draw_eth_address_row(ui, app, address);
      ImGui::AlignTextToFramePadding();
      label(ui, "Spendable");
      ImGui::SameLine();
      label(ui, fmt::format("{} ETH", app.eth_balances.texts[0]), sized(18));
      const auto t = [&](uint8_t row, size_t field) -> const std::string& { return family_text(app, row, field); };
      // The fields run reference A, reference B, own within each family, so the argument order
      // must follow the captions: t(1, 2) is the EURV amount.
      label(ui,
            fmt::format("USDT: {} | USDC: {} | USDV: {} | EURC: {} | EURS: {} | EURV: {} | PAXG: {} | XAUt: {} | "
                        "XAUV: {} | {}",
                        t(0, 0), t(0, 1), t(0, 2), t(1, 0), t(1, 1), t(1, 2), t(2, 0), t(2, 1), t(2, 2),
                        app.eth_balance_status),
            small_weak());
      draw_eth_send_button(ui, app);
    } else {
      wrapped_label(ui, "Create/import an Ethereum wallet in Create / import address to enable ETH, USDT and USDC "
                        "transfers.");
    }
  }
  ImGui::PopID();
  gap(8);
  ImGui::PushID("stablecoins-card");
  {
    FramedGroup frame(10);
    icon(ui, "stablecoins", 24);
    label(ui, "Stablecoins", sized(20));
    ImGui::SameLine();
    explorer_link_button(ui, explorer_hash_route("assets"), "Open assets in ORV Explorer");
    gap(8);
    // The combo edits a local copy, and its entries must be in row order. The family is read again
    // for the block below, so a new choice is drawn in the same frame.
    size_t family = chosen_family(app);
    if (combo(ui, "Stablecoin family", family, {"USD", "EUR", "Gold"}, 140)) choose_family(app, uint8_t(family));
    ImGui::Separator();
    draw_family_block(ui, app, chosen_family(app));
  }
  ImGui::PopID();
}

// Offers the same family choice as the card, as a row of buttons that wraps in a narrow panel, and
// shares its preference, so both places show the same family.
void draw_compact_stablecoins(Ui& ui, DesktopApp& app) {
  ImGui::PushID("stablecoins-compact");
  FramedGroup frame(8);
  icon(ui, "stablecoins", 18);
  label(ui, "Stablecoins");
  const std::pair<const char*, const char*> families[3] = {{"usd", "USD"}, {"eur", "EUR"}, {"gold", "Gold"}};
  for (uint8_t row = 0; row < 3; ++row) {
    flow_same_line(text_width(families[row].second) + 40);
    if (icon_selectable_button(ui, families[row].first, chosen_family(app) == row, families[row].second).clicked) {
      choose_family(app, row);
    }
  }
  gap(3);
  // Reads the choice after the buttons, so a click on EUR shows the EUR block at once.
  draw_family_block(ui, app, chosen_family(app));
  // The frame outlives this pop, as its destructor runs at the end of the function; that is fine
  // because it submits nothing that needs an id.
  ImGui::PopID();
}

}  // namespace orv::desktop::gui
