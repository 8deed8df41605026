// The Ethereum wallet section of the address manager: the RPC endpoint and chain id of the
// wallet book, the contracts in effect, the create/import form and one row per wallet.

#include <imgui.h>
#include <imgui_stdlib.h>

#include <fmt/format.h>

#include "desktop/app/address_form.h"
#include "desktop/app/ethereum_actions.h"
#include "desktop/base/formatters.h"
#include "desktop/external/ethereum_keys.h"
#include "desktop/gui/draw_helpers.h"
#include "desktop/gui/ethereum_views.h"
#include "desktop/gui/toolkit.h"
#include "desktop/gui/widget_record.h"
#include "desktop/gui/widgets.h"

namespace orv::desktop::gui {
namespace {

LabelOptions small_weak() { return label_style(TextStyle::kWeak, std::nullopt, true); }

LabelOptions monospace() { return label_style(TextStyle::kMonospace); }

void draw_ethereum_rpc_row(Ui& ui, DesktopApp& app) {
  ImGui::AlignTextToFramePadding();
  label(ui, "RPC");
  ImGui::SameLine();
  ImGui::SetNextItemWidth(320);
  // The field edits the book's URL in place, so the new text is already there when the book is
  // saved.
  if (text_field(ui, "RPC", app.eth_book.rpc_url)) save_ethereum_wallets(app);
  flow_same_line(text_width("Refresh ETH balances") + 40);
  if (icon_text_button_enabled(ui, "sync", !app.eth_balance_refreshing, "Refresh ETH balances").clicked) {
    start_ethereum_balance_refresh(app, thread_ethereum_spawn());
  }
}

void draw_ethereum_chain_settings(Ui& ui, DesktopApp& app) {
  ImGui::AlignTextToFramePadding();
  label(ui, "Chain ID");
  ImGui::SameLine();
  // Bounded so that the signature's v (chain id * 2 + 35 + recovery id) fits in 64 bits.
  if (drag_value(ui, "Chain ID", app.eth_book.chain_id, 1, kMaxEthereumChainId, 0.25f, 160)) {
    save_ethereum_wallets(app);
  }
  label(ui, "1=Ethereum mainnet, 11155111=Sepolia, 31337=Anvil/local. Must match RPC.", small_weak());
}

// One caption/value row of the contract grid; the value as in effect, "not configured" when
// blank, and "(setting)" after it when a setting overrides the built-in contract.
void contract_row(Ui& ui, std::string_view caption, std::string_view value, bool overridden) {
  // Expects the cursor in the caption column and leaves it in the caption column of the next row,
  // so calls can follow each other directly. Trimming makes a value of only spaces count as blank.
  label(ui, caption);
  ImGui::TableNextColumn();
  std::string shown(trim_white_space(value));
  if (shown.empty()) shown = "not configured";
  if (overridden) shown += " (setting)";
  label(ui, shown, monospace());
  ImGui::TableNextColumn();
}

void draw_stable_contract_table(Ui& ui, DesktopApp& app) {
  label(ui,
        "Official contract addresses are bundled with ORV Rure. They are shown here for verification; they are "
        "not editable in the production UI.",
        small_weak());
  // Built once from the preferences, so all three tables show the same state.
  const StableContractSettings settings = stable_contract_settings(app.prefs);
  // The titles are matched to the families by row number and must keep the order USD, EUR, gold.
  const char* titles[3] = {"USDV / USDT / USDC", "EURV / EURC / EURS", "XAUV / PAXG / XAUt"};
  for (uint8_t row = 0; row < 3; ++row) {
    const StableFamily& f = stable_family(row);
    strong_label(ui, titles[row]);
    ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(8, 4));
    if (ImGui::BeginTable(fmt::format("##contracts-{}", row).c_str(), 2)) {
      // Enters the first cell; from here on contract_row does the stepping.
      ImGui::TableNextColumn();
      for (EthereumAsset reference : {f.reference_a, f.reference_b}) {
        // A reference token without a contract becomes an empty text, which contract_row shows as
        // "not configured". Only reference tokens can be marked as overridden; the own token and
        // the vault pass false.
        contract_row(ui, fmt::format("{} token", ethereum_asset_ticker(reference)),
                     ethereum_asset_contract(settings, reference).value_or(""),
                     reference_contract_overridden(settings, reference));
      }
      const std::string_view own = ethereum_asset_ticker(f.own);
      contract_row(ui, fmt::format("{} token", own), family_token_contract(settings, row), false);
      contract_row(ui, fmt::format("{} Reserve vault", own), family_vault_contract(settings, row), false);
      ImGui::EndTable();
    }
    // Popped outside the condition because the push came before BeginTable.
    ImGui::PopStyleVar();
    if (row < 2) ImGui::Separator();
  }
}

// Puts creation and import on one line that wraps piece by piece. Both text fields write straight
// into the app state, and the import call takes its input from there, not from arguments.
void draw_ethereum_wallet_manager(Ui& ui, DesktopApp& app) {
  if (icon_text_button(ui, "wallet-address", "Create Ethereum wallet").clicked) {
    create_ethereum_wallet(app, thread_ethereum_spawn());
  }
  flow_same_line(text_width("Import private key") + 30);
  icon_text_row(ui, "import-private-key", 18, "Import private key");
  flow_same_line(220);
  ImGui::SetNextItemWidth(220);
  // The pasted key stays hidden and out of the drawn-widget record.
  ImGui::InputText("##eth-private-key", &app.eth_wallet_key_input, ImGuiInputTextFlags_Password);
  // Records only the length of the input as asterisks: 64 typed characters become 64 asterisks.
  record_item(WidgetKind::kTextField, "Ethereum private key", std::string(app.eth_wallet_key_input.size(), '*'));
  flow_same_line(text_width("Label") + 160);
  ImGui::AlignTextToFramePadding();
  label(ui, "Label");
  ImGui::SameLine();
  ImGui::SetNextItemWidth(140);
  text_field(ui, "Ethereum label", app.eth_wallet_label);
  flow_same_line(text_width("Import") + 40);
  if (icon_text_button(ui, "import-private-key", "Import").clicked) import_ethereum_wallet(app, thread_ethereum_spawn());
}

// Draws one wallet with its selection button. The caller must make sure the book is not empty,
// because size() - 1 below would wrap around to a huge number.
void draw_ethereum_wallet_row(Ui& ui, DesktopApp& app, size_t index) {
  const EthereumWalletEntry& wallet = app.eth_book.wallets[index];
  // The rows repeat the same widget labels, so the index is what keeps their ids apart.
  ImGui::PushID(static_cast<int>(index));
  // A stored index past the end counts as the last wallet: with three wallets, an index of 5 marks
  // row 2.
  const bool selected = index == std::min<uint64_t>(app.eth_book.selected_index, app.eth_book.wallets.size() - 1);
  if (ImGui::RadioButton("##selected", selected)) select_ethereum_wallet(app, index, thread_ethereum_spawn());
  // The recorded name counts from 1, while the index counts from 0.
  record_item(WidgetKind::kButton, fmt::format("Select Ethereum wallet {}", index + 1), selected ? "on" : "off");
  ImGui::SameLine();
  icon_text_row(ui, "eth", 16, "");
  ImGui::SameLine();
  label(ui, shorten_middle_trimmed(wallet.address), monospace());
  ImGui::SameLine();
  label(ui, wallet.label, label_style(TextStyle::kWeak));
  ImGui::SameLine();
  const std::string address = wallet.address;  // the row may go while the clicks below act
  if (button(ui, "Copy").clicked) ImGui::SetClipboardText(address.c_str());
  ImGui::SameLine();
  if (large_icon_text_button(ui, "qr", true, "Show ETH address QR").hovered) {
    hover_address_qr_button(app, address, Clock::now());
  }
  ImGui::PopID();
}

}  // namespace

// Stacks the connection settings, the contract list, the wallet form with its status text, and the
// wallets. The contract tables are built only while their header is open, and the header's state
// is recorded either way.
void draw_ethereum_wallet_group(Ui& ui, DesktopApp& app) {
  draw_ethereum_rpc_row(ui, app);
  draw_ethereum_chain_settings(ui, app);
  if (ImGui::CollapsingHeader("Stablecoin Ethereum contracts")) {
    record_item(WidgetKind::kSection, "Stablecoin Ethereum contracts", "open");
    draw_stable_contract_table(ui, app);
  } else {
    record_item(WidgetKind::kSection, "Stablecoin Ethereum contracts", "closed");
  }
  draw_ethereum_wallet_manager(ui, app);
  if (!app.ethereum_wallet_status.empty()) label(ui, app.ethereum_wallet_status, small_weak());
  ImGui::Separator();
  // Returning here also keeps the row function from running on an empty list.
  if (app.eth_book.wallets.empty()) {
    label(ui, "No Ethereum wallets yet.", small_weak());
    return;
  }
  strong_label(ui, "Ethereum public addresses");
  // The size is read again on each pass, so the loop still ends correctly if a click in a row
  // changes the list.
  for (size_t i = 0; i < app.eth_book.wallets.size(); ++i) draw_ethereum_wallet_row(ui, app, i);
}

}  // namespace orv::desktop::gui
