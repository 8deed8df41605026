// The "Send {} on Ethereum" window and the stable-token vault window ("Mint {}" / "Melt {} for
// {}"). They edit the record's form fields and call the actions of app/ethereum_actions.h.

#include <imgui.h>

#include <fmt/format.h>

#include "desktop/app/ethereum_actions.h"
#include "desktop/base/formatters.h"
#include "desktop/external/ethereum_wallet_book.h"
#include "desktop/gui/draw_helpers.h"
#include "desktop/gui/ethereum_views.h"
#include "desktop/gui/toolkit.h"
#include "desktop/gui/widget_record.h"
#include "desktop/gui/widgets.h"

namespace orv::desktop::gui {
namespace {

// Only failures use this colour: the "Failed" heading of the send window and the vault's status
// line while vault_state is kTxFailed.
constexpr Rgba kFailedRed{255, 105, 105, 255};

LabelOptions small_weak() { return label_style(TextStyle::kWeak, std::nullopt, true); }

// Both windows use this row, each with its own string, so a price typed for a send does not carry
// over to the vault. The text is stored as typed; nothing here parses it or checks its range.
void draw_gas_price_row(Ui& ui, std::string& gas_price) {
  // Lowers the plain text to the baseline of the framed field that follows on the same line;
  // without it the caption would sit too high.
  ImGui::AlignTextToFramePadding();
  label(ui, "Gas price gwei");
  ImGui::SameLine();
  ImGui::SetNextItemWidth(120);
  text_field(ui, "Gas price gwei", gas_price);
  ImGui::SameLine();
  label(ui, "blank = RPC eth_gasPrice", label_style(TextStyle::kWeak));
}

void labelled_field(Ui& ui, std::string_view caption, std::string& text, float width) {
  label(ui, caption);
  ImGui::SetNextItemWidth(width);
  text_field(ui, caption, text);
}

// Draws nothing when no wallet is selected, so the rows below move up rather than leaving an empty
// "From:" line.
void draw_from_row(Ui& ui, const DesktopApp& app) {
  if (const EthereumWalletEntry* wallet = selected_ethereum_wallet(app.eth_book)) {
    label(ui, fmt::format("From: {}", wallet->address), small_weak());
  }
}

// Edits eth_send_rows in place, one table row per entry: element 0 is the recipient, element 1 the
// amount, both kept as plain text. Changes to the number of rows wait until the table is finished.
void draw_multi_send_grid(Ui& ui, DesktopApp& app, std::string_view ticker) {
  // Holds the row whose Remove was clicked. Erasing inside the loop would shift the later rows
  // under the index and skip one of them in this frame.
  std::optional<size_t> remove;
  ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(8, 4));
  if (ImGui::BeginTable("##eth-multi-send", 4, ImGuiTableFlags_RowBg)) {
    ImGui::TableSetupColumn("#", ImGuiTableColumnFlags_WidthFixed, 24);
    ImGui::TableSetupColumn("recipient", ImGuiTableColumnFlags_WidthStretch, 3);
    ImGui::TableSetupColumn("amount", ImGuiTableColumnFlags_WidthStretch, 1);
    ImGui::TableSetupColumn("", ImGuiTableColumnFlags_WidthFixed, 70);
    ImGui::TableNextColumn();
    label(ui, "#");
    ImGui::TableNextColumn();
    label(ui, "Recipient 0x address");
    ImGui::TableNextColumn();
    label(ui, fmt::format("Amount {}", ticker));
    // The fourth heading stays blank, but its cell must still be entered: the next TableNextColumn
    // then wraps to a new line, which is why no explicit row call is needed.
    ImGui::TableNextColumn();
    for (size_t i = 0; i < app.eth_send_rows.size(); ++i) {
      // Every Remove button has the same caption, so the row index on the ID stack is what tells
      // them apart.
      ImGui::PushID(static_cast<int>(i));
      ImGui::TableNextColumn();
      label(ui, std::to_string(i + 1));
      ImGui::TableNextColumn();
      ImGui::SetNextItemWidth(-1);
      text_field(ui, fmt::format("Recipient {}", i + 1), app.eth_send_rows[i][0]);
      ImGui::TableNextColumn();
      ImGui::SetNextItemWidth(-1);
      text_field(ui, fmt::format("Amount {}", i + 1), app.eth_send_rows[i][1]);
      ImGui::TableNextColumn();
      if (button(ui, "Remove").clicked) remove = i;
      ImGui::PopID();
    }
    // ImGui wants EndTable only after a BeginTable that returned true, while the style variable is
    // popped in both cases because it was pushed before the test.
    ImGui::EndTable();
  }
  ImGui::PopStyleVar();
  if (remove) {
    // With rows A, B and C, Remove on the second sets the index to 1 and leaves A and C. The last
    // remaining row is blanked instead of erased, so Remove never leaves the grid without a row to
    // type in.
    if (app.eth_send_rows.size() > 1) {
      app.eth_send_rows.erase(app.eth_send_rows.begin() + static_cast<std::ptrdiff_t>(*remove));
    } else {
      app.eth_send_rows[0] = {};
    }
  }
  if (button(ui, "Add row").clicked) app.eth_send_rows.emplace_back();
  ImGui::SameLine();
  if (button(ui, "Clear rows").clicked) app.eth_send_rows.assign(1, {});
}

// The lower part of the send window follows eth_send_state. Submitting offers no button, pending
// and failed each offer a way back to idle, and the default branch, which covers idle, is the only
// one that can submit.
void draw_eth_send_state(Ui& ui, DesktopApp& app) {
  switch (app.eth_send_state) {
    case kTxSubmitting:
      draw_spinner(7);
      ImGui::SameLine();
      wrapped_label(ui, app.eth_send_status);
      return;
    case kTxPending:
      icon_text_row(ui, "success", 18, "Broadcast");
      wrapped_label(ui, app.eth_send_status);
      label(ui, app.eth_send_tx_hashes, label_style(TextStyle::kMonospace, std::nullopt, true));
      if (button(ui, "New Ethereum send").clicked) {
        // Only the outcome is reset. Recipients, amounts and gas price stay in the form for the
        // next send.
        app.eth_send_state = kTxIdle;
        app.eth_send_tx_hashes.clear();
        app.eth_send_status.clear();
      }
      return;
    case kTxFailed:
      coloured_label(ui, "Failed", kFailedRed);
      wrapped_label(ui, app.eth_send_status);
      if (button(ui, "Retry").clicked) {
        // Retry sends nothing by itself: it returns to idle, and the user has to press "Sign &
        // broadcast" again once that button is back.
        app.eth_send_state = kTxIdle;
        app.eth_send_status.clear();
      }
      return;
    default:
      if (icon_text_button_enabled(ui, "send", !app.eth_book.wallets.empty(), "Sign & broadcast").clicked) {
        submit_ethereum_send(app, thread_ethereum_spawn());
      }
  }
}

void draw_ethereum_send_window(Ui& ui, DesktopApp& app) {
  const std::string_view ticker = ethereum_asset_ticker(app.eth_send_asset);
  icon_text_row(ui, "eth", 20, "Ethereum mainnet transaction. Multi-send broadcasts separate transactions; each pays gas.");
  draw_from_row(ui, app);
  // Single and Multi edit separate fields, so switching back and forth keeps what was typed in
  // either. The flag is read again below, so the chosen form already appears in this frame.
  if (icon_selectable_button(ui, "", !app.eth_send_multi, "Single").clicked) app.eth_send_multi = false;
  ImGui::SameLine();
  if (icon_selectable_button(ui, "", app.eth_send_multi, "Multi").clicked) app.eth_send_multi = true;
  draw_gas_price_row(ui, app.eth_send_gas_price);
  if (app.eth_send_multi) {
    wrapped_label(ui, fmt::format("Recipients for {}. Add rows; each row broadcasts one Ethereum transaction and pays gas.",
                                  ticker));
    draw_multi_send_grid(ui, app, ticker);
  } else {
    labelled_field(ui, "Recipient 0x address", app.eth_send_recipient, 420);
    labelled_field(ui, fmt::format("Amount {}", ticker), app.eth_send_amount, 200);
  }
  ImGui::Dummy(ImVec2(0, 6));
  draw_eth_send_state(ui, app);
}

// Mint and melt share this window, and vault_is_melt picks the texts, the unit and the button. The
// reference asset leads to the family row, and that row selects the icon, both contracts and the
// two reserve buckets.
void draw_vault_window(Ui& ui, DesktopApp& app, bool& close_requested) {
  const EthereumAsset reference = vault_reference(app);
  const uint8_t row = ethereum_asset_family(reference);
  const StableFamily& family = stable_family(row);
  const std::string own = vault_own_ticker(app);
  const std::string_view ref = ethereum_asset_ticker(reference);
  const StableContractSettings settings = stable_contract_settings(app.prefs);
  icon_text_row(ui, family.icon, 20,
                "Ethereum pooled-reserve mint/redeem. ORV bridge remains disabled until the bridge is live.");
  draw_from_row(ui, app);
  // A contract setting holding only white space counts as missing, so "  " is shown as "not
  // configured" rather than as a blank.
  const auto shown_contract = [](const std::string& text) {
    return trim_white_space(text).empty() ? std::string("not configured") : shorten_middle_trimmed(text);
  };
  label(ui, fmt::format("{} token: {}", own, shown_contract(family_token_contract(settings, row))), small_weak());
  label(ui, fmt::format("Reserve vault: {}", shown_contract(family_vault_contract(settings, row))), small_weak());
  ImGui::Separator();
  for (EthereumAsset bucket : {family.reference_a, family.reference_b}) {
    if (bucket != family.reference_a) ImGui::SameLine();
    if (icon_selectable_button(ui, "", reference == bucket, fmt::format("{} bucket", ethereum_asset_ticker(bucket)))
            .clicked) {
      // `reference` and `ref` were read at the top, so the captions further down keep the previous
      // bucket until the next frame.
      app.vault_asset = bucket;
    }
  }
  ImGui::AlignTextToFramePadding();
  label(ui, "Amount");
  ImGui::SameLine();
  ImGui::SetNextItemWidth(160);
  text_field(ui, "Amount", app.vault_amount);
  ImGui::SameLine();
  // The amount counts what the user gives up: the family's own token when melting, the reference
  // token when minting.
  label(ui, app.vault_is_melt ? own : std::string(ref));
  ImGui::AlignTextToFramePadding();
  label(ui, "Receiver");
  ImGui::SameLine();
  ImGui::SetNextItemWidth(380);
  text_field(ui, "Receiver", app.vault_receiver);
  ImGui::SameLine();
  if (button(ui, "Self").clicked) {
    // Without a selected wallet the click leaves the receiver as it was.
    if (const EthereumWalletEntry* wallet = selected_ethereum_wallet(app.eth_book)) app.vault_receiver = wallet->address;
  }
  draw_gas_price_row(ui, app.vault_gas_price);
  label(ui,
        app.vault_is_melt
            ? fmt::format("Melt burns Ethereum {} through the vault and redeems the selected {} reserve bucket if "
                          "liquidity exists.",
                          own, ref)
            : fmt::format("Mint sends two Ethereum transactions: approve {} allowance, then vault infuse() mints {}.",
                          ref, own),
        small_weak());
  if (app.vault_state == kTxSubmitting) label(ui, "Broadcasting...");
  // Hashes are shown whenever there are some, whatever the state, so they stay readable next to a
  // failure message.
  if (!app.vault_tx_hashes.empty()) {
    label(ui, app.vault_tx_hashes, label_style(TextStyle::kMonospace, std::nullopt, true));
  }
  if (!app.vault_status.empty()) {
    label(ui, app.vault_status, app.vault_state == kTxFailed ? label_style(TextStyle::kPlain, kFailedRed, true)
                                                              : small_weak());
  }
  // Means only "not submitting": after a failure or a finished broadcast the button is active
  // again.
  const bool idle = app.vault_state != kTxSubmitting;
  const Response primary =
      app.vault_is_melt ? icon_text_button_enabled(ui, "melt", idle, fmt::format("Melt for {}", ref))
                        : icon_text_button_enabled(ui, "infuse", idle, fmt::format("Mint {}", own));
  // The state is tested here as well, so a submission in progress is not doubled even if the
  // greyed button reported a click.
  if (primary.clicked && idle) submit_vault(app, thread_ethereum_spawn());
  ImGui::SameLine();
  // Only asks for closing; the caller owns the window's flag. The button works during a submission
  // too, and does not cancel it.
  if (button(ui, "Close").clicked) close_requested = true;
}

}  // namespace

// The pointer to member serves purely as the window's identity: it is compared, never followed, so
// the open flag is not changed through it. Only the vault body receives close_requested; the send
// body has no close button of its own.
bool draw_ethereum_window_body(Ui& ui, DesktopApp& app, bool DesktopApp::*open, bool& close_requested) {
  if (open == &DesktopApp::eth_send_window_open) {
    draw_ethereum_send_window(ui, app);
    return true;
  }
  if (open == &DesktopApp::vault_window_open) {
    draw_vault_window(ui, app, close_requested);
    return true;
  }
  return false;
}

}  // namespace orv::desktop::gui
